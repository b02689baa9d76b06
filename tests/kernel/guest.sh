#!/bin/sh
# Runs inside the kernel test's guest (see kernel_test.sh), as root, chrooted into the host's root
# file system, with the guest's /proc, /sys, /dev and a fresh tmpfs at $TMPDIR (/tmp unless the
# build tree lies there), where the modules are too.
# Every result line is "[section] ok: ..." or "[section] FAIL: ..."; kernel_result.sh reads them.
# Usage: guest.sh CHECKS SCAN STRESS_COUNT [DS2490 [BRIDGES]]
set -u
checks=$1
scan=$2
stress_count=$3
ds2490=${4:-}
bridges=${5:-}
T=${TMPDIR:-/tmp}
MODS=$T/qx517-modules
DEV=/sys/bus/w1/devices
DS1820=10-0008019d4a21
DS18B20=28-00000b7c33e5
section=setup

ok() { echo "[$section] ok: $*"; }
fail() { echo "[$section] FAIL: $*"; }
note() { echo "[$section] $*"; }
uptime_s() { cut -d' ' -f1 /proc/uptime; }
masters() { for m in "$DEV"/w1_bus_master*; do [ -e "$m" ] && echo "${m##*w1_bus_master}"; done; }

# Runs a command in the background and waits at most SECONDS of wall-clock time for it; 124 when
# it did not end, its output in $T/bounded.out. One blocked on a kernel mutex sleeps
# uninterruptibly, so no signal ends it (nor timeout(1), which then waits for it for good): it
# is left behind.
seconds() { read -r up _ </proc/uptime; echo "${up%.*}"; }
bounded() {  # seconds command...
  limit=$(($(seconds) + $1))
  shift
  rm -f $T/bounded.rc
  ("$@" >$T/bounded.out 2>&1; echo $? >$T/bounded.rc) &
  while [ ! -e $T/bounded.rc ] && [ "$(seconds)" -lt $limit ]; do sleep 0.05; done
  [ -e $T/bounded.rc ] || return 124
  wait $!
  return "$(cat $T/bounded.rc)"
}
# The processes that sleep uninterruptibly, and where.
blocked() {
  for s in $(grep -l '^State:.D' /proc/[0-9]*/status 2>/dev/null); do
    echo "${s%/status}: $(cat "${s%/status}/comm") in $(cat "${s%/status}/wchan");"
  done
}

# Runs a guest_checks mode bounded in time and tags its lines with the section; a run that
# ends badly without saying why (a crash, the bound) is a failure too.
run_checks() {  # command...
  timeout 90 "$@" >$T/checks.out 2>&1
  rc=$?
  sed "s/^/[$section] /" $T/checks.out
  [ $rc -eq 0 ] || grep -q "^FAIL: " $T/checks.out || fail "$* exited $rc"
}

