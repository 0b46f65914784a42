#!/usr/bin/env bash
# Installs the Debian packages the project needs that are not installed yet.
# With --vectors, also those that only the scripts writing test vectors and tables need.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsodium-dev nettle-dev libargon2-dev libxxhash-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  liblmdb-dev libsqlite3-dev
  g++-mingw-w64-x86-64-posix autoconf automake libtool
)
# Wine runs the Windows build's tests; its recommends pull in a desktop's worth of packages.
wine_packages=(wine wine64)
if [ "${1:-}" = "--vectors" ]; then
  packages+=(python3-mnemonic)
fi

missing_of() {  # package names...: prints those not installed
  for p in "$@"; do
    if ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
      echo "$p"
    fi
  done
}

mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t missing_wine < <(missing_of "${wine_packages[@]}")

if [ ${#missing[@]} -gt 0 ] || [ ${#missing_wine[@]} -gt 0 ]; then
  echo "installing: ${missing[*]} ${missing_wine[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
  if [ ${#missing_wine[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing_wine[@]}"
  fi
fi

# npm (for the Windows build's Argon2 sources and the test oracles) comes with the node already on the
# machine; installing Debian's npm package can conflict with it.
if ! command -v npm >/dev/null; then
  echo "scripts/deps.sh: npm not found on PATH (it comes with node)" >&2
fi
