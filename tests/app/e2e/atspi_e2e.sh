#!/usr/bin/env bash
# The real program under a virtual X server with an accessibility bus: after a click on
# Read Tture0 the text of its label is read from outside, through AT-SPI, and must be a
# temperature with two decimals; Quit must then end the program with status 0.
#
# With a passive-peer program, the program reads through a passive serial adapter (port type
# 1) instead: the peer's pseudo-terminal stands in for the first /dev/ttySn there is, bound
# over it in a private mount namespace, and both labels must show the peer's chips exactly.
# With "noisy" after the peer, the peer's DS18B20 reads one scratchpad bit wrong every time: its
# reading must fail with the check's code in the message box, and its label then show -999.00.
#
# Usage: atspi_e2e.sh path/to/QX517 path/to/demo-settings [path/to/passive-peer [noisy]]
# Exit 77 (skipped) when the tools are missing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# Debian's own python3 carries the gi bindings; another one first on PATH may not.
py=/usr/bin/python3

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [ "${1:-}" != --inside ]; then
  exe=${1:?usage: atspi_e2e.sh path/to/QX517 path/to/demo-settings}
  demo=${2:?usage: atspi_e2e.sh path/to/QX517 path/to/demo-settings}
  peer=${3:-}
  noisy=${4:-}
  skip() {
    echo "SKIP: $*"
    exit 77
  }
  tty=
  if [ -n "$peer" ]; then
    [ "$(id -u)" -eq 0 ] || skip "placing the adapter's pseudo-terminal at a serial device needs root"
    for n in $(seq 0 15); do
      if [ -c "/dev/ttyS$n" ]; then
        tty=/dev/ttyS$n
        break
      fi
    done
    [ -n "$tty" ] || skip "no /dev/ttyS0-15 to stand in for"
    err=$(timeout 10 unshare --mount sh -c "mount --bind /dev/null $tty" 2>&1) ||
      skip "cannot bind over $tty in a private mount namespace: ${err:-timed out}"
  fi
  for tool in xvfb-run xauth Xvfb xdotool dbus-run-session dbus-send timeout setsid; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  [ -f /usr/share/dbus-1/services/org.a11y.Bus.service ] || skip "at-spi2-core is not installed"
  [ -x "$py" ] || skip "$py is missing"
  "$py" -c 'import gi; gi.require_version("Atspi", "2.0"); from gi.repository import Atspi' \
    2>/dev/null || skip "python3-gi or gir1.2-atspi-2.0 is not installed"
  [ -x "$exe" ] || fail "no program at $exe"

  work=$(mktemp -d -t qx517-atspi.XXXXXX)
  group=
  peer_pid=
  cleanup() {
    if [ -n "$peer_pid" ]; then
      exec 3>&- || true
      kill "$peer_pid" 2>/dev/null || true
    fi
    # Everything below runs in one process group, the bus launcher and the registry daemon
    # that D-Bus starts on demand included; end whatever of it is left.
    if [ -n "$group" ]; then
      kill -TERM -- "-$group" 2>/dev/null || true
      local i
      for ((i = 0; i < 20; i++)); do
        kill -0 -- "-$group" 2>/dev/null || break
        sleep 0.1
      done
      kill -KILL -- "-$group" 2>/dev/null || true
    fi
    rm -rf "$work"
  }
  trap cleanup EXIT
  trap 'exit 143' TERM INT

  settings=$demo
  if [ -n "$peer" ]; then
    # The peer serves until its input closes: fd 3 here.
    mkfifo "$work/peer.in"
    peer_args=()
    [ "$noisy" != noisy ] || peer_args=(--wrong-bit 3)
    "$peer" "${peer_args[@]}" <"$work/peer.in" >"$work/peer.out" 2>&1 &
    peer_pid=$!
    exec 3>"$work/peer.in"
    for ((i = 0; i < 50; i++)); do
      slave=$(head -n 1 "$work/peer.out")
      [ -z "$slave" ] || break
      sleep 0.1
    done
    [ -c "${slave:-}" ] || fail "the peer gave no pseudo-terminal: $(cat "$work/peer.out")"
    # /dev/ttySn is port 16 + n of the serial types.
    port=$((16 + ${tty#/dev/ttyS}))
    sed -e "s/^type=.*/type=1/" -e "s/^port=.*/port=$port/" "$demo" >"$work/settings.txt"
    settings="$work/settings.txt"
  fi

  # A runtime directory of our own: the accessibility bus puts its socket there, apart from
  # parallel runs and from the user's session. Nothing of the caller's desktop leaks in.
  mkdir -m 700 "$work/run"
  status=0
  setsid env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u AT_SPI_BUS_ADDRESS -u XAUTHORITY \
    XDG_RUNTIME_DIR="$work/run" \
    timeout -k 5 45 xvfb-run -a -s "-screen 0 1024x768x24" \
    dbus-run-session -- "$0" --inside "$exe" "$work" "$settings" "$tty" "${slave:-}" "$noisy" &
  group=$!
  wait "$group" || status=$?
  [ "$status" -ne 124 ] || fail "timed out"
  if [ -n "$peer" ] && [ "$status" -eq 0 ]; then
    exec 3>&-
    wait "$peer_pid" || true
    peer_pid=
    counts=$(tail -n 1 "$work/peer.out")
    echo "peer: $counts"
    read -r _ resets _ slots _ wrong <<<"$counts"
    [ "${resets:-0}" -gt 0 ] && [ "${slots:-0}" -gt 0 ] ||
      fail "the readings did not go through the passive adapter ($counts)"
    [ "${wrong:-1}" -eq 0 ] || fail "characters at a rate the line does not use ($counts)"
  fi
  exit "$status"
fi

exe=$2
work=$3
demo=$4
tty=$5
slave=$6
noisy=$7
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# The copy's settings file lands next to it.
mkdir "$work/app"
cp "$exe" "$work/app/QX517"
cp "$demo" "$work/app/qx517ini.txt"

on_failure() {
  echo "--- program output" >&2
  cat "$work/out.txt" >&2 2>/dev/null || true
}

# Qt only watches for the accessibility bus, it does not start it: start it first.
timeout 15 dbus-send --session --print-reply=literal --reply-timeout=10000 \
  --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null ||
  fail "the accessibility bus did not start"

# The sanitizer build reports leaks inside the X libraries at exit. The C locale pins the
# decimal point.
run=("$work/app/QX517")
if [ -n "$tty" ]; then
  # shellcheck disable=SC2016  # expanded by the inner shell
  run=(unshare --mount sh -c 'mount --bind "$1" "$2" && exec "$3"' sh "$slave" "$tty" "${run[@]}")
fi
ASAN_OPTIONS=detect_leaks=0 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8 \
  "${run[@]}" >"$work/out.txt" 2>&1 &
pid=$!

win=$(timeout 20 xdotool search --sync --onlyvisible --name '^QX51724 Aug 06$' 2>/dev/null |
  head -n 1) || true
[ -n "$win" ] || { on_failure; fail "the main window did not appear"; }

# Read Tture0 is at 16,16 (75 x 25), Read Tture1 at 112,16, Quit at 192,16 (89 x 25). The
# passive peer's chips hold 21.5 and 23.0625 degrees.
if [ -z "$tty" ]; then
  labels=("laTture0 50 ^-?[0-9]+\.[0-9]{2}$")
elif [ "$noisy" = noisy ]; then
  labels=("laTture0 50 ^21\.50$" "laTture1 150 ^-999\.00$")
else
  labels=("laTture0 50 ^21\.50$" "laTture1 150 ^23\.06$")
fi
for entry in "${labels[@]}"; do
  read -r label x expect <<<"$entry"
  if [ "$expect" = '^-999\.00$' ]; then
    # The failed reading's message box: its text read from outside, then closed with Enter.
    "$py" "$here/atspi_label.py" --app QX517 --label "$label" --expect "$expect" --timeout 25 \
      --dialog "Problem encountered reading DS1820. RZN Error: 9 , Dallas error: -17" \
      -- xdotool mousemove --window "$win" "$x" 28 click 1 ||
      { on_failure; fail "$label did not show $expect after the check's message"; }
  else
    "$py" "$here/atspi_label.py" --app QX517 --label "$label" --expect "$expect" --timeout 25 \
      -- xdotool mousemove --window "$win" "$x" 28 click 1 ||
      { on_failure; fail "$label did not show $expect"; }
  fi
done

xdotool mousemove --window "$win" 236 28 click 1
for ((i = 0; i < 100; i++)); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && { on_failure; fail "the program did not end after Quit"; }
wait "$pid" && code=0 || code=$?
pid=
[ "$code" -eq 0 ] || { on_failure; fail "exit status $code after Quit"; }
echo "PASS"
