#!/usr/bin/env bash
# Installs what building and running the node needs and is missing (nothing for the tests or the
# Windows build), builds a release fenkd and runs it with the given arguments in the caller's folder.
# Installation and build output go to standard error, so standard output is fenkd's alone.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
(
  cd "$root"
  scripts/deps.sh --build
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DFENK_TESTS=OFF
  cmake --build build/release -j "$(nproc)" --target fenkd
) 1>&2
exec "$root/build/release/fenkd" "$@"
