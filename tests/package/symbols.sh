#!/usr/bin/env bash
# No test code in what users install, by rule rather than by a list of names: test code is what
# lives in a test namespace (test_support, peers, testing) or comes from a source under tests/.
# The package's programs export no symbol of a test namespace (nm -D); and, as their symbol
# tables are stripped, the same programs in the release build the package came from hold none
# (nm -C), and their debug information names no source file under tests/.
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

# A symbol in a namespace of the tests' own, at any depth (tmex::peers::, test_support::, ...).
namespaces='(^|[^[:alnum:]_])(test_support|peers|testing)::'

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
  found=$(nm -DC --defined-only "$file" | grep -E "$namespaces" || true)
  [ -z "$found" ] || fail "$name exports: $found"
  # The symbol table: the file's own, or the unstripped program it was installed from.
  full=$file
  if ! nm "$file" >/dev/null 2>&1 || [ -z "$(nm "$file" 2>/dev/null | head -1)" ]; then
    # The first copy that still has its symbols: not those dh_strip made in debian/, nor a
    # stripped one an older way of packaging left in the build tree.
    full=
    while IFS= read -r candidate; do
      if [ -n "$(nm "$candidate" 2>/dev/null | head -1)" ]; then
        full=$candidate
        break
      fi
    done < <(find "$build" -name debian -prune -o -type f -name "$(basename "$file")" -print)
    [ -n "$full" ] || { fail "$name is stripped and not in $build"; continue; }
  fi
  found=$(nm -C "$full" | grep -E "$namespaces" || true)
  [ -z "$found" ] || fail "${full#"$build/"} holds: $(echo "$found" | head -5)"
  if readelf -S "$full" | grep -q '\.debug_line'; then
    # The line tables' directories and files: the sources the program was compiled from.
    found=$(readelf --debug-dump=rawline "$full" 2>/dev/null |
      grep -oE '\): [^ ]+$' | cut -c4- | grep -E '(^|/)tests(/|$)' | sort -u || true)
    [ -z "$found" ] || fail "${full#"$build/"} was built from test sources: $(echo "$found" | head -5)"
  else
    fail "${full#"$build/"} has no line tables to check its sources by"
  fi
  echo "checked $name ($(basename "$full") in ${full%/*})"
done < <(find "$work" -type f -print0)

[ "$programs" -gt 0 ] || fail "no programs in $deb"
[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "no test hooks in the package's $programs programs"
