#!/usr/bin/env bash
# Builds the Debian package OUT/qx517_VERSION_ARCH.deb from a build without tests in BUILD,
# with Debian's build flags (dpkg-buildflags, all hardening on) and every time stamp taken from
# the last commit, so two builds of one commit give the same bytes. BUILD is kept between runs,
# so a run rebuilds only what changed. Prints the package's path last.
#
# The Maintainer field comes from DEBFULLNAME and DEBEMAIL, as Debian's own tools take it
# (DEBEMAIL may also be "Name <address>"); without them it is "The QX517 developers
# <qx517@example.org>".
#
# Usage: scripts/package.sh [--no-deps] [BUILD [OUT]]
#   --no-deps  do not install what is missing (the package tests pass it: they never install)
#   BUILD      the build directory, build/release-package unless given
#   OUT        where the package goes, build/package unless given
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD

deps=1
if [ "${1:-}" = --no-deps ]; then
  deps=0
  shift
fi
[ $# -le 2 ] || { echo "usage: scripts/package.sh [--no-deps] [BUILD [OUT]]" >&2; exit 2; }
build=${1:-build/release-package}
out=${2:-build/package}
[ $deps -eq 0 ] || scripts/deps.sh package
mkdir -p "$build" "$out"
build=$(cd "$build" && pwd)
out=$(cd "$out" && pwd)

# Every time stamp in the package (files, archive members) is the last commit's; outside a
# clone, the changelog's newest entry.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if git -C "$source" rev-parse --verify -q HEAD >/dev/null 2>&1; then
    SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct)
  else
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l packaging/changelog -S Timestamp)
  fi
fi
export SOURCE_DATE_EPOCH

maintainer="The QX517 developers <qx517@example.org>"
email=${DEBEMAIL:-${EMAIL:-}}
name=${DEBFULLNAME:-${NAME:-}}
if [[ $email =~ ^(.*[^[:space:]])[[:space:]]*\<(.+)\>$ ]]; then
  name=${name:-${BASH_REMATCH[1]}}
  email=${BASH_REMATCH[2]}
fi
if [ -n "$email" ]; then
  maintainer="${name:-The QX517 developers} <$email>"
fi

# Debian's flags: fortified functions, stack protector, read-only relocations bound at load
# (relro, bindnow), file paths relative to the source tree; the build type None adds nothing
# to them, as in Debian's own CMake builds. The build tree may lie outside the source tree, so
# its paths are mapped too.
flag() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
map="-ffile-prefix-map=$build=build"
cxxflags="$(flag CXXFLAGS) $(flag CPPFLAGS) -DNDEBUG $map"
ldflags=$(flag LDFLAGS)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DQX517_TESTS=OFF -DQX517_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DQX517_PACKAGE_MAINTAINER="$maintainer"
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# A fresh staging area, so nothing left from an earlier run ends up in the package.
rm -rf "$build/cpack"
cpack --config "$build/CPackConfig.cmake" -B "$build/cpack"
debs=("$build"/cpack/qx517_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "expected one package, got: ${debs[*]}" >&2
  exit 1
fi

rm -f "$out"/qx517_*.deb
cp "${debs[0]}" "$out/"
echo "$out/$(basename "${debs[0]}")"