load() {  # wire parameters
  insmod "$MODS/wire.ko" "$@" || return 1
  # Loaded before the bus masters, so their chips bind to it as they are found.
  insmod "$MODS/w1_therm.ko" || return 1
  insmod "$MODS/qx517_w1sim.ko" || return 1
  # The kernel's first search runs as the masters are added; wait for both chips to be bound.
  i=0
  while [ ! -e "$DEV/$DS1820/temperature" ] || [ ! -e "$DEV/$DS18B20/temperature" ]; do
    i=$((i + 1))
    [ $i -gt 100 ] && return 1
    sleep 0.1
  done
  # A holds the DS1820; the module adds B (empty) and C (bad contacts) after it, in that order.
  A= B= C=
  for m in $(ls -d "$DEV"/w1_bus_master* | sort -V); do
    n=${m##*w1_bus_master}
    if grep -q "$DS1820" "$m/w1_master_slaves"; then A=$n; elif [ -z "$B" ]; then B=$n; else C=$n; fi
  done
  [ -n "$A" ] && [ -n "$B" ] && [ -n "$C" ]
}

unload() {
  rmmod qx517_w1sim && rmmod w1_therm && rmmod wire
}

# Background loops run until $T/stop exists, so that stopping them waits for their last
# command instead of leaving it running against the modules about to be unloaded.
therm_loop() {  # chip log
  while [ ! -e $T/stop ]; do
    cat "$DEV/$1/temperature" >>"$2" 2>&1 || echo "error $?" >>"$2"
  done
}

scan_loop() {  # log [master]
  while [ ! -e $T/stop ]; do
    timeout 30 "$scan" 6 "${2:-$A}" >>"$1" 2>&1 || echo "scan exit $?" >>"$1"
  done
}

# Checks a w1_therm log: every read gave the expected millidegrees.
check_therm_log() {  # log chip expected
  total=$(wc -l <"$1")
  good=$(grep -c "^$3\$" "$1")
  if [ "$total" -gt 0 ] && [ "$good" -eq "$total" ]; then
    ok "w1_therm read $2 $total times, always $3"
  else
    fail "w1_therm read $2 $total times, $good of them $3; others: $(grep -v "^$3\$" "$1" | sort | uniq -c | tr '\n' ' ')"
  fi
}

stop() {  # pids
  touch $T/stop
  wait "$@"
  rm $T/stop
}

echo "[setup] guest up after $(uptime_s) s"
# Until the reloads below the kernel searches once, as the masters come up, and then leaves the
# bus to the checks: these are about what the backend does, the later ones about the races.
if ! load search_count=1; then
  fail "the simulated masters did not come up: $(ls $DEV 2>&1 | tr '\n' ' ')"
  exit 1
fi
ok "masters A=$A (two chips), B=$B (empty) and C=$C (bad contacts) after $(uptime_s) s"

# The USB-serial bridges (bridges/guest.sh) run beside the sections below, on vhci ports of
# their own; their lines come at the end.
if [ -n "$bridges" ]; then
  sh "$(dirname "$0")/bridges/guest.sh" "$bridges" "$scan" "$MODS" >$T/bridges.out 2>&1 &
  bridges_pid=$!
  trap 'wait $bridges_pid; cat $T/bridges.out' EXIT
fi

section=scan
out=$(timeout 30 "$scan" 6 "$A" 2>&1); rc=$?
if [ $rc -eq 0 ] && echo "$out" | grep -qx "8F0008019D4A2110  DS1820  readable  external" &&
   echo "$out" | grep -qx "6D00000B7C33E528  DS18B20  readable  external  12 bits" && [ "$(echo "$out" | wc -l)" -eq 2 ]; then
  ok "qx517-scan 6 $A lists both chips"
else
  fail "qx517-scan 6 $A exited $rc: $out"
fi
out=$(timeout 30 "$scan" 6 "$B" 2>&1); rc=$?
[ $rc -eq 0 ] && [ "$out" = "no chips found" ] && ok "qx517-scan 6 $B: $out" ||
  fail "qx517-scan 6 $B exited $rc: $out"
out=$(timeout 30 "$scan" 6 9 2>&1); rc=$?
[ $rc -eq 1 ] && echo "$out" | grep -q "result -2 " && ok "qx517-scan 6 9 exits 1: $out" ||
  fail "qx517-scan 6 9 exited $rc: $out"

section=readings
# With what each reading touched on the quiet bus: on a touch-only master every slot is one bus
# operation, the figure set beside the DS2490's USB transfers below.
run_checks "$checks" readings "$A" slots
touch_cost=$(sed -n 's/^ok: reading \(DS18B\{0,1\}20\) .*, \([0-9]* slots, [0-9]* resets\)$/\1 \2/p' \
  $T/checks.out | paste -sd ';' | sed 's/;/; /g')
run_checks "$checks" empty "$B"
# The stress's calls on a quiet bus: its counts below come from the interference alone.
run_checks "$checks" stress "$A" DS1820 50 20

section=capture
run_checks "$checks" capture "$A" "$B"

section=unprivileged
# The same as an ordinary user: no capabilities, so no multicast group either.
nobody="chroot --userspec=65534:65534 /"
out=$(timeout 30 $nobody "$scan" 6 "$A" 2>&1); rc=$?
[ $rc -eq 0 ] && [ "$(echo "$out" | grep -c readable)" -eq 2 ] &&
  ok "qx517-scan 6 $A as uid 65534 lists both chips" ||
  fail "qx517-scan 6 $A as uid 65534 exited $rc: $out"
run_checks $nobody "$checks" readings "$A"
run_checks $nobody "$checks" empty "$B"

section=serial
# The guest's third serial port, with nothing behind it: the serial library's request for low
# latency on a real kernel's serial driver, as root and as an ordinary user, who needs no
# privilege for it.
run_checks "$checks" lowlatency /dev/ttyS2
chmod 666 /dev/ttyS2
run_checks $nobody "$checks" lowlatency /dev/ttyS2

section=chips
# The simulated chips as the kernel's own thermometer driver sees them: scratchpads and their
# CRCs, the power supply, and Write Scratchpad, Copy and Recall through its files.
expect() {  # what got expected
  if [ "$2" = "$3" ]; then ok "$1: $2"; else fail "$1: got '$2', expected '$3'"; fi
}
d=$DEV/$DS18B20
for c in "$DEV/$DS1820" "$d"; do echo 5 >"$c/conv_time"; done
expect "DS1820 scratchpad" "$(head -n 1 "$DEV/$DS1820/w1_slave")" "eb ff 4b f6 ff ff 04 10 b2 : crc=b2 YES"
expect "DS18B20 scratchpad" "$(head -n 1 "$d/w1_slave")" "71 01 4b 0a 7f ff 0f 10 9e : crc=9e YES"
expect "DS18B20 external power" "$(cat "$d/ext_power")" 1
echo "-5 20" >"$d/alarms"
expect "DS18B20 TL and TH written" "$(cat "$d/alarms")" "-5 20"
echo restore >"$d/eeprom_cmd"
expect "DS18B20 TL and TH recalled" "$(cat "$d/alarms")" "10 75"
echo 11 >"$d/resolution"
expect "DS18B20 resolution and reading at 11 bits" "$(cat "$d/resolution") $(cat "$d/temperature")" "11 23000"
echo save >"$d/eeprom_cmd"
echo 9 >"$d/resolution"
echo restore >"$d/eeprom_cmd"
expect "DS18B20 resolution copied and recalled" "$(cat "$d/resolution")" 11

section=reload
# The wire parameters are read-only at run time: reload the stack with a search every second.
if unload && load timeout=1 && [ "$(cat "$DEV/w1_bus_master$A/w1_master_timeout")" = 1 ]; then
  ok "reloaded wire with timeout=1 (masters $A and $B) at $(uptime_s) s"
else
  fail "reloading wire with timeout=1"
  exit 1
fi

section=w1therm
: >$T/therm10.log
therm_loop "$DS1820" $T/therm10.log &
therm=$!
run_checks "$checks" readings "$A"
# Many more with the same calls and a short wait, the conversion shortened as in the stress below.
echo 5 >"$DEV/$DS1820/conv_time"
run_checks "$checks" stress "$A" DS1820 60 20
stop $therm
check_therm_log $T/therm10.log "the DS1820" -10500

section=reload
if unload && load timeout=0 timeout_us=3000 &&
   [ "$(cat "$DEV/w1_bus_master$A/w1_master_timeout_us")" = 3000 ]; then
  ok "reloaded wire with timeout=0 timeout_us=3000 (masters $A and $B) at $(uptime_s) s"
else
  fail "reloading wire with timeout=0 timeout_us=3000"
  exit 1
fi

section=stress
# The kernel searches every 3 ms; w1_therm reads the other chip and qx517-scan searches too.
: >$T/therm28.log
: >$T/scan.log
# w1_therm holds the bus for the whole conversion time (750 ms); the simulated chip converts at
# once, so a short one lets w1_therm in between our requests far more often.
if echo 5 >"$DEV/$DS18B20/conv_time"; then
  note "w1_therm's conversion time for the DS18B20 set to $(cat "$DEV/$DS18B20/conv_time") ms"
fi
therm_loop "$DS18B20" $T/therm28.log &
therm=$!
scan_loop $T/scan.log &
scanner=$!
run_checks "$checks" stress "$A" DS1820 "$stress_count" 20
stop $therm $scanner
check_therm_log $T/therm28.log "the DS18B20" 23062
# The kernel runs each whole-bus search under its bus lock: every scan must list both chips.
scans=$(grep -c "^8F0008019D4A2110  DS1820  readable  external$" $T/scan.log)
if [ "$scans" -gt 0 ] && [ "$(grep -Ec "^6D00000B7C33E528  DS18B20  readable  external(  12 bits)?$" $T/scan.log)" -eq "$scans" ] &&
   [ "$(wc -l <$T/scan.log)" -eq $((2 * scans)) ]; then
  ok "the background qx517-scan listed both chips all $scans times"
else
  fail "the background qx517-scan: $scans lists of the DS1820 and else: $(grep -v readable $T/scan.log | sort | uniq -c | head -5 | tr '\n' ' ')"
fi

section=flaky
# Chips on bad contacts, with the kernel searching every 3 ms: a reading is right or it fails,
# never a wrong value (a chip that let go reads FF, one back from a power loss 85.00).
run_checks "$checks" flaky "$C" flaky 40 20
run_checks "$checks" flaky "$C" powerloss 40 20

section=gone
# A master removed while a session holds it.
rm -f "$T/go"
timeout 60 "$checks" gone "$A" "$T/go" >"$T/gone.out" 2>&1 &
gone=$!
i=0
until grep -q '^ready$' "$T/gone.out" || [ $i -gt 100 ]; do i=$((i + 1)); sleep 0.1; done
rmmod qx517_w1sim || fail "unloading the bus masters under a session"
touch "$T/go"
wait $gone
rc=$?
grep -v '^ready$' "$T/gone.out" | sed "s/^/[$section] /"
[ $rc -eq 0 ] || grep -q "^FAIL: " "$T/gone.out" || fail "the session on a removed master exited $rc"

section=ds2490
# The stress on the DS2490 below: readings, and the wait each makes for its conversion.
ds2490_stress_count=12
ds2490_stress_wait=20
# The kernel's own ds2490 driver on emulated DS2490 adapters over USB/IP: one with the chips,
# one with an empty bus, one with a shorted bus, each its own bus master. wire searches once as
# each comes up, so the figures below are the readings' own.
VHCI=/sys/devices/platform/vhci_hcd.0
# Starts an emulator on a vhci port and waits for the bus master it brings: sets NEW.
attach() {  # bus port
  before=" $(masters | tr '\n' ' ') "
  timeout 300 "$ds2490" --bus "$1" --vhci-port "$2" --figures "$T/ds2490-$1.fig" \
    >"$T/ds2490-$1.log" 2>&1 &
  eval "emu_$1=\$!"
  NEW= i=0
  while [ -z "$NEW" ] && [ $i -lt 150 ]; do
    for n in $(masters); do case "$before" in *" $n "*) ;; *) NEW=$n ;; esac; done
    i=$((i + 1))
    sleep 0.1
  done
  [ -n "$NEW" ]
}
chips=$([ -n "$ds2490" ] && "$ds2490" --chips)
if [ -z "$chips" ]; then
  fail "no DS2490 emulator given to the guest"
