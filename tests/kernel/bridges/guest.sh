#!/bin/sh
# The kernel test's USB-serial bridges (run by ../guest.sh inside the guest, beside its other
# sections): emulated FT232R, CH340, CP2102 and CDC-ACM bridges (qx517-bridge) on vhci ports
# 4-7, bound by the kernel's own ftdi_sio, ch341, cp210x and cdc_acm, a passive bus behind each
# and then, re-plugged, a DS2480B. The four run side by side, each its checks one after another.
# Every result line is "[section] ok: ..." or "[section] FAIL: ...".
# Usage: guest.sh BRIDGES_DIR SCAN MODULES_DIR
set -u
dir=$1
scan=$2
mods=$3
T=${TMPDIR:-/tmp}
bridge=$dir/qx517-bridge
checks=$dir/kernel_bridge_checks
VHCI=/sys/devices/platform/vhci_hcd.0
# A process that outlives this after a failure of its adapter counts as hung.
HANG=10

line() { echo "[$1] $2: $3"; }
ok() { line "$1" ok "$2"; }
fail() { line "$1" FAIL "$2"; }
now() { cut -d' ' -f1 /proc/uptime; }
since() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
# Whether seconds a <= limit.
within() { awk -v s="$1" -v l="$2" 'BEGIN { exit !(s <= l) }'; }
# Whether a process has not exited yet (kill -0 also finds one that has, until it is waited for).
alive() {
  st=$(sed -n 's/^State:\t\(.\).*/\1/p' "/proc/$1/status" 2>/dev/null)
  [ -n "$st" ] && [ "$st" != Z ] && [ "$st" != X ]
}
# Where a process's threads wait, and in what state.
where() {
  printf '%s: ' "$(sed -n 's/^State:\t//p' /proc/$1/status 2>/dev/null)"
  for t in /proc/$1/task/*; do
    printf '%s in %s (%s); ' "${t##*/}" "$(cat $t/wchan 2>/dev/null)" \
      "$(head -n 4 $t/stack 2>/dev/null | sed 's/^\[<[0-9a-f]*>\] //; s/+.*//' | tr '\n' ' ')"
  done
}

# The peers behind the bridges live on pseudo-terminals.
if [ ! -e /dev/pts/ptmx ]; then
  mkdir -p /dev/pts && mount -t devpts -o ptmxmode=0666 devpts /dev/pts || fail bridges "mounting devpts"
fi
for m in usbserial ftdi_sio ch341 cp210x cdc-acm; do
  insmod "$mods/$m.ko" || { fail bridges "insmod $m"; exit 0; }
done

