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

# xdotool matches names as case-insensitive patterns, hence the anchors: "^Qx517$" is a
# message box, and must not match the main window's caption.
find_window() {  # name-pattern seconds
  timeout "$2" xdotool search --sync --onlyvisible --name "$1" 2>/dev/null | head -n 1
}

main_window() {
  local w
  w=$(find_window '^QX51724 Aug 06$' 20) || true
  [ -n "$w" ] || fail "the main window did not appear"
  echo "$w"
}

click() {  # window x y, window-relative
  xdotool mousemove --window "$1" "$2" "$3" click 1
}

press_return_in() {  # window
  xdotool windowfocus --sync "$1" 2>/dev/null || true
  xdotool key --clearmodifiers Return
}

wait_exit() {  # seconds
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || {
      wait "$pid" && status=0 || status=$?
      pid=
      return 0
    }
    sleep 0.1
  done
  return 1
}

box_gone() {  # window seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    xdotool getwindowname "$1" >/dev/null 2>&1 || return 0
    xwininfo -id "$1" 2>/dev/null | grep -q 'IsViewable' || return 0
    sleep 0.1
  done
  return 1
}

# Processor time of the program's main thread so far, in clock ticks.
main_cpu() {
  local stat f
  stat=$(cat "/proc/$pid/task/$pid/stat" 2>/dev/null) || return 1
  stat=${stat##*) }  # the fields after the command name, which may hold blanks
  read -r -a f <<<"$stat"
  echo $((f[11] + f[12]))  # utime and stime, fields 14 and 15 of the line
}

settle() {  # seconds: waits until the main thread takes no processor time for 0.3 s
  local i before now
  now=$(main_cpu) || return 1
  for ((i = 0; i < $1 * 10 / 3; i++)); do
    sleep 0.3
    before=$now
    now=$(main_cpu) || return 1
    [ "$now" != "$before" ] || return 0
  done
  return 1
}

busy() {  # milliseconds seconds: waits until the main thread has spent that much more time
  local need start i now
  need=$(($1 * $(getconf CLK_TCK) / 1000))
  start=$(main_cpu) || return 1
  for ((i = 0; i < $2 * 20; i++)); do
    now=$(main_cpu) || return 1
    [ $((now - start)) -lt "$need" ] || return 0
    sleep 0.05
  done
  return 1
}

# Read Tture0 is at 16,16 (75 x 25), Quit at 192,16 (89 x 25).
read0=(50 28)
quit=(236 28)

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
settle 20 || fail "the program did not come to rest after starting"
click "$win" "${read0[@]}"
# The conversion wait spins the only thread that handles input for 1.8 s. Once it has spent a
# good part of that, the click and the repaint before the reading are behind it, so a Quit
# clicked now is handled only when the reading is over, and not at all while one of its
# message boxes holds the window.
busy 200 20 || fail "the reading did not start"
kill -0 "$pid" 2>/dev/null || fail "the program ended during the reading"
click "$win" "${quit[@]}"
for ((i = 0; ; i++)); do
  box=$(xdotool search --onlyvisible --name '^Qx517$' 2>/dev/null | head -n 1) || true
  [ -z "$box" ] || fail "a message box appeared for a chip that is on the net"
  if ! kill -0 "$pid" 2>/dev/null; then
    wait_exit 1
    break
  fi
  [ "$i" -lt 200 ] || fail "the program neither finished the reading and ended nor showed a box"
  sleep 0.1
done
[ "$status" -eq 0 ] || fail "exit status $status after Quit"

echo "PASS"
