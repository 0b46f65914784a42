#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them (or the one named: scripts/bench.sh pow).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --build --test
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFENK_TESTS=OFF -DFENK_BENCH=ON -DFENK_BENCH_TOLV=ON >/dev/null
cmake --build build/bench -j "$(nproc)"
if [ $# -gt 0 ]; then
  exec "build/bench/bench_$1" "${@:2}"
fi
for b in build/bench/bench_*; do
  [ -x "$b" ] && "$b"
done