elif ! { rmmod w1_therm && rmmod wire && insmod "$MODS/wire.ko" search_count=1 &&
         insmod "$MODS/w1_therm.ko" && insmod "$MODS/ds2490.ko" && search_once=1; }; then
  fail "loading wire, w1_therm and ds2490"
elif ! attach chips 0; then
  fail "no bus master for the emulated DS2490 with chips: $(cat $T/ds2490-chips.log; dmesg | tail -n 15)"
else
  U=$NEW
  # Its first search binds the chips to w1_therm.
  i=0
  for c in $(echo "$chips" | cut -d' ' -f1); do
    while [ ! -e "$DEV/$c/temperature" ] && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.1; done
  done
  attach empty 1 && UE=$NEW || fail "no bus master for the emulated DS2490 with an empty bus"
  attach shorted 2 && US=$NEW || fail "no bus master for the emulated DS2490 with a shorted bus"
  bound=$(ls -d /sys/bus/usb/drivers/DS9490R/*:1.0 2>/dev/null | wc -l)
  found=$(dmesg | grep -c "idVendor=04fa, idProduct=2490")
  [ "$bound" -eq 3 ] && [ "$found" -eq 3 ] &&
    ok "the kernel's ds2490 driver bound 3 emulated DS2490s (dmesg: $found found), masters $U (chips), ${UE:-?} (empty), ${US:-?} (shorted), at $(uptime_s) s" ||
    fail "the ds2490 driver bound $bound interfaces; dmesg found $found DS2490s"
  slaves=$(cat "$DEV/w1_bus_master$U/w1_master_slaves" | sort | tr '\n' ' ')
  expected=$(echo "$chips" | cut -d' ' -f1 | sort | tr '\n' ' ')
  [ "$slaves" = "$expected" ] && ok "the kernel's search on master $U found $slaves" ||
    fail "the kernel's search on master $U found '$slaves', expected '$expected'"
  for m in ${UE:-} ${US:-}; do
    n=$(cat "$DEV/w1_bus_master$m/w1_master_slave_count")
    [ "$n" = 0 ] && ok "the kernel's search on master $m found no chip" ||
      fail "the kernel's search on master $m found $n chips: $(cat "$DEV/w1_bus_master$m/w1_master_slaves")"
  done
  out=$(timeout 60 "$scan" 6 "$U" 2>&1); rc=$?
  listed=0
  for id in $(echo "$chips" | cut -d' ' -f2); do echo "$out" | grep -Eq "^$id  DS18B?20  readable  external(  12 bits)?$" && listed=$((listed + 1)); done
  [ $rc -eq 0 ] && [ $listed -eq 3 ] && [ "$(echo "$out" | wc -l)" -eq 3 ] &&
    ok "qx517-scan 6 $U lists the three chips at $(uptime_s) s: $(echo "$out" | tr '\n' ';')" ||
    fail "qx517-scan 6 $U exited $rc: $out"
  for m in ${UE:-} ${US:-}; do
    out=$(timeout 60 "$scan" 6 "$m" 2>&1); rc=$?
    echo "$out" | grep -q readable && fail "qx517-scan 6 $m lists chips on a bus without any: $out" ||
      ok "qx517-scan 6 $m (no chips) exited $rc: $out"
  done

  section=ds2490readings
  run_checks "$checks" usb "$U" "$T/ds2490-chips.fig"
  note "per type-6 reading: the test module's touch-only master ${touch_cost:-(no figure)};" \
    "the DS2490 $(sed -n 's/^figures per reading on the DS2490: \([^;]*\);.*/\1/p' $T/checks.out)"
  [ -n "${UE:-}" ] && run_checks "$checks" usbfail "$UE" "$T/ds2490-empty.fig"
  [ -n "${US:-}" ] && run_checks "$checks" usbfail "$US" "$T/ds2490-shorted.fig"

  section=ds2490user
  # An ordinary user, who may not join the w1 multicast group; the figures file is root's.
  chmod 666 "$T/ds2490-chips.fig"
  out=$(timeout 60 $nobody "$scan" 6 "$U" 2>&1); rc=$?
  [ $rc -eq 0 ] && [ "$(echo "$out" | grep -c readable)" -eq 3 ] &&
    ok "qx517-scan 6 $U as uid 65534 lists the three chips" ||
    fail "qx517-scan 6 $U as uid 65534 exited $rc: $out"
  run_checks $nobody "$checks" usbread "$U" "$T/ds2490-chips.fig" 1

  section=ds2490stress
  # Readings of the DS1820 while w1_therm reads both DS18B20 (conversion shortened, as in the
  # stress above) and qx517-scan searches, all on the same DS2490.
  note "at $(uptime_s) s: $ds2490_stress_count readings, ${ds2490_stress_wait} ms conversion wait"
  therms=
  logs=
  for c in $(echo "$chips" | awk '$1 !~ /^10-/ {print $1}'); do
    echo 5 >"$DEV/$c/conv_time"
    : >"$T/therm-$c.log"
    therm_loop "$c" "$T/therm-$c.log" &
    therms="$therms $!"
  done
  : >$T/scan2490.log
  scan_loop $T/scan2490.log "$U" &
  scanner=$!
  run_checks "$checks" usbstress "$U" "$ds2490_stress_count" "$ds2490_stress_wait"
  stop $therms $scanner
  echo "$chips" | awk '$1 !~ /^10-/' | while read -r c id milli; do
    check_therm_log "$T/therm-$c.log" "$c" "$milli"
  done
  ids=$(echo "$chips" | cut -d' ' -f2)
  scans=$(grep -c "^$(echo "$ids" | head -n 1)  " $T/scan2490.log)
  all=1
  for id in $ids; do
    [ "$(grep -Ec "^$id  DS18B?20  readable  external(  12 bits)?$" $T/scan2490.log)" -eq "$scans" ] || all=0
  done
  [ "$scans" -gt 0 ] && [ $all -eq 1 ] && [ "$(wc -l <$T/scan2490.log)" -eq $((3 * scans)) ] &&
    ok "the background qx517-scan listed the three chips all $scans times" ||
    fail "the background qx517-scan: $scans lists of the DS1820 and else: $(grep -v readable $T/scan2490.log | sort | uniq -c | head -5 | tr '\n' ' ')"

  section=ds2490gone
  # An adapter unplugged under a session: vhci drops the device, the driver its master. The one
  # with the empty bus, as the next section needs the chips.
  note "at $(uptime_s) s"
  if [ -n "${UE:-}" ]; then
    rm -f "$T/go"
    timeout 60 "$checks" gone "$UE" "$T/go" >"$T/gone.out" 2>&1 &
    gone=$!
    i=0
    until grep -q '^ready$' "$T/gone.out" || [ $i -gt 100 ]; do i=$((i + 1)); sleep 0.1; done
    echo 1 >"$VHCI/detach" || fail "detaching vhci port 1"
    i=0
    while [ -e "$DEV/w1_bus_master$UE" ] && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.1; done
    touch "$T/go"
    wait $gone
    rc=$?
    grep -v '^ready$' "$T/gone.out" | sed "s/^/[$section] /"
    [ $rc -eq 0 ] || grep -q "^FAIL: " "$T/gone.out" || fail "the session on an unplugged DS2490 exited $rc"
  fi

  section=ds2490unplug
  # The adapter with the chips unplugged while a reading waits for its conversion.
  note "at $(uptime_s) s"
  timeout 60 "$checks" usbunplug "$U" "$T/ds2490-chips.fig" >"$T/unplug.out" 2>&1 &
  unplug=$!
  i=0
  until grep -q '^converting$' "$T/unplug.out" || [ $i -gt 200 ]; do i=$((i + 1)); sleep 0.05; done
  echo 0 >"$VHCI/detach" || fail "detaching vhci port 0"
  wait $unplug
  rc=$?
  grep -v '^converting$' "$T/unplug.out" | sed "s/^/[$section] /"
  [ $rc -eq 0 ] || grep -q "^FAIL: " "$T/unplug.out" || fail "the reading on an unplugged DS2490 exited $rc"
  echo 2 >"$VHCI/detach"
  for b in chips empty shorted; do
    eval "pid=\${emu_$b:-}"
    [ -n "$pid" ] && wait "$pid"
    note "emulator ($b bus): $(tail -n 1 "$T/ds2490-$b.log")"
  done
  rmmod ds2490 || fail "unloading ds2490"
fi

section=ds2482
# The kernel's ds2482 driver on an emulated DS2482-100 (module/qx517_ds2482.c) behind an I2C
# adapter of its own, its bus at first the DS1820 and the DS18B20. wire searches once, as the
# master comes up: the figures below are the readings' own.
P=/sys/module/qx517_ds2482/parameters
stuck=
i2c_count() { cat $P/transfers; }
# The transfers and the I2C time (at 100 kHz) since i2c_mark.
i2c_mark() { t0=$(i2c_count) us0=$(cat $P/bus_us); }
i2c_cost() {
  echo "$(($(i2c_count) - t0)) I2C transfers, $((($(cat $P/bus_us) - us0) / 1000)) ms of I2C"
}
# w1_therm's reading of a chip and what it cost: THERM and THERM_COST.
therm_read() {  # chip
  i2c_mark
  THERM=$(cat "$DEV/$1/temperature" 2>&1)
  THERM_COST=$(i2c_cost)
}
# qx517-scan of the DS2482's master and what it cost: SCAN_OUT, SCAN_RC, SCAN_COST.
scan_i2c() {
  i2c_mark
  SCAN_OUT=$(timeout 60 "$scan" 6 "$M" 2>&1)
  SCAN_RC=$?
  SCAN_COST=$(i2c_cost)
}
# The I2C transfers of the last run_checks' reading of a chip.
reading_cost() {  # DS1820|DS18B20
  sed -n "s/^ok: reading $1 .*, \([0-9]*\) I2C transfers, \([0-9.]*\) ms of I2C.*/\1 (\2 ms at 100 kHz)/p" $T/checks.out
}
note "at $(uptime_s) s"
M=
adapter=
# The DS2490's sections leave wire searching once; without them it searches every 3 ms.
if { [ -n "${search_once:-}" ] || { rmmod w1_therm && rmmod wire && insmod "$MODS/wire.ko" search_count=1 &&
       insmod "$MODS/w1_therm.ko"; }; } && insmod "$MODS/qx517_ds2482.ko" && insmod "$MODS/ds2482.ko"; then
  adapter=$(grep -lx qx517-ds2482 /sys/bus/i2c/devices/i2c-*/name | head -n 1)
  adapter=${adapter%/name}
  before=" $(masters | tr '\n' ' ') "
  [ -n "$adapter" ] && echo ds2482 0x18 >"$adapter/new_device"
  i=0
  while [ -z "$M" ] && [ $i -lt 100 ]; do
    for n in $(masters); do case "$before" in *" $n "*) ;; *) M=$n ;; esac; done
    i=$((i + 1))
    sleep 0.1
  done
  i=0
  while { [ ! -e "$DEV/$DS1820/temperature" ] || [ ! -e "$DEV/$DS18B20/temperature" ]; } && [ $i -lt 100 ]; do
    i=$((i + 1))
    sleep 0.1
  done
