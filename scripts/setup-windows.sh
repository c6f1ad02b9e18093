#!/usr/bin/env bash
# Prepares the Windows cross-build: installs mingw-w64 and Wine from Debian, and
# builds the libraries that Debian ships only for Linux (OpenSSL, libcurl with
# Schannel, RE2, cpp-httplib) and GoogleTest for Windows, from Debian's own
# source packages, into a prefix outside the clone:
#
#   ${QUARN_WIN_DEPS_ROOT:-/var/cache/quarn-win-deps}/<key>
#
# The key is a hash of the source package versions, the compiler's version,
# this script and the toolchain file, so later runs reuse the prefix and a new
# package version builds a new one. Safe to run again and from several shells
# at once (a lock serialises the build). Prints the prefix on standard output;
# everything else goes to standard error.
set -euo pipefail
exec 3>&1 1>&2
cd "$(dirname "$0")/.."
repo=$(pwd)
root=${QUARN_WIN_DEPS_ROOT:-/var/cache/quarn-win-deps}
jobs=${JOBS:-2}
triple=x86_64-w64-mingw32
srcpkgs=(openssl curl re2 cpp-httplib)

sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"

# 1. Debian packages: the cross-compiler, Wine and what the builds need.
pkgs=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev wine wine64 dpkg-dev cmake ninja-build make perl python3
  googletest nlohmann-json3-dev libhowardhinnant-date-dev libstb-dev
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
apt_updated=0
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  apt_updated=1
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# 2. Source records: enable deb-src entries of the archive the machine already
# uses, once.
if ! apt-cache showsrc openssl 2>/dev/null | grep -q '^Version:'; then
  list=/etc/apt/sources.list.d/quarn-deb-src.sources
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$list" ] || continue
    grep -qE '^Types:.*\bdeb\b' "$f" || continue
    # Each stanza of binary packages, once more as source packages.
    awk 'BEGIN{RS=""; ORS="\n\n"} /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ {
           gsub(/(^|\n)#[^\n]*/, ""); sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >>"$tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' >"${list%.sources}.list" || true
    [ -s "${list%.sources}.list" ] || rm -f "${list%.sources}.list"
  fi
  if [ -s "$tmp" ]; then $sudo_cmd install -m 0644 "$tmp" "$list"; fi
  rm -f "$tmp"
  $sudo_cmd apt-get update -q
  apt_updated=1
fi

# Source versions known to apt, newest first.
versions_of() {
  local pkg=$1 v out=()
  for v in $(apt-cache showsrc --only-source "$pkg" | awk '/^Version:/{print $2}' | sort -u); do
    local i=${#out[@]}
    out+=("$v")
    while [ "$i" -gt 0 ] && dpkg --compare-versions "${out[i]}" gt "${out[i-1]}"; do
      local t=${out[i-1]}; out[i-1]=${out[i]}; out[i]=$t; i=$((i - 1))
    done
  done
  printf '%s\n' "${out[@]}"
}

declare -A newest
key_input=""
for p in "${srcpkgs[@]}"; do
  newest[$p]=$(versions_of "$p")
  newest[$p]=${newest[$p]%%$'\n'*}
  [ -n "${newest[$p]}" ] || { echo "setup-windows: no source package $p" >&2; exit 1; }
  key_input+="$p=${newest[$p]}"$'\n'
done
for p in g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev googletest; do
  key_input+="$p=$(dpkg-query -W -f='${Version}' "$p")"$'\n'
done
key_input+="$(sha256sum scripts/setup-windows.sh cmake/toolchain-mingw64.cmake | awk '{print $1}')"
key=$(printf '%s' "$key_input" | sha256sum | cut -c1-16)
prefix=$root/$key

if [ -f "$prefix/.done" ]; then
  echo "$prefix" >&3
  exit 0
fi

mkdir -p "$root"
exec 9>"$root/.lock"
flock 9
if [ -f "$prefix/.done" ]; then
  echo "$prefix" >&3
  exit 0
fi

started=$(date +%s)
work=$root/work-$key
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"
# apt's download user must be able to write there.
chmod 0777 "$work"
printf '%s\n' "$key_input" >"$prefix/inputs.txt"

# 3. Sources: the newest version whose files the archive still serves.
fetch() {
  local pkg=$1 v
  for v in $(versions_of "$pkg"); do
    local d="$work/src-$pkg"
    rm -rf "$d"
    mkdir -p "$d"
    chmod 0777 "$d"
    if (cd "$d" && apt-get source -q "$pkg=$v" >"$d.log" 2>&1); then
      echo "$pkg $v" >>"$prefix/versions.txt"
      local dirs=("$d"/*/)
      echo "${dirs[0]%/}"
      return 0
    fi
    echo "setup-windows: $pkg $v could not be fetched, trying an older version" >&2
  done
  echo "setup-windows: no version of $pkg could be fetched" >&2
  cat "$d.log" >&2
  return 1
}

build_log=$work/build.log
run() { "$@" >>"$build_log" 2>&1 || { echo "setup-windows: failed: $*" >&2; tail -n 60 "$build_log" >&2; exit 1; }; }

cmake_dep() {
  local src=$1 name=$2
  shift 2
  run nice -n 10 cmake -S "$src" -B "$work/build-$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw64.cmake" \
    -DQUARN_WIN_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
  run nice -n 10 cmake --build "$work/build-$name" -j "$jobs"
  run cmake --install "$work/build-$name"
}

# OpenSSL: its mingw64 target, static libraries only.
echo "setup-windows: building OpenSSL" >&2
src=$(fetch openssl)
(
  cd "$src"
  export CC=$triple-gcc-posix AR=$triple-ar RANLIB=$triple-ranlib RC=$triple-windres
  run nice -n 10 perl Configure mingw64 no-shared no-module no-tests \
    --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" -D_WIN32_WINNT=0x0A00
  run nice -n 10 make -j "$jobs" build_libs
  run make install_dev
)

# libcurl: Schannel only, so HTTPS trusts the Windows certificate store.
echo "setup-windows: building libcurl" >&2
src=$(fetch curl)
cmake_dep "$src" curl \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DBUILD_LIBCURL_DOCS=OFF \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_MBEDTLS=OFF -DCURL_USE_WOLFSSL=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DUSE_LIBIDN2=OFF \
  -DUSE_NGHTTP2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none

# RE2.
echo "setup-windows: building RE2" >&2
src=$(fetch re2)
cmake_dep "$src" re2 -DRE2_BUILD_TESTING=OFF

# cpp-httplib: split into header and source the way Debian builds it, without
# TLS (the program serves plain HTTP on the loopback address only).
echo "setup-windows: building cpp-httplib" >&2
src=$(fetch cpp-httplib)
(
  cd "$src"
  run python3 split.py -e cc -o "$work/httplib"
  run nice -n 10 $triple-g++-posix -std=c++23 -O2 -D_WIN32_WINNT=0x0A00 -DNOMINMAX \
    -I"$work/httplib" -c "$work/httplib/httplib.cc" -o "$work/httplib/httplib.o"
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  run $triple-ar rcs "$prefix/lib/libcpp-httplib.a" "$work/httplib/httplib.o"
  cp "$work/httplib/httplib.h" "$prefix/include/httplib.h"
  version=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$work/httplib/httplib.h")
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: cpp-httplib
Description: A C++ HTTP server and client library (Windows, without TLS)
Version: $version
Libs: -L\${libdir} -lcpp-httplib -lws2_32
Cflags: -I\${includedir}
EOF
)

# GoogleTest and GoogleMock from Debian's googletest package.
echo "setup-windows: building GoogleTest" >&2
cmake_dep /usr/src/googletest googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
echo "googletest $(dpkg-query -W -f='${Version}' googletest)" >>"$prefix/versions.txt"

touch "$prefix/.done"
rm -rf "$work"
echo "setup-windows: prefix $prefix built in $(($(date +%s) - started)) s" >&2
echo "$prefix" >&3
