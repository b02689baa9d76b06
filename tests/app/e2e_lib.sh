# What the end-to-end tests under Xvfb share: finding the program's windows, clicking, and
# watching its main thread. The sourcing script defines fail and sets pid to the program's
# process; wait_exit sets status.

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

# Read Tture0 is at 16,16 (75 x 25), Read Tture1 at 112,16, Quit at 192,16 (89 x 25).
read0=(50 28)
read1=(150 28)
quit=(236 28)

# A reading with the read button at x y must bring no message box; then Quit ends the program
# with status 0. The conversion wait spins the only thread that handles input for 1.8 s. Once
# it has spent a good part of that, the click and the repaint before the reading are behind it,
# so a Quit clicked now is handled only when the reading is over, and not at all while one of
# its message boxes holds the window.
reading_then_quit() {  # window x y
  local i box
  settle 20 || fail "the program did not come to rest after starting"
  click "$1" "$2" "$3"
  if ! busy 200 20; then
    box=$(xdotool search --onlyvisible --name '^Qx517$' 2>/dev/null | head -n 1) || true
    [ -z "$box" ] || fail "a message box appeared for a chip that is on the net"
    fail "the reading did not start"
  fi
  kill -0 "$pid" 2>/dev/null || fail "the program ended during the reading"
  click "$1" "${quit[@]}"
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
}
