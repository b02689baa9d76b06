# Sourced by guest.sh after the DS2482's sections, with wire and w1_therm loaded and no bus
# master left: parasite-powered chips through the strong pull-up of the kernel's masters (the
# emulated DS2482's SPU, the emulated DS2490's pull-up), then the kernel's w1-gpio driver on an
# emulated GPIO line (module/qx517_w1gpio.c), with the kernel's own search running.

# Waits for a new bus master: sets NEW. Then for the chips' w1_therm files.
new_master() {  # command...
  before=" $(masters | tr '\n' ' ') "
  "$@" || return 1
  NEW= i=0
  while [ -z "$NEW" ] && [ $i -lt 150 ]; do
    for n in $(masters); do case "$before" in *" $n "*) ;; *) NEW=$n ;; esac; done
    i=$((i + 1))
    sleep 0.1
  done
  [ -n "$NEW" ]
}
bound_chips() {  # name...
  i=0
  for c in "$@"; do
    while [ ! -e "$DEV/$c/temperature" ] && [ $i -lt 150 ]; do i=$((i + 1)); sleep 0.1; done
  done
  [ $i -lt 150 ]
}
# What w1_therm says of each chip: its power and its reading (- for none: it costs a
# conversion). w1_therm reads the power once, one unchecked slot after Read Power Supply, when
# it binds the chip and on each read of ext_power: a slot misread on a bit-banged line leaves it
# wrong, and then it gives a parasite chip no pull-up. Read up to three times.
therm_says() {  # expected-power expected-millidegrees name
  tries=0 p=
  while [ "$p" != "$1" ] && [ $tries -lt 3 ]; do
    p=$(cat "$DEV/$3/ext_power" 2>&1)
    tries=$((tries + 1))
  done
  [ $tries -gt 1 ] && note "w1_therm: $3's ext_power read $tries times"
  # Nor does it check that its conversion ran (a Convert T lost on the line reads 85000 then).
  t=- tries=0
  while [ "$2" != - ] && [ "$t" != "$2" ] && [ $tries -lt 3 ]; do
    t=$(cat "$DEV/$3/temperature" 2>&1)
    tries=$((tries + 1))
  done
  [ $tries -gt 1 ] && note "w1_therm: $3's temperature read $tries times"
  [ "$p $t" = "$1 $2" ] && ok "w1_therm: $3 ext_power $p, temperature $t" ||
    fail "w1_therm: $3 ext_power '$p', temperature '$t'; expected $1 $2"
}

section=parasite
note "at $(uptime_s) s"
P=/sys/module/qx517_ds2482/parameters
# The emulated DS2482's two chips powered from the data line. w1_therm holds the strong pull-up
# for its conversion time, shortened: the emulated chips need 20 ms of it.
attach_ds2482() {
  adapter=$(grep -lx qx517-ds2482 /sys/bus/i2c/devices/i2c-*/name | head -n 1)
  [ -n "$adapter" ] && echo ds2482 0x18 >"${adapter%/name}/new_device"
}
if insmod "$MODS/qx517_ds2482.ko" parasite=3 && insmod "$MODS/ds2482.ko" &&
   new_master attach_ds2482 && bound_chips "$DS1820" "$DS18B20"; then
  M=$NEW
  for c in "$DS1820" "$DS18B20"; do echo 40 >"$DEV/$c/conv_time"; done
  therm_says 0 -10500 "$DS1820"
  therm_says 0 23062 "$DS18B20"
  pullups=$(cat $P/pullups)
  run_checks "$checks" chip "$M" "$DS1820" -10.5 "$DS18B20" 23.0625
  n=$(($(cat $P/pullups) - pullups))
  [ "$n" -ge 2 ] && ok "the DS2482's strong pull-up came on $n times for the two readings" ||
    fail "the DS2482's strong pull-up came on $n times for the two readings"
  # Too short a pull-up: the chip browns out to its power-on value, and that is what the
  # reading says; w1_therm reads 85 degrees.
  # (1 would ask w1_therm to measure the conversion time instead.)
  echo 2 >"$DEV/$DS18B20/conv_time"
  run_checks "$checks" chip "$M" "$DS18B20" =-18
  note "w1_therm with a 2 ms pull-up reads the DS18B20 as $(cat "$DEV/$DS18B20/temperature")"
  echo 40 >"$DEV/$DS18B20/conv_time"
  # Without w1_therm there is no pull-up to be had: -20, as on an adapter without one.
  if rmmod w1_therm; then
    run_checks "$checks" chip "$M" "$DS18B20" =-20
    insmod "$MODS/w1_therm.ko" && bound_chips "$DS18B20" || fail "w1_therm did not bind again"
    echo 40 >"$DEV/$DS18B20/conv_time"
    run_checks "$checks" chip "$M" "$DS18B20" 23.0625
  else
    fail "unloading w1_therm"
  fi
  rmmod ds2482 && rmmod qx517_ds2482 || fail "unloading ds2482 and qx517_ds2482"
else
  fail "no ds2482 master with parasite-powered chips: $(dmesg | tail -n 5 | tr '\n' ' ')"
fi

