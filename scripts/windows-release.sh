#!/usr/bin/env bash
# Builds the Windows program to hand out: a release build of fenkd.exe, statically linked (it needs no
# DLL beside it) and stripped, in build/windows-release/. Checks that it starts under wine and prints
# its path and size as the last line.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --build --windows
prefix=$(scripts/win-deps.sh | tail -n 1)
dir=build/windows-release
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFENK_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DFENK_WIN_DEPS="$prefix" \
  -DCMAKE_EXE_LINKER_FLAGS_RELEASE=-s >/dev/null
cmake --build "$dir" -j "$(nproc)" --target fenkd
program="$dir/fenkd.exe"
# Only the system's own DLLs: the compiler's runtime is linked in.
foreign=$(x86_64-w64-mingw32-objdump -p "$program" | grep -i 'DLL Name: lib' || true)
if [ -n "$foreign" ]; then
  echo "scripts/windows-release.sh: $program needs DLLs that Windows does not have: $foreign" >&2
  exit 1
fi

# A wine prefix of its own, so the check neither needs nor changes another one.
export WINEPREFIX="$PWD/$dir/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
if [ ! -f "$WINEPREFIX/system.reg" ]; then wineboot --init >/dev/null 2>&1 || true; fi
version=$(timeout 300 wine "$program" -version </dev/null 2>"$dir/wine-check.txt" | head -n 1) || true
wineserver --kill 2>/dev/null || true
if [ "$version" != "fenkd $(sed -n 's/.*kProgramVersion = "\(.*\)".*/\1/p' src/params.h)" ]; then
  echo "scripts/windows-release.sh: $program did not start under wine: $version $(cat "$dir/wine-check.txt")" >&2
  exit 1
fi
echo "$program: $version, $(stat -c %s "$program") bytes"
