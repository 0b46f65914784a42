#!/usr/bin/env bash
# Installs what is missing, builds a release fenkd and runs it with the given options.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DFENK_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target fenkd
exec build/release/fenkd "$@"
