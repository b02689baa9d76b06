#!/usr/bin/env bash
# lintian on the package and on the source package: no error and no warning (the informational
# tags are shown too).
# Usage: lintian.sh PACKAGE_DIR VERSION        Exit 77 (skipped) when lintian is missing.
set -euo pipefail
dir=${1:?usage: lintian.sh PACKAGE_DIR VERSION}
version=${2:?}
command -v lintian >/dev/null || { echo "SKIP: lintian is not installed (scripts/deps.sh package)"; exit 77; }
deb=$dir/qx517_${version}_$(dpkg --print-architecture).deb
dsc=$dir/qx517_$version.dsc
for f in "$deb" "$dsc"; do
  [ -f "$f" ] || { echo "FAIL: no package at $f" >&2; exit 1; }
done
# lintian warns about running as root and goes on; that line is not about the package.
if ! lintian --info --display-info --fail-on error,warning "$deb" "$dsc" 2> >(grep -v 'running with root privileges' >&2); then
  echo "FAIL: lintian reports errors or warnings on $deb or $dsc" >&2
  exit 1
fi
echo "PASS: lintian reports no error and no warning"
