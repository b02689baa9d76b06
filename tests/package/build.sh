#!/usr/bin/env bash
# Builds the Debian package and the source package with scripts/package.sh in BUILD, the
# packages into OUT, without installing anything, and says how long that took.
# Usage: build.sh BUILD OUT        Exit 77 (skipped) when a tool is missing.
set -euo pipefail
build=${1:?usage: build.sh BUILD OUT}
out=${2:?usage: build.sh BUILD OUT}
for tool in cmake ninja dpkg-buildpackage dpkg-source dpkg-shlibdeps dpkg-parsechangelog dh file gzip; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/deps.sh package)"; exit 77; }
done
start=$SECONDS
"$(dirname "$0")/../../scripts/package.sh" --no-deps "$build" "$out"
echo "package built in $((SECONDS - start)) s"
