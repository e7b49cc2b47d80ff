#!/usr/bin/env bash
# Installs the dependencies, builds, and runs zelto-agent with the given arguments
# (default: the zelto command's status report).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target zelto-agent DDNS
if [ $# -eq 0 ]; then set -- zelto status; fi
exec ./build/programs/zelto-agent "$@"
