#!/usr/bin/env bash
# Builds the release of the Windows program into dist/:
#
#   quarn-vpn-<version>-setup.exe     installer (installer/quarn-vpn.nsi, makensis)
#   quarn-vpn-<version>-portable.zip  the program to run from any folder
#   quarn-vpn-<version>.debug         debug information of the stripped program
#   SHA256SUMS                        checksums of the three
#
# The version is the project version of CMakeLists.txt, written as the program
# writes it: major, a dot and the minor as two digits ("1.04").
#
# Environment:
#   QUARN_RELEASE_FROM=<exe>   take this already built quarn-vpn.exe (for
#                              example build-win/src/quarn-vpn.exe) instead of
#                              building build-release-win/ with the toolchain
#                              of scripts/test-windows.sh
#   QUARN_COMPONENTS=<dir>     carry xray.exe and wintun.dll from this folder,
#                              with its licence files (names containing
#                              LICENSE or LICENCE)
#   QUARN_DIST=<dir>           output folder (default dist)
#   QUARN_PUBLISHER=<name>     publisher shown in "Programs and Features"
#   SOURCE_DATE_EPOCH=<s>      the time stamped on every file of the archive
#                              and the installer (default: the time of the
#                              commit checked out, else 2024-01-01)
#
# The archive is the same byte for byte for the same program, components and
# time: fixed times and permissions, entries in name order. The installer
# differs between runs only where makensis itself stamps the build (see
# scripts/test-installer.sh, which compares both).
#
# Without QUARN_RELEASE_FROM the program is built in build-release-win/
# (configured there on the first run; only the program's target, with full
# debug information that goes into the .debug file). The build takes the
# sources of the working tree as they are: a release is made from a clean
# checkout, and the script says when the tree has changes.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
dist=${QUARN_DIST:-dist}
triple=x86_64-w64-mingw32
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

die() {
  echo "release: $*" >&2
  exit 1
}

# 1. The version.
read -r major minor patch < <(sed -nE 's/^project\(quarn_vpn VERSION ([0-9]+)\.([0-9]+)\.([0-9]+).*/\1 \2 \3/p' CMakeLists.txt)
[ -n "${patch:-}" ] || die "no project version in CMakeLists.txt"
version=$(printf '%d.%02d' "$major" "$minor")
file_version="$version.$patch"
vi_version="$major.$minor.$patch.0"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 1704067200)
fi
export SOURCE_DATE_EPOCH

# 2. The program.
if [ -n "${QUARN_RELEASE_FROM:-}" ]; then
  exe=$QUARN_RELEASE_FROM
  [ -f "$exe" ] || die "$exe does not exist"
else
  if git rev-parse --git-dir >/dev/null 2>&1; then
    if [ -n "$(git status --porcelain --untracked-files=no -- src cmake CMakeLists.txt)" ]; then
      echo "release: warning: the sources have uncommitted changes; the program is built from them" >&2
    fi
  fi
  prefix=$(./scripts/setup-windows.sh)
  build=build-release-win
  # Full debug information: it goes into the .debug file, not the program.
  flags="-O2 -g -DNDEBUG"
  if [ ! -f "$build/build.ninja" ] || ! grep -qx "QUARN_WIN_DEPS:PATH=$prefix" "$build/CMakeCache.txt"; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DQUARN_WIN_DEPS="$prefix" \
      -DQUARN_TESTS=OFF -DQUARN_BENCHMARKS=OFF \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags"
  fi
  cmake --build "$build" --target quarn-vpn -j "${JOBS:-2}"
  exe=$build/src/quarn-vpn.exe
fi
# A program of another version would ship under this version's name.
"$triple-strings" -el "$exe" | grep -qx "$file_version" || die "$exe carries no version block $file_version"
command -v makensis >/dev/null || die "makensis is missing (Debian package nsis, see scripts/setup-windows.sh)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
mkdir -p "$stage/licenses" "$dist"
dist=$(cd "$dist" && pwd)
debug=quarn-vpn-$version.debug
setup=quarn-vpn-$version-setup.exe
portable=quarn-vpn-$version-portable.zip
rm -f "$dist/$debug" "$dist/$setup" "$dist/$portable" "$dist/SHA256SUMS"

# 3. The stripped program, linked to its debug information by name.
"$triple-objcopy" --only-keep-debug "$exe" "$dist/$debug"
"$triple-strip" --strip-all -o "$stage/quarn-vpn.exe" "$exe"
"$triple-objcopy" --add-gnu-debuglink="$dist/$debug" "$stage/quarn-vpn.exe"