else
  fail "loading wire, w1_therm, qx517_ds2482 and ds2482"
fi
if [ -z "$M" ]; then
  fail "no bus master from the ds2482 driver on ${adapter:-no adapter named qx517-ds2482}: $(dmesg | tail -n 10 | tr '\n' ' ')"
else
  master=$DEV/w1_bus_master$M
  slaves=$(sort "$master/w1_master_slaves" | tr '\n' ' ')
  [ "$slaves" = "$DS1820 $DS18B20 " ] &&
    ok "the kernel's ds2482 driver bound the DS2482 on ${adapter##*/} as master $M; its search found $slaves; $(i2c_count) I2C transfers since loading (probe and search)" ||
    fail "the ds2482 master $M: the kernel's search found '$slaves'"
  scan_i2c
  if [ $SCAN_RC -eq 0 ] && [ "$SCAN_OUT" = "8F0008019D4A2110  DS1820  readable  external
6D00000B7C33E528  DS18B20  readable  external  12 bits" ]; then
    ok "qx517-scan 6 $M lists both chips, $SCAN_COST"
  else
    fail "qx517-scan 6 $M exited $SCAN_RC: $SCAN_OUT"
  fi

  section=ds2482readings
  # w1_therm only sleeps its conversion time: shortened, the transfers stay the same.
  echo 5 >"$DEV/$DS18B20/conv_time"
  therm_read "$DS18B20"
  therm2=$THERM_COST
  [ "$THERM" = 23062 ] && ok "w1_therm reads the DS18B20: $THERM, $THERM_COST" ||
    fail "w1_therm reads the DS18B20: $THERM"
  # After w1_therm's conversion the DS18B20 holds the value it converts to, as it does from one
  # reading to the next; the DS1820 still holds its power-on one.
  run_checks "$checks" i2c "$M" DS1820 absent DS18B20
  ours2=$(reading_cost DS18B20)
  first=$(reading_cost DS1820)
  # Six more DS18B20s, made known to the kernel by one search of its own.
  echo 8 >$P/chips
  bounded 5 sh -c "echo 1 >'$master/w1_master_search'" ||
    { [ $? -eq 124 ] && stuck=1; fail "starting the kernel's search on master $M: $(cat $T/bounded.out) $(blocked)"; }
  i=0
  while [ "$(grep -c . "$master/w1_master_slaves")" != 8 ] && [ $i -lt 100 ]; do
    i=$((i + 1))
    sleep 0.1
  done
  scan_i2c
  [ $SCAN_RC -eq 0 ] && [ "$(echo "$SCAN_OUT" | grep -Ec '^[0-9A-F]{14}(10  DS1820|28  DS18B20)  readable  external(  12 bits)?$')" -eq 8 ] &&
    [ "$(echo "$SCAN_OUT" | wc -l)" -eq 8 ] &&
    ok "with 8 chips ($(grep -c . "$master/w1_master_slaves") known to the kernel) qx517-scan 6 $M lists them all, $SCAN_COST" ||
    fail "with 8 chips qx517-scan 6 $M exited $SCAN_RC: $(echo "$SCAN_OUT" | tr '\n' ';')"
  run_checks "$checks" i2c "$M" DS18B20
  ours8=$(reading_cost DS18B20)
  therm_read "$DS18B20"
  [ "$THERM" = 23062 ] && ok "w1_therm reads the DS18B20 among 8 chips: $THERM, $THERM_COST" ||
    fail "w1_therm reads the DS18B20 among 8 chips: $THERM"
  note "I2C transfers per reading of the DS18B20: type 6 ${ours2:-?} with 2 chips on the bus," \
    "${ours8:-?} with 8; w1_therm ${therm2%% *} with 2, ${THERM_COST%% *} with 8; type 6 from a" \
    "chip's power-on value (the DS1820's first reading) ${first:-?}"

  section=ds2482fault
  # The DS18B20 taken off the bus while the kernel lists it (it does not search again), then a
  # short: the DS2482 reports it (SD) and no presence pulse, which the kernel's driver passes on
  # as an empty bus.
  run_checks "$checks" i2c "$M" absent=1 off:DS18B20 absent=-1 shorted=1 short:DS18B20
  scan_i2c
  echo 0 >$P/shorted
  # What a scan shows of a short, a figure: it lists what the kernel lists.
  note "qx517-scan 6 $M on the shorted bus exited $SCAN_RC: $(echo "$SCAN_OUT" | tr '\n' ';') $SCAN_COST"
  # The kernel drops the DS18B20 and, its search off, does not find it again. One reading of it
  # and one scan must leave the master's mutex free: a netlink search that finds a chip the
  # kernel does not list attaches it, which on 6.1 unlocks and relocks dev->mutex that the
  # netlink path never took, leaving it held for good.
  bounded 5 sh -c "/bin/echo $DS18B20 >'$master/w1_master_remove'" || { [ $? -eq 124 ] && stuck=1; }
  said=$(cat $T/bounded.out)
  grep -q "$DS18B20" "$master/w1_master_slaves" && fail "the kernel did not drop the DS18B20: ${said:-}" ||
    ok "the kernel dropped the DS18B20${said:+ (the write: $said)}: $(grep -c . "$master/w1_master_slaves") chips listed"
  run_checks "$checks" i2c "$M" DS18B20
  scan_i2c
  note "qx517-scan 6 $M exited $SCAN_RC, $(echo "$SCAN_OUT" | grep -c readable) chips readable, $SCAN_COST;" \
    "the kernel lists $(grep -c . "$master/w1_master_slaves")"
  if bounded 3 sh -c "echo 1 >'$master/w1_master_search'"; then
    # The kernel's own search then runs under the mutex, and its count drops back to 0 (read
    # under the mutex too).
    n=1 i=0
    while [ "$n" != 0 ] && [ $i -lt 50 ] && bounded 3 cat "$master/w1_master_search"; do
      n=$(cat $T/bounded.out)
      i=$((i + 1))
      [ "$n" = 0 ] || sleep 0.1
    done
    if [ "$n" = 0 ]; then
      ok "echo 1 > w1_master_search returned and the kernel's search ran: master $M's mutex is free; it lists $(grep -c . "$master/w1_master_slaves") chips"
    else
      stuck=1
      fail "echo 1 > w1_master_search returned, but the kernel's search did not end: search count '$n'; blocked: $(blocked)"
    fi
  else
    rc=$?
    stuck=1
    fail "echo 1 > w1_master_search did not return within 3 s ($rc): master $M's mutex is held; blocked: $(blocked)"
  fi
  if [ -z "$stuck" ]; then
    rmmod ds2482 && rmmod qx517_ds2482 || fail "unloading ds2482 and qx517_ds2482"
  fi
fi

# Parasite-powered chips on the kernel's masters, and w1-gpio: guest_w1.sh.
[ -z "$stuck" ] && . "$(dirname "$0")/guest_w1.sh"

section=setup
note "guest memory: $(free -m | awk '/^Mem:/ {print $3 " MiB used, " $6 " MiB cache"}')"
if [ -n "$stuck" ]; then
  # Removing the master would wait for the blocked writer, and w1_therm for the master.
  note "ds2482, w1_therm and wire left loaded: a writer waits on master $M's mutex"
  exit 0
fi
if ! rmmod w1_therm || ! rmmod wire; then
  fail "unloading"
  exit 1
fi
ok "unloaded at $(uptime_s) s"
