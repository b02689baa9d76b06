#!/usr/bin/env bash
# No test hook in what users install: the package's programs export none of the switches that
# only tests use (nm -D on the package's files), and, as their symbol tables are stripped, the
# same programs in the release build the package came from do not contain them (nm -C), nor an
# option member of them in their debug information.
# Usage: symbols.sh package-dir version release-build-dir
# Exit 77 (skipped) when a tool is missing.
set -euo pipefail

dir=${1:?usage: symbols.sh package-dir version release-build-dir}
version=${2:?}
build=${3:?}
for tool in dpkg-deb dpkg nm readelf; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

deb="$dir/qx517_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "FAIL: no package at $deb" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work"

# Test-only entry points and fault switches, and anything built from tests/support.
functions='\b(SetNeverConverts|SetConversionLeaves|SetOtherScratchpad|SetSendsOnly|SetResetsDuringConversion|SetScratchpadNoise|SetWrongScratchpadBit|SetReadNoise|SetWriteNoise|SetShorted|UseClock|UseSimnetClock|OpenWith|SimOptions|StartSessionOnLink)\b|test_support::'
members='\b(afterRateCommand|failAfterBytes|neverConverts)\b'

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

programs=0
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  programs=$((programs + 1))
  name=${file#"$work"}
  found=$(nm -DC --defined-only "$file" | grep -E "$functions" || true)
  [ -z "$found" ] || fail "$name exports: $found"
  # The symbol table: the file's own, or the unstripped program it was installed from.
  full=$file
  if ! nm "$file" >/dev/null 2>&1 || [ -z "$(nm "$file" 2>/dev/null | head -1)" ]; then
    # Not the copies dh_strip made in debian/.
    full=$(find "$build" -name debian -prune -o -type f -name "$(basename "$file")" -print |
      head -1)
    [ -n "$full" ] || { fail "$name is stripped and not in $build"; continue; }
  fi
  found=$(nm -C "$full" | grep -E "$functions" || true)
  [ -z "$found" ] || fail "${full#"$build/"} holds: $(echo "$found" | head -5)"
  if readelf -S "$full" | grep -q '\.debug_str'; then
    found=$(readelf -p .debug_str "$full" 2>/dev/null | grep -oE "$members" | sort -u || true)
    [ -z "$found" ] || fail "${full#"$build/"} has debug information of: $found"
  fi
  echo "checked $name ($(basename "$full") in ${full%/*})"
done < <(find "$work" -type f -print0)

[ "$programs" -gt 0 ] || fail "no programs in $deb"
[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "no test hooks in the package's $programs programs"
