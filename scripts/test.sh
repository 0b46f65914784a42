#!/usr/bin/env bash
# Builds and runs every test: a normal build (g++), the fuzz targets for a short time (clang),
# an AddressSanitizer + UndefinedBehaviorSanitizer build (clang), and the Windows cross-build (mingw-w64)
# with its tests under wine. Extra arguments go to ctest (for example: scripts/test.sh -L btree).
# --no-windows (or FENK_NO_WINDOWS=1) skips the Windows stage for quick local runs; CI (CI=true) always
# runs it. Exits non-zero when anything fails.
set -uo pipefail
cd "$(dirname "$0")/.."

windows=1
args=()
for a in "$@"; do
  if [ "$a" = "--no-windows" ]; then windows=0; else args+=("$a"); fi
done
set -- "${args[@]+"${args[@]}"}"
if [ "${FENK_NO_WINDOWS:-0}" = 1 ]; then windows=0; fi
if [ "${CI:-}" = true ]; then windows=1; fi

if [ $windows -eq 1 ]; then
  scripts/deps.sh --build --test --windows || exit 1
else
  scripts/deps.sh --build --test || exit 1
fi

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

# Wine runs every test binary of the cross-build. One persistent wineserver for the whole ctest run:
# without it each of the hundreds of test processes pays the server's start-up. The whole-program tests
# (Python on Linux) start fenkd.exe with plain `wine` in the same prefix, so they need these exports.
windows_stage() {
  local started=$SECONDS dir="$root/windows" prefix
  prefix=$(scripts/win-deps.sh) || { echo "scripts/win-deps.sh failed"; return 1; }
  prefix=$(echo "$prefix" | tail -n 1)
  configure_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DFENK_WIN_DEPS="$prefix" -DCMAKE_CROSSCOMPILING_EMULATOR="$PWD/scripts/wine-run.sh" || { echo "Windows build failed"; return 1; }
  echo "Windows build: $((SECONDS - started)) s"
  export WINEPREFIX="$PWD/$dir/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"  # the server refuses a prefix folder that does not exist yet
  wineserver --kill 2>/dev/null
  wineserver --wait 2>/dev/null
  # Wine's server and services outlive the command that starts them and keep its output open: they get
  # none of ours, so nothing that reads this script's output waits for them.
  wineserver --persistent </dev/null >/dev/null 2>&1 || { echo "wineserver did not start"; return 1; }
  local rc=0
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot --init >/dev/null 2>&1 || { echo "wineboot failed"; rc=1; }
  fi
  # fenkd.exe -version prints its usage and ends (exit 0 or 1; a program wine cannot load ends with
  # another code). Its run also brings up wine's services before the tests start in parallel.
  local code
  timeout 60 wine "$dir/fenkd.exe" -version </dev/null >"$dir/fenkd-run.txt" 2>&1
  code=$?
  if [ $code -gt 1 ]; then echo "fenkd.exe did not run under wine (exit $code): $(cat "$dir/fenkd-run.txt")"; rc=1; fi
  if [ $rc -eq 0 ]; then run_ctest "$dir" "$@" || rc=1; fi
  wineserver --kill
  wineserver --wait
  echo "Windows stage: $((SECONDS - started)) s"
  return $rc
}

if [ $windows -eq 1 ]; then
  echo "== Windows cross-build (mingw-w64, tests under wine) =="
  windows_stage "$@" || status=1
fi

if [ $status -ne 0 ]; then echo "scripts/test.sh: FAILED"; fi
exit $status
