#!/usr/bin/env bash
# The real program under a virtual X server, watched from outside: its window and its message
# boxes appearing by name, clicks on its buttons, and the process ending after Quit.
# Usage: e2e_xvfb.sh path/to/QX517 path/to/demo-settings        Exit 77 (skipped) when the X tools are missing.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  exe=${1:?usage: e2e_xvfb.sh path/to/QX517 path/to/demo-settings}
  demo=${2:?usage: e2e_xvfb.sh path/to/QX517 path/to/demo-settings}
  for tool in xvfb-run xdotool xauth; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
  done
  exec timeout 150 xvfb-run -a -s "-screen 0 1024x768x24" "$0" --inside "$exe" "$demo"
fi
exe=$2
demo=$3

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The copy's settings file lands next to it, in the temporary directory.
cp "$exe" "$work/QX517"
ini="$work/qx517ini.txt"
# The sanitizer build reports leaks inside the X libraries at exit; this test is about what
# the user sees.
export ASAN_OPTIONS=detect_leaks=0

start() {
  QT_QPA_PLATFORM=xcb "$work/QX517" >"$work/out.txt" 2>&1 &
  pid=$!
}

# shellcheck source=tests/app/e2e_lib.sh
. "$(dirname "$0")/e2e_lib.sh"

echo "== no settings file: the template is written, the all-zero chip is not on the net"
start
win=$(main_window)
[ -f "$ini" ] || fail "no template written at $ini"
grep -q 'you must put number here' "$ini" || fail "the template lacks its texts"
click "$win" "${read0[@]}"
box=$(find_window '^Qx517$' 20) || true
[ -n "$box" ] || fail "no message box after reading the unconfigured chip"
press_return_in "$box"
box_gone "$box" 10 || fail "Return did not close the message box"
click "$win" "${quit[@]}"
wait_exit 10 || fail "the program did not end after Quit"
[ "$status" -eq 0 ] || fail "exit status $status after Quit"

echo "== unedited template: its first message, and the program ends by itself"
start
box=$(find_window '^Qx517$' 20) || true
[ -n "$box" ] || fail "no message box for the unedited template"
press_return_in "$box"
wait_exit 20 || fail "the program did not end after the settings were refused"

echo "== demo settings: a reading brings no message box; Quit ends the program"
cp "$demo" "$ini"
start
win=$(main_window)
reading_then_quit "$win" "${read0[@]}"

echo "PASS"
