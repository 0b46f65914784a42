#!/usr/bin/env bash
# Installs the Debian packages the project needs that are not installed yet, by purpose:
#   --build    building and running the Linux node (scripts/run.sh)
#   --test     the tests, fuzz targets and benchmarks (clang, GoogleTest, Google Benchmark, LMDB, SQLite)
#   --windows  the Windows build: the mingw-w64 compilers, the tools scripts/win-deps.sh builds its
#              libraries with, and wine to run the program and its tests
#   --vectors  the scripts that write test vectors and generated tables
# Without an option: --build --test --windows, everything scripts/test.sh uses.
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build pkg-config
  libsodium-dev nettle-dev libargon2-dev libxxhash-dev nlohmann-json3-dev
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  liblmdb-dev libsqlite3-dev
)
windows_packages=(
  g++-mingw-w64-x86-64-posix autoconf automake libtool
)
# Wine's recommends pull in a desktop's worth of packages, so these are installed without them.
windows_bare_packages=(wine wine64)
vectors_packages=(python3-mnemonic)

purposes=("$@")
if [ ${#purposes[@]} -eq 0 ]; then purposes=(--build --test --windows); fi
packages=()
bare_packages=()
wants_npm=0
for purpose in "${purposes[@]}"; do
  case "$purpose" in
    --build) packages+=("${build_packages[@]}") ;;
    --test) packages+=("${test_packages[@]}"); wants_npm=1 ;;
    --windows) packages+=("${windows_packages[@]}"); bare_packages+=("${windows_bare_packages[@]}"); wants_npm=1 ;;
    --vectors) packages+=("${vectors_packages[@]}") ;;
    *) echo "scripts/deps.sh: unknown purpose $purpose (--build, --test, --windows or --vectors)" >&2; exit 2 ;;
  esac
done

missing_of() {  # package names...: prints those not installed
  for p in "$@"; do
    if ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
      echo "$p"
    fi
  done
}

mapfile -t missing < <(missing_of "${packages[@]}" | sort -u)
mapfile -t missing_bare < <(missing_of "${bare_packages[@]+"${bare_packages[@]}"}" | sort -u)

if [ ${#missing[@]} -gt 0 ] || [ ${#missing_bare[@]} -gt 0 ]; then
  echo "installing: ${missing[*]} ${missing_bare[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
  if [ ${#missing_bare[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing_bare[@]}"
  fi
fi

# npm (for the Windows build's Argon2 sources and the test oracles) comes with the node already on the
# machine; installing Debian's npm package can conflict with it.
if [ $wants_npm -eq 1 ] && ! command -v npm >/dev/null; then
  echo "scripts/deps.sh: npm not found on PATH (it comes with node)" >&2
fi
