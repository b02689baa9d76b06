#!/usr/bin/env bash
# Builds the packages of the same commit again, from an empty build directory elsewhere, and
# compares them with the ones in PACKAGE_DIR byte for byte (the source package by its .dsc,
# which holds its tarball's checksums); on a difference it says which files differ. The second build is removed afterwards.
# Usage: reproducible.sh PACKAGE_DIR VERSION SCRATCH        Exit 77 (skipped) when a tool is missing.
set -euo pipefail
dir=${1:?usage: reproducible.sh PACKAGE_DIR VERSION SCRATCH}
version=${2:?}
scratch=${3:?}
for tool in cmake ninja dpkg-buildpackage dpkg-source dpkg-shlibdeps dpkg-parsechangelog dh file gzip; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/deps.sh package)"; exit 77; }
done
name=qx517_${version}_$(dpkg --print-architecture).deb
first=$dir/$name
[ -f "$first" ] || { echo "FAIL: no package at $first" >&2; exit 1; }

rm -rf "$scratch"
trap 'rm -rf "$scratch"' EXIT
"$(dirname "$0")/../../scripts/package.sh" --no-deps "$scratch/build" "$scratch/deb" >"$scratch.log" 2>&1 ||
  { cat "$scratch.log"; echo "FAIL: the second build failed" >&2; exit 1; }
second=$scratch/deb/$name
dsc=qx517_$version.dsc
cmp "$dir/$dsc" "$scratch/deb/$dsc" ||
  { diff -u "$dir/$dsc" "$scratch/deb/$dsc" >&2; echo "FAIL: two source packages of one commit differ" >&2; exit 1; }
if cmp "$first" "$second"; then
  echo "PASS: both builds give the same $(stat -c %s "$first") bytes ($(sha256sum <"$first" | cut -c1-16))"
  exit 0
fi
echo "FAIL: two builds of one commit differ" >&2
n=0
for deb in "$first" "$second"; do
  d=$scratch/x$((++n))
  dpkg-deb -R "$deb" "$d"
  (cd "$d" && find . -type f -exec sha256sum {} + | sort -k2) >"$d.sums"
  dpkg-deb -c "$deb" >"$d.list"
done
diff -u "$scratch/x1.list" "$scratch/x2.list" >&2 || true
diff -u "$scratch/x1.sums" "$scratch/x2.sums" >&2 || true
exit 1
