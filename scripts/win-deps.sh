#!/usr/bin/env bash
# Builds the Windows build's libraries with mingw-w64 into a prefix and prints the prefix's path as the
# last line of its output. Sources come from the two registries only:
#   libsodium, Nettle, xxhash,           Debian source packages (apt-get source, with a private source
#   Google Benchmark                     list and private apt state, so the machine's apt is untouched)
#   Argon2                               the reference C sources inside the npm package "argon2", at a
#                                        pinned version whose integrity is checked; no install scripts run
#   GoogleTest                           /usr/src/googletest (Debian's googletest package)
#   nlohmann-json                        the headers of Debian's nlohmann-json3-dev, copied
# The prefix is kept in a cache folder outside the clone, keyed by this script's hash, so a second run
# (and every run with an unchanged script) only prints it. FENK_WIN_DEPS_CACHE moves the cache.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
script="$root/scripts/win-deps.sh"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
triple=x86_64-w64-mingw32
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))

argon2_version=0.45.1
argon2_integrity='sha512-skm+/WCjkGqCQxF7FG1LuZXM5yvbFjgbfiCGsud2oLgaDhh6b6dbH0b1EkghbM+xx4Bj8Ape+KKgixoIlWZicQ=='

key=$(cat "$script" "$toolchain" | sha256sum | cut -c1-16)
cache=${FENK_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/fenkd/win-deps}
prefix="$cache/$key"

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

for tool in "$triple-gcc-posix" "$triple-g++-posix" "$triple-ar" autoreconf libtoolize cmake ninja npm \
    dpkg-source; do
  command -v "$tool" >/dev/null || { echo "win-deps: $tool not found (run scripts/deps.sh)" >&2; exit 1; }
done

mkdir -p "$cache"
# One build at a time per key; a second run waits and then finds the prefix complete.
exec 9>"$prefix.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
work=$(mktemp -d "$cache/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Built in place; the marker written last tells a complete prefix from one a killed run left.
stage="$prefix"
rm -rf "$stage"
mkdir -p "$stage/include" "$stage/lib/pkgconfig" "$work/src"

step() {  # name, command...: runs the command with its output in a log, shown only on failure
  local name=$1; shift
  echo "win-deps: $name" >&2
  # A command in an if ignores set -e, so the build functions below chain their commands with &&.
  if ! "$@" >"$work/$name.log" 2>&1; then
    tail -n 40 "$work/$name.log" >&2
    echo "win-deps: $name failed" >&2
    exit 1
  fi
}

# --- Debian source packages, through a private apt configuration --------------------------------
apt_dir="$work/apt"
mkdir -p "$apt_dir/etc/sources.list.d" "$apt_dir/etc/preferences.d" "$apt_dir/state/lists/partial" \
  "$apt_dir/cache/archives/partial"
# The sources come from the archive the machine's own apt list names for its release.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
mirror=$(awk -v suite="$codename" '
  /^[[:space:]]*$/ { uri = ""; ok = 0; next }
  /^URIs:/ { uri = $2 }
  /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) ok = 1 }
  uri != "" && ok { print uri; exit }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
