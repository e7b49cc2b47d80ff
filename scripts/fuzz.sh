#!/usr/bin/env bash
# Builds the fuzzers with clang and runs each for a while (FUZZ_SECONDS, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZELTO_FUZZ=ON -DZELTO_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_wg_conf fuzz_settings fuzz_ports_file fuzz_argparse
for f in fuzz_wg_conf fuzz_settings fuzz_ports_file fuzz_argparse; do
  corpus=build-fuzz/corpus/$f
  mkdir -p "$corpus"
  [ -d "fuzz/seeds/$f" ] && cp -n fuzz/seeds/$f/* "$corpus"/ 2>/dev/null || true
  ./build-fuzz/fuzz/$f -max_total_time="$seconds" -timeout=10 -max_len=4096 "$corpus" 2>&1 | tail -n 3
done
