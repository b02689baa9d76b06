#!/usr/bin/env bash
# The Debian package's files, links, modes, control fields and control members, its menu entry,
# its manual pages, its copyright and its changelog, as dpkg-deb shows them.
# Usage: contents.sh package-dir version demo-settings licence
# Exit 77 (skipped) when a tool is missing.
set -euo pipefail

dir=${1:?usage: contents.sh package-dir version demo-settings licence}
version=${2:?}
demo=${3:?}
licence=${4:?}
for tool in dpkg-deb dpkg dpkg-parsechangelog desktop-file-validate groff gzip python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

arch=$(dpkg --print-architecture)
deb="$dir/qx517_${version}_${arch}.deb"
[ -f "$deb" ] || { echo "FAIL: no package at $deb" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== files, links and modes"
# "mode owner size date time ./path [-> target]"; directories left out.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, substr($6, 2), $7, $8 }' |
  sed 's/ *$//' | sort -k3 >"$work/files"
cat >"$work/want" <<'EOF'
-rw-r--r-- root/root /etc/logrotate.d/qx517
-rw-r--r-- root/root /etc/qx517/qx517ini.txt
-rw-r--r-- root/root /lib/systemd/system/qx517-log.service
lrwxrwxrwx root/root /usr/bin/qx517 -> ../lib/qx517/QX517
lrwxrwxrwx root/root /usr/bin/qx517-chart -> ../lib/qx517/qx517-chart
lrwxrwxrwx root/root /usr/bin/qx517-log -> ../lib/qx517/qx517-log
lrwxrwxrwx root/root /usr/bin/qx517-scan -> ../lib/qx517/qx517-scan
-rwxr-xr-x root/root /usr/lib/qx517/QX517
-rwxr-xr-x root/root /usr/lib/qx517/qx517-chart
-rwxr-xr-x root/root /usr/lib/qx517/qx517-log
-rwxr-xr-x root/root /usr/lib/qx517/qx517-scan
lrwxrwxrwx root/root /usr/lib/qx517/qx517ini.txt -> /etc/qx517/qx517ini.txt
-rw-r--r-- root/root /usr/share/applications/qx517-chart.desktop
-rw-r--r-- root/root /usr/share/applications/qx517.desktop
-rw-r--r-- root/root /usr/share/doc/qx517/README.md
-rw-r--r-- root/root /usr/share/doc/qx517/changelog.gz
-rw-r--r-- root/root /usr/share/doc/qx517/copyright
-rw-r--r-- root/root /usr/share/icons/hicolor/scalable/apps/qx517-chart.svg
-rw-r--r-- root/root /usr/share/icons/hicolor/scalable/apps/qx517.svg
-rw-r--r-- root/root /usr/share/man/man1/qx517-chart.1.gz
-rw-r--r-- root/root /usr/share/man/man1/qx517-log.1.gz
-rw-r--r-- root/root /usr/share/man/man1/qx517-scan.1.gz
-rw-r--r-- root/root /usr/share/man/man1/qx517.1.gz
-rw-r--r-- root/root /usr/share/metainfo/org.example.qx517.chart.metainfo.xml
-rw-r--r-- root/root /usr/share/metainfo/org.example.qx517.metainfo.xml
-rw-r--r-- root/root /usr/share/qx517/qx517ini.txt
EOF
# The README's docs/ beside it, whatever pages it has.
for page in "$(dirname "$0")"/../../docs/*.md; do
  echo "-rw-r--r-- root/root /usr/share/doc/qx517/docs/$(basename "$page")"
done >>"$work/want"
sort -k3 -o "$work/want" "$work/want"
diff -u "$work/want" "$work/files" || fail "the package's files differ (- wanted, + packaged)"
# No package owns /opt or /usr/local: nothing of this one may lie there.
dpkg-deb -c "$deb" | awk '{ print substr($6, 2) }' | grep -E '^/(opt|usr/local)(/|$)' &&
  fail "the package has files under /opt or /usr/local"
# Directories only as the files need them, none writable by others.
dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { print }' | grep . &&
  fail "directories with other modes"

echo "== control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = qx517 ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[[ "$(field Maintainer)" == *'<'*'@'*'>' ]] || fail "Maintainer '$(field Maintainer)' lacks an address"
[[ "$(field Maintainer)" != *@localhost* ]] || fail "Maintainer '$(field Maintainer)' is on localhost"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
echo "Depends: $depends"
# What dpkg-shlibdeps found in the binaries, with versions, and the X plugin Qt loads at run time.
IFS=, read -ra deps <<<"$depends"
has() {  # glob
  local d
  # shellcheck disable=SC2053  # $1 is a pattern
  for d in "${deps[@]}"; do [[ ${d# } == $1 ]] && return 0; done
  return 1
}
# And Qt's SVG icon engine, which draws the windows' icons and which no link shows either.
for want in 'libc6 (>= *)' 'libstdc++6 (>= *)' 'libqt6widgets6* (>= *)' 'libqt6core6* (>= *)' \
  'qt6-qpa-plugins' 'libqt6svg6'; do
  has "$want" || fail "Depends lacks $want"
done
grep -Eq -- '-dev|gtest|xvfb|dialout' <<<"$depends" && fail "Depends names a build or test package"

echo "== control members: the service's maintainer scripts, two conffiles"
dpkg-deb -e "$deb" "$work/control"
members=$(find "$work/control" -mindepth 1 -printf '%P\n' | sort | tr '\n' ' ')
[ "$members" = "conffiles control md5sums postinst postrm prerm " ] ||
  fail "control members are: $members"
conffiles=$(sort "$work/control/conffiles" | tr '\n' ' ')
[ "$conffiles" = "/etc/logrotate.d/qx517 /etc/qx517/qx517ini.txt " ] || fail "conffiles: $conffiles"

echo "== the settings, the menu entry, the icon and the manual pages"
dpkg-deb -x "$deb" "$work/root"
cmp "$demo" "$work/root/etc/qx517/qx517ini.txt" || fail "the settings are not the demo settings"
cmp "$demo" "$work/root/usr/share/qx517/qx517ini.txt" || fail "the settings' copy is not the demo settings"
for name in qx517 qx517-chart; do
  entry="$work/root/usr/share/applications/$name.desktop"
  desktop-file-validate "$entry" || fail "desktop-file-validate refused the menu entry $name"
  # The command and the icon it names are the ones the package brings.
  # The chart takes the file it is opened with (%f).
  grep -Eqx "Exec=$name( %f)?" "$entry" || fail "the menu entry does not start /usr/bin/$name"
  grep -qx "Icon=$name" "$entry" || fail "the menu entry does not name the $name icon"
  python3 -c 'import sys, xml.etree.ElementTree as E
r = E.parse(sys.argv[1]).getroot()
sys.exit(r.tag != "{http://www.w3.org/2000/svg}svg")' \
    "$work/root/usr/share/icons/hicolor/scalable/apps/$name.svg" || fail "the $name icon is not an SVG"
done
for page in qx517 qx517-scan qx517-log qx517-chart; do
  gz="$work/root/usr/share/man/man1/$page.1.gz"
  gzip -t "$gz" || { fail "$page.1.gz is not gzip"; continue; }
  # Every warning groff has, so a broken request or escape shows.
  text=$(gzip -dc "$gz" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -P-cbou 2>"$work/warnings")
  [ ! -s "$work/warnings" ] || fail "groff warns on $page.1: $(cat "$work/warnings")"
  grep -q "^NAME" <<<"$text" || fail "$page.1 has no NAME section"
  grep -Eq "^ +$page +- " <<<"$text" || fail "$page.1 does not name $page"
  grep -q "/etc/qx517/qx517ini.txt" <<<"$text" || fail "$page.1 does not name the settings file"
  # Each page names the other programs under SEE ALSO.
  see_also=$(sed -n '/^SEE ALSO/,/^[A-Z]/p' <<<"$text")
  for other in qx517 qx517-scan qx517-log qx517-chart; do
    [ "$other" = "$page" ] || grep -q "$other(1)" <<<"$see_also" ||
      fail "$page.1 does not name $other(1) under SEE ALSO"
  done
done

echo "== copyright and changelog"
doc=$work/root/usr/share/doc/qx517
head -n 1 "$doc/copyright" | grep -q '^Format: .*copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format"
# Its licence text is the repository's LICENSE, without the title and the copyright line.
sed -n '/^ Permission/,$p' "$doc/copyright" | sed 's/^ //; s/^\.$//' >"$work/licence"
sed -n '/^Permission/,$p' "$licence" | diff -u - "$work/licence" ||
  fail "the copyright file's licence is not LICENSE's"
gzip -dc "$doc/changelog.gz" >"$work/changelog" || fail "changelog.gz is not gzip"
top=$(dpkg-parsechangelog -l "$work/changelog" -S Version 2>&1) || fail "changelog: $top"
[ "$top" = "$version" ] || fail "the changelog's newest entry is $top, not $version"

[ "$failures" -eq 0 ] || exit 1
echo "PASS"
