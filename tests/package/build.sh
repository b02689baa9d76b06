#!/usr/bin/env bash
# Builds the Debian package with scripts/package.sh, reusing its Release build directory, and
# says how long that took. Usage: build.sh        Exit 77 (skipped) when a tool is missing.
set -euo pipefail
for tool in cmake cpack ninja dpkg-deb dpkg-shlibdeps file gzip; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
start=$SECONDS
"$(dirname "$0")/../../scripts/package.sh"
echo "package built in $((SECONDS - start)) s"
