#!/usr/bin/env bash
# The packaged program as installed, under a virtual X server. The package is unpacked into a
# scratch root whose etc and usr are laid over the machine's /etc and /usr in a private mount
# namespace: the package's links then resolve as on a system it is installed on, and nothing
# outside this test changes. "qx517", found on PATH as the /usr/bin/qx517 link, must find its
# settings through /usr/lib/qx517/qx517ini.txt -> /etc/qx517/qx517ini.txt, read both chips of the simulated net they name without a message
# box, and end with status 0 after Quit. Both windows, qx517's and qx517-chart's, carry their
# icons (_NET_WM_ICON).
# Usage: e2e_xvfb.sh package-dir version        Exit 77 (skipped) when a tool or mount
# namespaces are missing.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  if [ -s "${work:-}/out.txt" ]; then
    echo "--- program output" >&2
    cat "$work/out.txt" >&2
  fi
  exit 1
}

if [ "${1:-}" != --inside ]; then
  dir=${1:?usage: e2e_xvfb.sh package-dir version}
  version=${2:?usage: e2e_xvfb.sh package-dir version}
  skip() {
    echo "SKIP: $*"
    exit 77
  }
  for tool in dpkg-deb dpkg xvfb-run xauth xdotool xwininfo xprop unshare mount timeout; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  deb="$dir/qx517_${version}_$(dpkg --print-architecture).deb"
  [ -f "$deb" ] || fail "no package at $deb"

  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  dpkg-deb -x "$deb" "$work/root"
  # Root may make a mount namespace; anyone else needs a user namespace of their own.
  ns=(--mount)
  [ "$(id -u)" -eq 0 ] || ns+=(--map-root-user)
  probe="mount -t overlay qx517 -o lowerdir=$work/root/etc:/etc /etc"
  err=$(timeout 10 unshare "${ns[@]}" sh -c "$probe" 2>&1) ||
    skip "cannot lay the package over /etc in a private mount namespace: ${err:-timed out}"

  status=0
  timeout -k 5 90 xvfb-run -a -s "-screen 0 1024x768x24" \
    unshare "${ns[@]}" "$0" --inside "$work" || status=$?
  [ "$status" -ne 124 ] || fail "timed out"
  exit "$status"
fi

# In the namespace, under Xvfb.
work=$2
for d in etc usr; do
  mount -t overlay qx517 -o "lowerdir=$work/root/$d:/$d" "/$d"
done
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
on_failure() {
  echo "--- program output" >&2
  cat "$work/out.txt" >&2 2>/dev/null || true
}

[ "$(command -v qx517)" = /usr/bin/qx517 ] || fail "qx517 on PATH is '$(command -v qx517)'"
[ "$(readlink -f /usr/lib/qx517/qx517ini.txt)" = /etc/qx517/qx517ini.txt ] ||
  fail "/usr/lib/qx517/qx517ini.txt does not lead to /etc/qx517/qx517ini.txt"

# shellcheck source=tests/app/e2e_lib.sh
. "$(dirname "$0")/../app/e2e_lib.sh"

echo "== qx517 from PATH, in a directory of its own"
cd "$work"
QT_QPA_PLATFORM=xcb qx517 >"$work/out.txt" 2>&1 &
pid=$!
# A settings problem shows its box before the window (an unreadable file: the template cannot
# be written into /usr/lib/qx517).
win=$(find_window '^QX51724 Aug 06$' 20) || true
if [ -z "$win" ]; then
  on_failure
  box=$(find_window '^Qx517$' 1) || true
  [ -z "$box" ] || fail "a message box instead of the window: $(xdotool getwindowname "$box")"
  fail "the main window did not appear"
fi
# What Qt takes as the program's file, and so where it looks for the settings.
exe=$(readlink "/proc/$pid/exe")
[ "$exe" = /usr/lib/qx517/QX517 ] || fail "the program runs as $exe"
# The window manager's and task bar's icon: pixels, which may follow the window's mapping (a
# window manager takes them when they change).
has_icon() {  # window
  local i
  for ((i = 0; i < 50; i++)); do
    xprop -id "$1" _NET_WM_ICON 2>/dev/null | grep -q '^_NET_WM_ICON(CARDINAL) = ' && return 0
    sleep 0.1
  done
  return 1
}
has_icon "$win" || fail "the window has no icon (_NET_WM_ICON)"

reading_then_quit "$win" "${read0[@]}"

echo "== again for the second chip"
QT_QPA_PLATFORM=xcb qx517 >"$work/out.txt" 2>&1 &
pid=$!
win=$(find_window '^QX51724 Aug 06$' 20) || true
[ -n "$win" ] || { on_failure; fail "the main window did not appear"; }
reading_then_quit "$win" "${read1[@]}"

echo "== qx517-chart from PATH: its window's icon"
QT_QPA_PLATFORM=xcb qx517-chart >"$work/out.txt" 2>&1 &
pid=$!
win=$(find_window '^QX517 chart' 20) || true
[ -n "$win" ] || { on_failure; fail "the chart's window did not appear"; }
has_icon "$win" || fail "the chart's window has no icon (_NET_WM_ICON)"
kill -TERM "$pid"
wait_exit 10 || fail "qx517-chart did not end on SIGTERM"
[ "$status" -eq 0 ] || { on_failure; fail "qx517-chart's exit status $status after SIGTERM"; }

echo "PASS"
