#!/usr/bin/env bash
# Builds and runs every test: a normal build (g++), the fuzz targets for a short time (clang),
# and an AddressSanitizer + UndefinedBehaviorSanitizer build (clang). Extra arguments go to ctest
# (for example: scripts/test.sh -L btree). Exits non-zero when anything fails.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh || exit 1

jobs=$(nproc)
root=${FENK_BUILD_ROOT:-build}
status=0

configure_build() {  # dir, cmake options...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DFENK_WERROR=ON "$@" >/dev/null || return 1
  cmake --build "$dir" -j "$jobs" || return 1
}

run_ctest() {  # dir
  (cd "$1" && ctest -j "$jobs" --output-on-failure --no-tests=error "${@:2}")
}

echo "== normal build (g++) =="
if configure_build "$root/normal" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc; then
  run_ctest "$root/normal" "$@" || status=1
else
  status=1
fi

if [ $# -eq 0 ] && [ -n "$(ls fuzz/*.cpp 2>/dev/null)" ]; then
  echo "== fuzz targets (clang, ${FENK_FUZZ_SECONDS:-20} s each) =="
  if configure_build "$root/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
      -DCMAKE_C_COMPILER=clang-14 -DFENK_FUZZ=ON -DFENK_FUZZ_SECONDS="${FENK_FUZZ_SECONDS:-20}"; then
    run_ctest "$root/fuzz" || status=1
  else
    status=1
  fi
fi

echo "== sanitizer build (clang, ASan + UBSan) =="
if configure_build "$root/asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_C_COMPILER=clang-14 -DFENK_SANITIZE=ON; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest "$root/asan" "$@" || status=1
else
  status=1
fi

if [ $status -ne 0 ]; then echo "scripts/test.sh: FAILED"; fi
exit $status