# The tty that the device on vhci port P brought, once its node is there: sets TTY, PORTNUM.
find_tty() {  # vhci-port
  TTY= PORTNUM= i=0
  while [ $i -lt 100 ]; do
    for t in $(find $VHCI/ -path "*-$(($1 + 1)):1.[01]/*" \( -name 'ttyUSB[0-9]*' -o -name 'ttyACM[0-9]*' \) \
        -prune 2>/dev/null); do
      TTY=${t##*/}
    done
    if [ -n "$TTY" ] && [ -c "/dev/$TTY" ]; then
      case $TTY in ttyUSB*) PORTNUM=${TTY#ttyUSB} ;; *) PORTNUM=$((32 + ${TTY#ttyACM})) ;; esac
      return 0
    fi
    i=$((i + 1))
    sleep 0.1
  done
  return 1
}

# Starts the emulator: sets EMU (its pid), TTY and PORTNUM.
plug() {  # chip bus vhci-port log
  echo run >"$T/ctl-$1"
  timeout 300 "$bridge" --chip "$1" --bus "$2" --vhci-port "$3" --control "$T/ctl-$1" >"$4" 2>&1 &
  EMU=$!
  find_tty "$3"
}

# A serial exchange has 200 ms: when the bridge saw one take longer in the guest (its line or
# the host's reads, not the adapter), a failed try is tried once more, and said so.
slow() { grep -c ' slow: ' "$EMULOG"; }
again() {  # section slow-before what-failed
  [ "$(slow)" -gt "$2" ] || return 1
  line "$1" note "$NAME: tried again, the guest was slow: $(grep ' slow: ' "$EMULOG" | tail -n 2 | tr '\n' ';') the first try: $3"
}

# Runs the checks program and tags its verdicts.
checks() {  # section name args...
  s=$1
  shift
  n=$(slow)
  out=$(timeout 60 "$checks" "$@" 2>&1)
  rc=$?
  if [ $rc -ne 0 ] && again "$s" "$n" "$(echo "$out" | grep '^FAIL: ' | tr '\n' ';')"; then
    out=$(timeout 60 "$checks" "$@" 2>&1)
    rc=$?
  fi
  echo "$out" | sed -n "s#^\(ok\|FAIL\): #[$s] \1: $NAME: #p"
  [ $rc -eq 0 ] || echo "$out" | grep -q "^FAIL: " || fail "$s" "$NAME: $checks $* exited $rc: $out"
}

scan_check() {  # section type
  n=$(slow)
  out=$(timeout 30 "$scan" "$2" "$PORTNUM" 2>&1)
  rc=$?
  if [ $rc -ne 0 ] && again "$1" "$n" "$(echo "$out" | tr '\n' ';')"; then
    out=$(timeout 30 "$scan" "$2" "$PORTNUM" 2>&1)
    rc=$?
  fi
  if [ $rc -eq 0 ] && echo "$out" | grep -qx "8F0008019D4A2110  DS1820  readable  external" &&
     echo "$out" | grep -qx "6D00000B7C33E528  DS18B20  readable  external  12 bits" &&
     [ "$(echo "$out" | wc -l)" -eq 2 ]; then
    ok "$1" "$NAME: qx517-scan $2 $PORTNUM lists both chips"
  else
    fail "$1" "$NAME: qx517-scan $2 $PORTNUM exited $rc: $(echo "$out" | tr '\n' ';') bridge: $(grep slow "$EMULOG" | tail -n 3 | tr '\n' ';')"
  fi
}

# A reading whose adapter fails while it waits for its conversion (how: "stall" or "unplug"),
# with the time from the failure to the reading's end and to the process's exit.
midway() {  # section type how vhci-port
  rm -f "$T/mid-$CHIP"
  "$checks" fail "$2" "$PORTNUM" converting >"$T/mid-$CHIP" 2>&1 &
  pid=$!
  i=0
  until grep -q '^converting' "$T/mid-$CHIP" || [ $i -gt 200 ]; do i=$((i + 1)); sleep 0.05; done
  t0=$(now)
  if [ "$3" = stall ]; then echo stall >"$T/ctl-$CHIP"; else echo "$4" >$VHCI/detach; fi
  hung=
  while alive $pid && within "$(since "$t0" "$(now)")" $HANG; do sleep 0.05; done
  if alive $pid; then
    hung="still running $HANG s after it ($(where $pid))"
    kill -9 $pid
  fi
  wait $pid
  rc=$?
  t2=$(now)
  [ "$3" = stall ] && echo run >"$T/ctl-$CHIP"
  t1=$(sed -n 's/^failed at \([0-9.]*\):.*/\1/p' "$T/mid-$CHIP")
  said=$(sed -n 's/^failed at [0-9.]*: \(ok\|FAIL\): //p' "$T/mid-$CHIP")
  what="type $2, $3 while the reading waited for its conversion"
  if [ -n "$hung" ]; then
    fail "$1" "$NAME: $what: $hung"
  elif [ $rc -ne 0 ] || [ -z "$t1" ]; then
    fail "$1" "$NAME: $what: exit $rc: $(tr '\n' ';' <"$T/mid-$CHIP")"
  elif within "$(since "$t1" "$t2")" 3; then
    ok "$1" "$NAME: $what: ended $(since "$t0" "$t1") s after it, the process out $(since "$t1" "$t2") s later; $said"
  else
    fail "$1" "$NAME: $what: ended $(since "$t0" "$t1") s after it, but the process took $(since "$t1" "$t2") s more: $(tr '\n' ';' <"$T/mid-$CHIP") bridge: $(tail -n 4 "$EMULOG" | tr '\n' ';')"
  fi
}

# A session begun on an adapter that has stopped taking data.
stalled_start() {  # section type
  echo stall >"$T/ctl-$CHIP"
  t0=$(now)
  "$checks" fail "$2" "$PORTNUM" >"$T/start-$CHIP" 2>&1 &
  pid=$!
  while alive $pid && within "$(since "$t0" "$(now)")" $HANG; do sleep 0.05; done
  hung=
  if alive $pid; then
    hung="$(where $pid)"
    kill -9 $pid
  fi
  wait $pid
  rc=$?
  t2=$(now)
  echo run >"$T/ctl-$CHIP"
  t1=$(sed -n 's/^failed at \([0-9.]*\):.*/\1/p' "$T/start-$CHIP")
  said=$(sed -n 's/^failed at [0-9.]*: \(ok\|FAIL\): //p' "$T/start-$CHIP")
  what="type $2, a session on an adapter that takes no data"
  if [ -n "$hung" ]; then
    fail "$1" "$NAME: $what: still running after $HANG s ($hung)"
  elif [ $rc -ne 0 ] || [ -z "$t1" ]; then
    fail "$1" "$NAME: $what: exit $rc: $(tr '\n' ';' <"$T/start-$CHIP")"
  elif within "$(since "$t1" "$t2")" 3; then
    ok "$1" "$NAME: $what: failed after $(since "$t0" "$t1") s, the process out $(since "$t1" "$t2") s later; $said"
  else
    fail "$1" "$NAME: $what: failed after $(since "$t0" "$t1") s, but the process took $(since "$t1" "$t2") s more: $(tr '\n' ';' <"$T/start-$CHIP") bridge: $(tail -n 4 "$EMULOG" | tr '\n' ';')"
  fi
}

# While a session holds the port: a second opener is turned away; on the FTDI the driver's
# latency timer is 1 ms, and back at 16 ms once the session has ended.
held() {  # type
  rm -f "$T/go-$CHIP"
  "$checks" hold "$1" "$PORTNUM" "$T/go-$CHIP" >"$T/hold-$CHIP" 2>&1 &
  pid=$!
  i=0
  until grep -q '^held$' "$T/hold-$CHIP" || [ $i -gt 200 ]; do i=$((i + 1)); sleep 0.05; done
  out=$(timeout 30 "$scan" "$1" "$PORTNUM" 2>&1)
  rc=$?
  [ $rc -eq 1 ] && echo "$out" | grep -q "result 0 " &&
    ok bridgesexcl "$NAME: type $1: a second program is turned away while a session holds /dev/$TTY: $(echo "$out" | head -n 1)" ||
    fail bridgesexcl "$NAME: type $1: a second qx517-scan while a session holds /dev/$TTY exited $rc: $(echo "$out" | tr '\n' ';')"
  timer=/sys/bus/usb-serial/devices/$TTY/latency_timer
  if [ -e "$timer" ]; then
    during=$(cat "$timer")
    device=$(sed -n 's/.*latency timer \([0-9]*\) ms$/\1/p' "$EMULOG" | tail -n 1)
  fi
  touch "$T/go-$CHIP"
  wait $pid
  if [ -e "$timer" ]; then
    after=$(cat "$timer")
    device_after=$(sed -n 's/.*latency timer \([0-9]*\) ms$/\1/p' "$EMULOG" | tail -n 1)
    [ "$during $device $after $device_after" = "1 1 16 16" ] &&
      ok bridgeslatency "$NAME: type $1: the latency timer is 1 ms while the session holds /dev/$TTY, 16 ms after (the driver's latency_timer and the chip's)" ||
      fail bridgeslatency "$NAME: type $1: latency timer while held: driver $during, chip ${device:-?}; after: driver $after, chip ${device_after:-?} (expected 1, 1, 16, 16)"
  fi
}

# The passive bus first: its scan is hundreds of exchanges of 200 ms each at most, best done
# before the other sections' busy loops.
run() {  # chip vhci-port
  NAME=$1 CHIP=$1
  EMULOG=$T/bridge-$1-passive.log
  if ! plug "$1" passive "$2" "$EMULOG"; then
    fail bridges "$NAME: no tty from vhci port $2: $(tr '\n' ';' <"$EMULOG") $(dmesg | tail -n 8 | tr '\n' ';')"
    return
  fi
  NAME="$(sed -n 's/.*(\([^,]*\),.*/\1/p' "$EMULOG" | head -n 1) /dev/$TTY"
  # A USB-serial port's driver is its own; an ACM tty's is its interface's.
  t=$(find $VHCI/ -path "*-$(($2 + 1)):1.[01]/*" -name "$TTY" -prune | head -n 1)
  [ -e "$t/driver" ] || t=$t/../..
  driver=$(basename "$(readlink -f "$t/driver")")
  [ -d "/sys/class/tty/$TTY" ] && ok bridges "$NAME: bound by the kernel's driver${driver:+ ($driver)} at $(now) s" ||
    fail bridges "$NAME: no /sys/class/tty/$TTY"
  scan_check bridgesread 1
  checks bridgesread read 1 "$PORTNUM"
  midway bridgesstall 1 stall
  stalled_start bridgesstallstart 1
  midway bridgesunplug 1 unplug "$2"
  wait $EMU
  note="$(tail -n 1 "$EMULOG")"
  case $note in detached*) ok bridgesunplug "$NAME: the passive bridge $note" ;;
    *) fail bridgesunplug "$NAME: the emulator did not end with the unplug: $(tr '\n' ';' <"$EMULOG")" ;; esac

  EMULOG=$T/bridge-$1-ds2480b.log
  if ! plug "$1" ds2480b "$2" "$EMULOG"; then
    fail bridgesunplug "$NAME: not back after a re-plug on vhci port $2: $(tr '\n' ';' <"$EMULOG")"
    return
  fi
  NAME="${NAME% *} /dev/$TTY"
  ok bridgesunplug "$NAME: re-plugged (a DS2480B now) at $(now) s"
  scan_check bridgesread 5
  checks bridgesread read 5 "$PORTNUM"
  held 5
  midway bridgesstall 5 stall
  stalled_start bridgesstallstart 5
  echo "$2" >$VHCI/detach
  wait $EMU
  note "$NAME" "the DS2480B bridge $(tail -n 1 "$EMULOG")"
}
note() { echo "[bridges] $1: $2"; }

echo "[bridges] at $(now) s"
pids=
port=4
for chip in ftdi ch340 cp2102 acm; do
  run $chip $port &
  pids="$pids $!"
  port=$((port + 1))
  sleep 0.5  # not four program starts at once
done
wait $pids
echo "[bridges] done at $(now) s"
