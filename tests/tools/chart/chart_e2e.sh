#!/usr/bin/env bash
# The real qx517-chart under a virtual X server with an accessibility bus: live on the simulated
# net, and on a log with a stop and a failed reading. chart_e2e.py does the watching: the
# values read through AT-SPI, the lines found by their colours in screenshots.
# Usage: chart_e2e.sh path/to/qx517-chart path/to/demo-settings
# Exit 77 (skipped) when the tools are missing.
set -euo pipefail

exe=${1:?usage: chart_e2e.sh path/to/qx517-chart path/to/demo-settings}
demo=${2:?usage: chart_e2e.sh path/to/qx517-chart path/to/demo-settings}
here=$(cd "$(dirname "$0")" && pwd)
# Debian's own python3 carries the gi bindings; another one first on PATH may not.
py=/usr/bin/python3
skip() {
  echo "SKIP: $*"
  exit 77
}
for tool in xvfb-run xauth Xvfb xdotool dbus-run-session dbus-send import convert timeout setsid; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -f /usr/share/dbus-1/services/org.a11y.Bus.service ] || skip "at-spi2-core is not installed"
[ -x "$py" ] || skip "$py is missing"
"$py" -c 'import gi; gi.require_version("Atspi", "2.0"); from gi.repository import Atspi' \
  2>/dev/null || skip "python3-gi or gir1.2-atspi-2.0 is not installed"
[ -x "$exe" ] || { echo "FAIL: no program at $exe" >&2; exit 1; }

work=$(mktemp -d -t qx517-chart.XXXXXX)
group=
cleanup() {
  # The bus launcher and the registry daemon D-Bus starts on demand run in the group too.
  if [ -n "$group" ]; then
    kill -TERM -- "-$group" 2>/dev/null || true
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

# A runtime directory of our own for the accessibility bus's socket; nothing of the caller's
# desktop leaks in. The sanitizer build reports leaks inside the X libraries at exit.
mkdir -m 700 "$work/run"
status=0
setsid env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u AT_SPI_BUS_ADDRESS -u XAUTHORITY \
  XDG_RUNTIME_DIR="$work/run" ASAN_OPTIONS=detect_leaks=0 LC_ALL=C.UTF-8 \
  timeout -k 5 80 xvfb-run -a -s "-screen 0 1024x768x24" \
  dbus-run-session -- "$py" "$here/chart_e2e.py" "$exe" "$demo" "$work" &
group=$!
wait "$group" || status=$?
[ "$status" -ne 124 ] || { echo "FAIL: timed out" >&2; exit 1; }
exit "$status"