# 4. Bundled components and the licence texts of everything the program
# carries. The Windows libraries are built from Debian's source packages
# (scripts/setup-windows.sh), so Debian's copyright files of the same source
# packages are their licence texts.
if [ -n "${QUARN_COMPONENTS:-}" ]; then
  [ -d "$QUARN_COMPONENTS" ] || die "QUARN_COMPONENTS: $QUARN_COMPONENTS is not a folder"
  for f in xray.exe wintun.dll; do
    if [ -f "$QUARN_COMPONENTS/$f" ]; then
      cp "$QUARN_COMPONENTS/$f" "$stage/$f"
    else
      echo "release: $QUARN_COMPONENTS has no $f; the release goes without it" >&2
    fi
  done
  find "$QUARN_COMPONENTS" -maxdepth 1 -type f \( -iname '*license*' -o -iname '*licence*' \) \
    -exec cp {} "$stage/licenses/" \;
fi
# component: Debian packages whose copyright file describes it (the first
# one installed is taken).
licence_sources=(
  "openssl:libssl3 openssl libssl-dev"
  "curl:libcurl4 libcurl4-openssl-dev libcurl3-gnutls curl"
  "re2:libre2-9 libre2-10 libre2-dev"
  "cpp-httplib:libcpp-httplib-dev libcpp-httplib0.11"
  "qrencode:libqrencode4 libqrencode-dev"
  "nlohmann-json:nlohmann-json3-dev"
  "date:libhowardhinnant-date-dev"
  "stb:libstb-dev libstb0"
  "mingw-w64-runtime:mingw-w64-common mingw-w64-x86-64-dev"
  "gcc-runtime:gcc-mingw-w64-base gcc-mingw-w64-x86-64-posix-runtime"
)
for entry in "${licence_sources[@]}"; do
  name=${entry%%:*}
  found=""
  for pkg in ${entry#*:}; do
    if [ -f "/usr/share/doc/$pkg/copyright" ]; then
      found=/usr/share/doc/$pkg/copyright
      break
    fi
  done
  [ -n "$found" ] || die "no licence text for $name: install one of ${entry#*:}"
  cp "$found" "$stage/licenses/$name.txt"
done
# The full texts that those files name by reference.
for l in Apache-2.0 LGPL-2.1 GPL-3; do
  [ -f "/usr/share/common-licenses/$l" ] && cp "/usr/share/common-licenses/$l" "$stage/licenses/$l.txt"
done

# Every staged file carries the release's time (the installer keeps the
# times of the files it installs).
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

# 5. The installer.
makensis -V2 -INPUTCHARSET UTF8 \
  -DVERSION="$version" -DFILE_VERSION="$file_version" -DVI_VERSION="$vi_version" \
  -DSTAGE="$stage" -DOUTFILE="$dist/$setup" -DICON="$repo/src/app/web/appicon.ico" \
  -DPUBLISHER="${QUARN_PUBLISHER:-QUARN VPN}" installer/quarn-vpn.nsi >"$work/makensis.log" 2>&1 ||
  {
    cat "$work/makensis.log" >&2
    die "makensis failed"
  }

# 6. The portable archive: the program's folder as the installer makes it,
# without the uninstaller, in a folder quarn-vpn-<version>. Python's zipfile
# (no archiver beyond what scripts/setup-windows.sh installs), with the
# release's time, fixed permissions and the entries in name order.
/usr/bin/python3 - "$stage" "$dist/$portable" "quarn-vpn-$version" "$SOURCE_DATE_EPOCH" <<'PY'
import os, sys, time, zipfile
stage, out, top, epoch = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
stamp = time.gmtime(max(epoch, 315532800))[:6]  # a zip cannot say before 1980
files = sorted(os.path.relpath(os.path.join(d, f), stage).replace(os.sep, "/")
               for d, _, names in os.walk(stage) for f in names)
with zipfile.ZipFile(out, "w") as z:
    for dirname in sorted({top + "/"} | {top + "/" + f.rsplit("/", 1)[0] + "/" for f in files if "/" in f}):
        info = zipfile.ZipInfo(dirname, stamp)
        info.external_attr = (0o40755 << 16) | 0x10
        z.writestr(info, b"")
    for f in files:
        info = zipfile.ZipInfo(top + "/" + f, stamp)
        info.external_attr = 0o100644 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        with open(os.path.join(stage, f), "rb") as src:
            z.writestr(info, src.read(), compresslevel=9)
PY

# 7. Checksums.
(cd "$dist" && sha256sum "$setup" "$portable" "$debug" >SHA256SUMS)

echo "release: $dist/$setup ($(stat -c %s "$dist/$setup") bytes), $dist/$portable, program $(stat -c %s "$stage/quarn-vpn.exe") bytes"
