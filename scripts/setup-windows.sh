#!/usr/bin/env bash
# Prepares the Windows cross-build: installs mingw-w64 and Wine from Debian, and
# builds the libraries that Debian ships only for Linux (OpenSSL, libcurl with
# Schannel, RE2, cpp-httplib with and without TLS, libqrencode) and GoogleTest for Windows,
# from Debian's own source packages, into a prefix outside the clone:
#
#   ${QUARN_WIN_DEPS_ROOT:-/var/cache/quarn-win-deps}/<key>
#
# The key is a hash of the source package versions and the compiler's version,
# so later runs reuse the prefix and a new package version builds a new one.
# Libraries added later (lib_srcpkgs) stay out of the key: their source
# version goes into their own stamp, so adding one or updating it builds that
# library into the existing prefix.
# Inside it each library carries a stamp of its recipe (its function below and
# the toolchain file): a changed recipe rebuilds that library only. Safe to run
# again and from several shells at once (a lock serialises the builds).
# Prints the prefix on standard output; everything else goes to standard error.
set -euo pipefail
exec 3>&1 1>&2
cd "$(dirname "$0")/.."
repo=$(pwd)
root=${QUARN_WIN_DEPS_ROOT:-/var/cache/quarn-win-deps}
jobs=${JOBS:-2}
triple=x86_64-w64-mingw32
python=/usr/bin/python3
srcpkgs=(openssl curl re2 cpp-httplib)
libs=(openssl curl re2 httplib httplib_tls googletest qrencode)
# Library -> its source package, for the libraries whose version is an input
# of their stamp only.
declare -A lib_srcpkgs=([qrencode]=qrencode)
# Source packages whose Debian packaging part may be missing on the mirror:
# their library is then built from the upstream tarball of the same source
# package (see fetch).
declare -A upstream_ok=([qrencode]=1)

sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"

# 1. Debian packages: the cross-compiler, Wine and what the builds need.
pkgs=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev wine wine64 dpkg-dev cmake ninja-build make perl python3 python3-six
  patch unicode-data googletest nlohmann-json3-dev libhowardhinnant-date-dev libstb-dev nsis
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# 2. Source records: enable deb-src entries of the archive the machine already
# uses, once.
srcrecords=$(apt-cache showsrc openssl 2>/dev/null || true)
if ! grep -q '^Version:' <<<"$srcrecords"; then
  list=/etc/apt/sources.list.d/quarn-deb-src.sources
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$list" ] || continue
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

key_input=""
for p in "${srcpkgs[@]}"; do
  newest=$(versions_of "$p")
  newest=${newest%%$'\n'*}
  [ -n "$newest" ] || { echo "setup-windows: no source package $p" >&2; exit 1; }
  key_input+="$p=$newest"$'\n'
done
for p in g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev googletest; do
  key_input+="$p=$(dpkg-query -W -f='${Version}' "$p")"$'\n'
done
key=$(printf '%s' "$key_input" | sha256sum | cut -c1-16)
declare -A lib_input=()
for lib in "${!lib_srcpkgs[@]}"; do
  p=${lib_srcpkgs[$lib]}
  newest=$(versions_of "$p")
  newest=${newest%%$'\n'*}
  [ -n "$newest" ] || { echo "setup-windows: no source package $p" >&2; exit 1; }
  lib_input[$lib]="$p=$newest"
done
prefix=$root/$key
work=$root/work-$key
build_log=$work/build.log

run() { "$@" >>"$build_log" 2>&1 || { echo "setup-windows: failed: $*" >&2; tail -n 60 "$build_log" >&2; exit 1; }; }

