#!/usr/bin/env bash
# Builds the Debian package OUT/qx517_VERSION_ARCH.deb and the source package
# OUT/qx517_VERSION.dsc (with its tarball) the Debian way: the working tree, as git sees it,
# copied into BUILD/qx517-VERSION, `dpkg-source --build` there, then `dpkg-buildpackage -us -uc
# -b` (debian/rules: debhelper's CMake build with Debian's flags, all hardening on). Every
# time stamp is the last commit's, so two builds of one commit give the same bytes. The copy's
# build tree (obj-*) is kept between runs, so a run rebuilds only what changed. Prints the
# package's path last.
#
# The binary package's Maintainer field comes from DEBFULLNAME and DEBEMAIL, as Debian's own
# tools take it (DEBEMAIL may also be "Name <address>"); without them it is debian/control's.
#
# Usage: scripts/package.sh [--no-deps] [BUILD [OUT]]
#   --no-deps  do not install what is missing (the package tests pass it: they never install)
#   BUILD      the build directory, build/release-package unless given
#   OUT        where the packages go, build/package unless given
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

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg --print-architecture)
tree=$build/qx517-$version

# Every time stamp in the packages (files, archive members) is the last commit's; outside a
# clone, the changelog's newest entry.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if git -C "$source" rev-parse --verify -q HEAD >/dev/null 2>&1; then
    SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct)
  else
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l debian/changelog -S Timestamp)
  fi
fi
export SOURCE_DATE_EPOCH

email=${DEBEMAIL:-${EMAIL:-}}
name=${DEBFULLNAME:-${NAME:-}}
if [[ $email =~ ^(.*[^[:space:]])[[:space:]]*\<(.+)\>$ ]]; then
  name=${name:-${BASH_REMATCH[1]}}
  email=${BASH_REMATCH[2]}
fi
QX517_MAINTAINER=
[ -z "$email" ] || QX517_MAINTAINER="${name:-The QX517 developers} <$email>"
export QX517_MAINTAINER

# The copy: everything but its build tree goes, so nothing deleted or left from an earlier run
# stays; tar keeps each file's time, so the build tree sees only what changed as new.
mkdir -p "$tree"
find "$tree" -mindepth 1 -maxdepth 1 ! -name 'obj-*' -exec rm -rf {} +
files() {
  if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$source" ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' f; do
        if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
      done
  else
    find . \( -path './build*' -o -path './obj-*' \) -prune -o \( -type f -o -type l \) \
      -printf '%P\0'
  fi
}
files | tar -C "$source" --null -T - -cf - | tar -C "$tree" -xf -

rm -f "$build"/qx517_"$version"*
(cd "$build" && dpkg-source --build "qx517-$version")
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# -nc: the kept build tree is not cleaned first; the copy's debian/ is new anyway.
(cd "$tree" && dpkg-buildpackage -us -uc -b -nc -J"$jobs")

deb=$build/qx517_${version}_$arch.deb
[ -f "$deb" ] || { echo "dpkg-buildpackage made no $deb" >&2; exit 1; }
rm -f "$out"/qx517_*
cp "$deb" "$build/qx517_$version.dsc" "$build"/qx517_"$version".tar.* "$out/"
echo "$out/$(basename "$deb")"
