#!/usr/bin/env bash
# Installs what the tests need, builds, runs every test (bed tests included, which need root),
# then builds and runs the unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer,
# and fuzzes the parsers briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
bash scripts/deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELTO_SANITIZE=ON -DZELTO_BENCH=OFF
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" -LE bed)
# Bad input must never crash a parser: a short fuzzing run of each.
FUZZ_SECONDS=${FUZZ_SECONDS:-15} bash scripts/fuzz.sh
echo "all tests passed"