# The upstream tarball of a source package version that apt-get source left in
# the folder <d> although another of its files failed: checked against the
# package's source record and unpacked. Prints the unpacked folder.
unpack_upstream() {
  local pkg=$1 v=$2 d=$3 sum file
  read -r sum file < <(apt-cache showsrc --only-source "$pkg" | awk -v v="$v" '
    BEGIN { RS = ""; FS = "\n" }
    $0 ~ "(^|\n)Version: " v "(\n|$)" {
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^Checksums-Sha256:/) { in_sums = 1; continue }
        if ($i !~ /^ /) in_sums = 0
        if (in_sums && $i ~ /\.orig\.tar\./) { split($i, f, " "); print f[1], f[3]; exit }
      }
    }')
  [ -n "${file:-}" ] && [ -f "$d/$file" ] || return 1
  [ "$(sha256sum "$d/$file" | cut -d' ' -f1)" = "$sum" ] || {
    echo "setup-windows: $d/$file does not match its checksum" >&2
    return 1
  }
  tar -xf "$d/$file" -C "$d" || return 1
  local dirs=("$d"/*/)
  [ -d "${dirs[0]}" ] || return 1
  echo "${dirs[0]%/}"
}

# 3. Sources: the newest version whose files the archive still serves.
fetch() {
  local pkg=$1 v src
  local d="$work/src-$pkg"
  for v in $(versions_of "$pkg"); do
    rm -rf "$d"
    mkdir -p "$d"
    # apt's download user must be able to write there.
    chmod 0777 "$d"
    if (cd "$d" && apt-get source -q "$pkg=$v" >"$d.log" 2>&1); then
      echo "$pkg $v" >"$prefix/version-$pkg.txt"
      local dirs=("$d"/*/)
      echo "${dirs[0]%/}"
      return 0
    fi
    if [ -n "${upstream_ok[$pkg]:-}" ] && src=$(unpack_upstream "$pkg" "$v" "$d"); then
      echo "setup-windows: $pkg $v: Debian's packaging part could not be fetched, building its upstream tarball" >&2
      echo "$pkg $v (upstream tarball only)" >"$prefix/version-$pkg.txt"
      echo "$src"
      return 0
    fi
    echo "setup-windows: $pkg $v could not be fetched, trying an older version" >&2
  done
  echo "setup-windows: no version of $pkg could be fetched" >&2
  cat "$d.log" >&2
  return 1
}

cmake_dep() {
  local src=$1 name=$2
  shift 2
  rm -rf "$work/build-$name"
  run nice -n 10 cmake -S "$src" -B "$work/build-$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw64.cmake" \
    -DQUARN_WIN_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
  run nice -n 10 cmake --build "$work/build-$name" -j "$jobs"
  run cmake --install "$work/build-$name"
}

# OpenSSL: its mingw64 target, static libraries only.
build_openssl() {
  local src
  src=$(fetch openssl)
  (
    cd "$src"
    export CC=$triple-gcc-posix AR=$triple-ar RANLIB=$triple-ranlib RC=$triple-windres
    run nice -n 10 perl Configure mingw64 no-shared no-module no-tests \
      --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" -D_WIN32_WINNT=0x0A00
    run nice -n 10 make -j "$jobs" build_libs
    run make install_dev
  )
}

# libcurl: Schannel only, so HTTPS trusts the Windows certificate store.
build_curl() {
  local src
  src=$(fetch curl)
  # A connected socket handed over by the program must not be connected again
  # (see the patch); versions that have the fix already are left as they are.
  if patch -d "$src" -p1 --forward --dry-run <"$repo/scripts/patches/curl-already-connected.patch" >/dev/null 2>&1; then
    run patch -d "$src" -p1 --forward <"$repo/scripts/patches/curl-already-connected.patch"
  elif ! grep -A4 'result = cf_socket_open(cf, data);' "$src/lib/cf-socket.c" | grep -q 'cf->connected'; then
    echo "setup-windows: the curl patch does not apply to $src" >&2
    exit 1
  fi
  cmake_dep "$src" curl \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DBUILD_LIBCURL_DOCS=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_MBEDTLS=OFF -DCURL_USE_WOLFSSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_NGHTTP2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
}