# The emulated DS2490 with a DS18B20 and a DS1820 powered from the data line, converting in 94
# and 63 ms; the DS2490 times the pull-up itself, in 16 ms steps, from w1_therm's conversion
# time: 100 ms gives 112.
start_emulator() {
  timeout 120 "$ds2490" --bus parasite --vhci-port 3 --figures "$T/ds2490-parasite.fig" \
    >"$T/ds2490-parasite.log" 2>&1 &
  emu=$!
}
if [ -n "$ds2490" ] && insmod "$MODS/ds2490.ko" && new_master start_emulator; then
  U=$NEW
  set -- $("$ds2490" --chips parasite)
  if bound_chips "$1" "$4"; then
    echo 100 >"$DEV/$1/conv_time"
    echo 100 >"$DEV/$4/conv_time"
    therm_says 0 "$3" "$1"
    therm_says 0 "$6" "$4"
    run_checks "$checks" chip "$U" "$1" "$(echo "$3" | awk '{print $1 / 1000}')" \
      "$4" "$(echo "$6" | awk '{print $1 / 1000}')"
    echo 20 >"$DEV/$1/conv_time"
    run_checks "$checks" chip "$U" "$1" =-18
    note "w1_therm with a 32 ms pull-up reads $1 as $(cat "$DEV/$1/temperature")"
  else
    fail "the DS2490's parasite-powered chips were not bound to w1_therm: $(ls $DEV | tr '\n' ' ')"
  fi
  note "emulator: $("$ds2490" --print "$T/ds2490-parasite.fig")"
  echo 3 >/sys/devices/platform/vhci_hcd.0/detach
  wait $emu
  rmmod ds2490 || fail "unloading ds2490"
elif [ -n "$ds2490" ]; then
  fail "no bus master for the emulated DS2490 with parasite-powered chips: $(cat $T/ds2490-parasite.log)"
fi

section=w1gpio
# The kernel's own w1-gpio on an emulated GPIO line, bound by a platform device and a GPIO
# lookup table; wire searches every second meanwhile, bit-banged like every slot.
G=/sys/module/qx517_w1gpio/parameters
GPIO_CHIPS="10-0008022a6c31 28-00000b2a6c11 28-00000b2a6c12 10-0008022a6c32"
note "at $(uptime_s) s"
if { rmmod w1_therm && rmmod wire && insmod "$MODS/wire.ko" timeout=1 && insmod "$MODS/w1_therm.ko"; } &&
   new_master sh -c "insmod '$MODS/w1-gpio.ko' && insmod '$MODS/qx517_w1gpio.ko'" &&
   bound_chips $GPIO_CHIPS; then
  W=$NEW
  [ -e /sys/bus/platform/drivers/w1-gpio/w1-gpio ] &&
    ok "w1-gpio bound the platform device as master $W; the kernel's search found $(sort "$DEV/w1_bus_master$W/w1_master_slaves" | tr '\n' ' ')" ||
    fail "w1-gpio's master $W without its platform device: $(ls /sys/bus/platform/drivers/w1-gpio)"
  set -- $GPIO_CHIPS
  for c in $GPIO_CHIPS; do echo 40 >"$DEV/$c/conv_time"; done
  therm_says 1 25500 "$1"
  therm_says 1 25062 "$2"
  therm_says 0 10500 "$3"
  therm_says 0 -6500 "$4"
  # A scan asks each chip for its power once; a slot lost there says "power unknown": scan again.
  tries=0 good=
  while [ -z "$good" ] && [ $tries -lt 3 ]; do
    out=$(timeout 60 "$scan" 6 "$W" 2>&1); rc=$?
    tries=$((tries + 1))
    [ $rc -eq 0 ] && [ "$(echo "$out" | grep -Ec '  readable  external(  12 bits)?$')" -eq 2 ] &&
      [ "$(echo "$out" | grep -Ec '  readable  parasite(  12 bits)?$')" -eq 2 ] &&
      [ "$(echo "$out" | wc -l)" -eq 4 ] &&
      good=1
  done
  [ -n "$good" ] && ok "qx517-scan 6 $W lists the four chips (scan $tries): $(echo "$out" | tr '\n' ';')" ||
    fail "qx517-scan 6 $W exited $rc, $tries times: $out"
  # Slots the emulated CPU stretched past a threshold garble a reading now and then: it then
  # fails and is made again, but never gives a wrong value.
  run_checks "$checks" chip "$W" tries=3 "$1" 25.5 "$2" 25.0625 "$3" 10.5 "$4" -6.5 \
    28-00000b7c33e6 absent
  echo 1 >$G/absent
  run_checks "$checks" chip "$W" "$2" absent
  echo -1 >$G/absent
  # A short reads as a presence pulse, then all 0: the selection's proof says so.
  echo 1 >$G/shorted
  run_checks "$checks" chip "$W" "$2" =-11
  echo 0 >$G/shorted
  run_checks "$checks" chip "$W" tries=3 "$2" 25.0625
  note "the GPIO line: $(cat $G/slots) slots, $(cat $G/resets) resets, $(cat $G/pullups) pull-ups;" \
    "lows by length in us (write-0 from $(cat $G/write0_us), reset from $(cat $G/reset_us)): $(cat $G/lows)"
  rmmod w1_gpio && rmmod qx517_w1gpio || fail "unloading w1-gpio and qx517_w1gpio"
else
  fail "no w1-gpio master with its chips: $(ls $DEV | tr '\n' ' '); $(dmesg | tail -n 8 | tr '\n' ' ')"
fi