if [ -z "$mirror" ]; then
  mirror=$(awk -v suite="$codename" '$1 == "deb" {
    for (i = 2; i < NF; i++) if ($i ~ /^[a-z]+:\/\// && $(i + 1) == suite) { print $i; exit } }' \
    /etc/apt/sources.list 2>/dev/null || true)
fi
[ -n "$mirror" ] || { echo "win-deps: no Debian archive for $codename in the machine's apt sources" >&2; exit 1; }
cat >"$apt_dir/etc/sources.list" <<EOF
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $codename main
EOF
apt_private=(
  -o "Dir::Etc::SourceList=$apt_dir/etc/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/etc/sources.list.d"
  -o "Dir::Etc::Preferences=$apt_dir/etc/preferences"
  -o "Dir::Etc::PreferencesParts=$apt_dir/etc/preferences.d"
  -o "Dir::State=$apt_dir/state"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=$(id -un)"
)
step apt-update apt-get "${apt_private[@]}" update
(cd "$work/src" && step apt-source apt-get "${apt_private[@]}" source libsodium nettle xxhash benchmark)

source_dir() {  # package: the one unpacked source folder of the package
  local dirs=("$work/src/$1"-[0-9]*/)
  [ -d "${dirs[0]}" ] || { echo "win-deps: no unpacked source of $1" >&2; exit 1; }
  echo "${dirs[0]%/}"
}

# --- libsodium: autotools ------------------------------------------------------------------------
sodium=$(source_dir libsodium)
build_sodium() {
  cd "$sodium" &&
  # autogen.sh would otherwise download fresh config.guess and config.sub.
  DO_NOT_UPDATE_CONFIG_SCRIPTS=1 ./autogen.sh &&
  ./configure --host=$triple --prefix="$stage" --disable-shared --enable-static \
    CC=$triple-gcc-posix CFLAGS="-O2" &&
  make -j "$jobs" &&
  make install
}
step libsodium build_sodium

# --- Nettle: autotools, the symmetric library only ----------------------------------------------
# The fat build picks the processor's SHA extensions at run time; the public-key half (and with it GMP)
# is not used.
nettle=$(source_dir nettle)
build_nettle() {
  cd "$nettle" &&
  ./configure --host=$triple --prefix="$stage" --enable-fat --disable-public-key --disable-shared \
    --disable-documentation --disable-openssl CC=$triple-gcc-posix CFLAGS="-O2" &&
  make -j "$jobs" libnettle.a &&
  make install-headers install-static install-pkgconfig
}
step nettle build_nettle

# --- xxhash: the library and its x86 dispatcher, compiled directly --------------------------------
xxhash=$(source_dir xxhash)
xxhash_version=$(sed -n 's/^Version: *//p' "$work/src"/xxhash_*.dsc | cut -d- -f1)
build_xxhash() {
  cd "$xxhash" &&
  $triple-gcc-posix -O2 -c xxhash.c -o xxhash.o &&
  $triple-gcc-posix -O2 -c xxh_x86dispatch.c -o xxh_x86dispatch.o &&
  $triple-ar rcs "$stage/lib/libxxhash.a" xxhash.o xxh_x86dispatch.o &&
  cp xxhash.h xxh3.h xxh_x86dispatch.h "$stage/include/" &&
  cat >"$stage/lib/pkgconfig/libxxhash.pc" <<EOF
prefix=$stage
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: xxhash
Description: extremely fast hash algorithm
Version: $xxhash_version
Libs: -L\${libdir} -lxxhash
Cflags: -I\${includedir}
EOF
}
step xxhash build_xxhash

# --- Argon2: the reference C sources of the npm package ------------------------------------------
build_argon2() {
  mkdir -p "$work/argon2" && cd "$work/argon2" &&
  npm pack "argon2@$argon2_version" --ignore-scripts --silent >/dev/null || return 1
  local tarball="argon2-$argon2_version.tgz"
  local got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$got" != "$argon2_integrity" ]; then
    echo "integrity mismatch for $tarball: $got" >&2
    return 1
  fi
  tar xzf "$tarball" package/argon2 || return 1
  local a=package/argon2
  # ref.c is the portable fill routine, the one Debian's libargon2 is built with.
  local objects=()
  for c in argon2.c core.c encoding.c thread.c ref.c blake2/blake2b.c; do
    local o="$(basename "$c" .c).o"
    $triple-gcc-posix -O2 -std=c89 -Wno-pedantic -I"$a/include" -I"$a/src" -c "$a/src/$c" -o "$o" || return 1
    objects+=("$o")
  done
  $triple-ar rcs "$stage/lib/libargon2.a" "${objects[@]}" &&
  cp "$a/include/argon2.h" "$stage/include/" &&
  cat >"$stage/lib/pkgconfig/libargon2.pc" <<EOF
prefix=$stage
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libargon2
Description: Argon2 password hashing (reference C sources of npm argon2 $argon2_version)
Version: 20190702
Libs: -L\${libdir} -largon2
Cflags: -I\${includedir}
EOF
}
step argon2 build_argon2

# libsodium carries its own Argon2 under the reference library's global names (argon2_ctx,
# argon2id_hash_raw, encode_string, ...). A shared libsodium hides them; in one static link the two copies
# collide, or libsodium's silently stands in for the reference one (without its allocation callbacks).
# libsodium's copies get private names, consistently across its objects.
private_sodium_names() {
  $triple-nm -g --defined-only "$stage/lib/libargon2.a" | awk 'NF == 3 {print $3}' | sort -u >"$work/argon2.names" &&
  $triple-nm -g --defined-only "$stage/lib/libsodium.a" | awk 'NF == 3 {print $3}' | sort -u >"$work/sodium.names" &&
  comm -12 "$work/argon2.names" "$work/sodium.names" | awk '{print $1 " fenk_sodium_" $1}' >"$work/renames" &&
  $triple-objcopy --redefine-syms="$work/renames" "$stage/lib/libsodium.a"
}
step sodium-names private_sodium_names

# --- CMake projects: GoogleTest and Google Benchmark ---------------------------------------------
cmake_install() {  # source dir, build dir, options...
  local src=$1 dir=$2; shift 2
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DFENK_WIN_DEPS="$stage" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" "$@" &&
  cmake --build "$dir" -j "$jobs" &&
  cmake --install "$dir"
}
step googletest cmake_install /usr/src/googletest "$work/build-gtest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
# Without git the project cannot find its own version; Debian's build passes it in the same way.
benchmark_version=$(sed -n 's/^Version: *//p' "$work/src"/benchmark_*.dsc | cut -d- -f1)
step benchmark cmake_install "$(source_dir benchmark)" "$work/build-benchmark" -DGIT_VERSION="$benchmark_version" \
  -DBENCHMARK_ENABLE_TESTING=OFF \
  -DBENCHMARK_ENABLE_GTEST_TESTS=OFF -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_ENABLE_INSTALL=ON

# --- nlohmann-json: header-only, copied with its CMake package files ------------------------------
copy_json() {
  cp -r /usr/include/nlohmann "$stage/include/" &&
  mkdir -p "$stage/share/cmake" &&
  cp -r /usr/share/cmake/nlohmann_json "$stage/share/cmake/"
}
step nlohmann-json copy_json

touch "$stage/.complete"
echo "$prefix"