# RE2: Debian's source leaves out the generated Unicode and Perl tables and
# makes them again from Debian's Unicode data, as here.
build_re2() {
  local src
  src=$(fetch re2)
  (
    cd "$src"
    run sh -c "perl re2/make_perl_groups.pl >re2/perl_groups.cc"
    run sh -c "$python re2/make_unicode_casefold.py >re2/unicode_casefold.cc"
    run sh -c "$python re2/make_unicode_groups.py >re2/unicode_groups.cc"
  )
  cmake_dep "$src" re2 -DRE2_BUILD_TESTING=OFF
  mkdir -p "$prefix/lib/pkgconfig"
  if [ ! -f "$prefix/lib/pkgconfig/re2.pc" ]; then
    cat >"$prefix/lib/pkgconfig/re2.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: re2
Description: RE2 is a fast, safe, thread-friendly regular expression engine.
Version: ${src##*-}
Libs: -L\${libdir} -lre2
Cflags: -I\${includedir}
EOF
  fi
}

# cpp-httplib split into header and source the way Debian builds it, compiled
# into lib<name>.a with the extra compiler flags, described by <name>.pc.
make_httplib() {
  local name=$1 what=$2 libs=$3 flags=$4 src version out
  src=$(fetch cpp-httplib)
  out=$work/$name
  rm -rf "$out"
  run $python "$src/split.py" -e cc -o "$out"
  run nice -n 10 $triple-g++-posix -std=c++23 -O2 -D_WIN32_WINNT=0x0A00 -DNOMINMAX $flags \
    -I"$out" -I"$prefix/include" -c "$out/httplib.cc" -o "$out/httplib.o"
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  rm -f "$prefix/lib/lib$name.a"
  run $triple-ar rcs "$prefix/lib/lib$name.a" "$out/httplib.o"
  cp "$out/httplib.h" "$prefix/include/httplib.h"
  version=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$out/httplib.h")
  cat >"$prefix/lib/pkgconfig/$name.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: $name
Description: A C++ HTTP server and client library (Windows, $what)
Version: $version
Libs: -L\${libdir} -l$name $libs
Cflags: -I\${includedir} $flags
EOF
}

# The program's build: without TLS (it serves plain HTTP on the loopback
# address only).
build_httplib() { make_httplib cpp-httplib "without TLS" "-lws2_32" ""; }

# Once more with OpenSSL, as a library of its own: the tests serve HTTPS from
# it to the program's HTTP client (Schannel).
build_httplib_tls() {
  make_httplib cpp-httplib-tls "with OpenSSL" "-lssl -lcrypto -lws2_32 -lcrypt32" "-DCPPHTTPLIB_OPENSSL_SUPPORT"
}

# libqrencode, the library only (its tools would need libpng). Debian's
# patches of this version concern the qrencode tool and its build, not the
# library, so its upstream tarball gives the same library (see fetch).
build_qrencode() {
  local src
  src=$(fetch qrencode)
  cmake_dep "$src" qrencode -DWITH_TOOLS=OFF -DWITH_TESTS=OFF -DWITHOUT_PNG=ON
}

# GoogleTest and GoogleMock from Debian's googletest package.
build_googletest() {
  cmake_dep /usr/src/googletest googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  echo "googletest $(dpkg-query -W -f='${Version}' googletest)" >"$prefix/version-googletest.txt"
}

toolchain_hash=$(sha256sum cmake/toolchain-mingw64.cmake | cut -c1-64)
# A library's recipe: its function, the toolchain, the inputs, its patches
# (scripts/patches/<lib>-*.patch) and, for a library of lib_srcpkgs, its
# source version (nothing at all for the others, so their stamps stay as they
# were before lib_srcpkgs).
stamp_of() {
  {
    printf '%s\n%s\n%s\n%s' "$(declare -f "build_$1")" "$toolchain_hash" "$key_input" \
      "$(cat scripts/patches/"$1"-*.patch 2>/dev/null)"
    [ -z "${lib_input[$1]:-}" ] || printf '\n%s' "${lib_input[$1]}"
  } | sha256sum | cut -c1-16
}
all_stamps=$(for lib in "${libs[@]}"; do echo "$lib $(stamp_of "$lib")"; done | sha256sum | cut -c1-16)

if [ -f "$prefix/.done" ] && [ "$(cat "$prefix/.done")" = "$all_stamps" ]; then
  echo "$prefix" >&3
  exit 0
fi

mkdir -p "$root"
exec 9>"$root/.lock"
flock 9
if [ -f "$prefix/.done" ] && [ "$(cat "$prefix/.done")" = "$all_stamps" ]; then
  echo "$prefix" >&3
  exit 0
fi

started=$(date +%s)
rm -rf "$work"
mkdir -p "$work" "$prefix"
: >"$build_log"
rm -f "$prefix/.done"
printf '%s' "$key_input" >"$prefix/inputs.txt"
for lib in "${libs[@]}"; do
  stamp=$(stamp_of "$lib")
  if [ -f "$prefix/.stamp-$lib" ] && [ "$(cat "$prefix/.stamp-$lib")" = "$stamp" ]; then
    continue
  fi
  echo "setup-windows: building $lib" >&2
  lib_started=$(date +%s)
  rm -f "$prefix/.stamp-$lib"
  "build_$lib"
  echo "$stamp" >"$prefix/.stamp-$lib"
  echo "setup-windows: $lib built in $(($(date +%s) - lib_started)) s" >&2
done
printf '%s' "$all_stamps" >"$prefix/.done"
rm -rf "$work"
echo "setup-windows: prefix $prefix ready after $(($(date +%s) - started)) s" >&2
echo "$prefix" >&3
