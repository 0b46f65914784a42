#!/usr/bin/env bash
# Installs the Debian packages the project needs that are not installed yet.
# With --vectors, also those that only the scripts writing test vectors and tables need.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsodium-dev libargon2-dev libxxhash-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  liblmdb-dev libsqlite3-dev
)
if [ "${1:-}" = "--vectors" ]; then
  packages+=(python3-mnemonic)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
