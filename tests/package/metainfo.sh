#!/usr/bin/env bash
# The package's AppStream metainfo, as software centres read it: each file passes
# `appstreamcli validate` (pedantic, without the network), names a menu entry and programs the
# package has, a screenshot, and LICENSE's licence.
# Usage: metainfo.sh package-dir version licence        Exit 77 (skipped) when a tool is missing.
set -euo pipefail
dir=${1:?usage: metainfo.sh package-dir version licence}
version=${2:?}
licence=${3:?}
for tool in dpkg-deb dpkg appstreamcli python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/deps.sh test)"; exit 77; }
done
deb="$dir/qx517_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "FAIL: no package at $deb" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# LICENSE's first line names it: "MIT License".
spdx=$(head -n 1 "$licence" | sed -n 's/^\([A-Za-z0-9.-]*\) License$/\1/p')
[ -n "$spdx" ] || fail "LICENSE's first line does not name the licence"

found=0
for file in "$work"/root/usr/share/metainfo/*.metainfo.xml; do
  [ -f "$file" ] || continue
  found=$((found + 1))
  name=$(basename "$file")
  echo "== $name"
  appstreamcli validate --no-net --pedantic "$file" || fail "appstreamcli refuses $name"
  # What it names, one "kind value" a line.
  python3 - "$file" >"$work/names" <<'EOF' || fail "$name cannot be read"
import sys, xml.etree.ElementTree as E
c = E.parse(sys.argv[1]).getroot()
print("id", c.findtext("id"))
print("licence", c.findtext("project_license"))
for l in c.iter("launchable"):
    print("desktop", l.text)
for b in c.iter("binary"):
    print("binary", b.text)
for i in c.iter("image"):
    print("screenshot", i.text)
EOF
  [ "$(sed -n 's/^id //p' "$work/names").metainfo.xml" = "$name" ] || fail "$name is not named after its id"
  [ "$(sed -n 's/^licence //p' "$work/names")" = "$spdx" ] || fail "$name's licence is not LICENSE's $spdx"
  grep -q '^screenshot https://' "$work/names" || fail "$name has no screenshot"
  grep -q '^desktop ' "$work/names" || fail "$name names no menu entry"
  while read -r kind value; do
    case $kind in
      desktop) [ -f "$work/root/usr/share/applications/$value" ] || fail "$name names $value, not in the package" ;;
      binary) [ -L "$work/root/usr/bin/$value" ] || fail "$name names /usr/bin/$value, not in the package" ;;
    esac
  done <"$work/names"
done
# Both programs with a window: QX517 and qx517-chart.
[ "$found" -eq 2 ] || fail "$found metainfo files, not one for each of the two windows"
[ "$failures" -eq 0 ] || exit 1
echo "PASS"
