#!/usr/bin/env bash
# The kernel bus-master backend (port type 6) against the real Linux w1 core: builds the test
# modules of module/ against the installed kernel headers, packs a busybox initramfs, boots
# Debian's kernel of the same version under QEMU (TCG) and runs guest.sh inside it. The guest's
# result lines end up in WORK/results.log, its console in WORK/console.log; kernel_result.sh
# judges the sections.
#
# Exit status: 0 when the guest ran to its end, 1 when it did not, 77 when this machine cannot
# run it (the reason is printed and written to the results log, so the section tests skip too).
# KERNEL is the directory fetch_kernel.sh unpacks Debian's kernel image into; DS2490 the emulated
# USB adapter (ds2490/), without which the guest skips its sections; BRIDGES the directory of the
# emulated USB-serial bridges and their checks (bridges/).
# Usage: kernel_test.sh WORK CHECKS SCAN KERNEL [DS2490 [BRIDGES]]
set -euo pipefail

work=${1:?usage: kernel_test.sh WORK CHECKS SCAN KERNEL [DS2490]}
checks=$(realpath "${2:?}")
scan=$(realpath "${3:?}")
kernel=$(realpath -m "${4:?}")
ds2490=${5:+$(realpath "$5")}
bridges=${6:+$(realpath "$6")}
here=$(cd "$(dirname "$0")" && pwd)
# Hard bound on the guest, which takes about 130 s on two cores: room for a busy machine.
qemu_limit=${QX517_KERNEL_TEST_LIMIT:-200}
stress_count=${QX517_KERNEL_STRESS_COUNT:-120}
start=$(date +%s.%N)

mkdir -p "$work"
work=$(cd "$work" && pwd)
results=$work/results.log
console=$work/console.log
rm -f "$results" "$console"

skip() {
  echo "SKIP: $*" | tee "$results"
  exit 77
}

elapsed() { echo "$(date +%s.%N) $start" | awk '{printf "%.1f", $1 - $2}'; }

[ "$(uname -m)" = x86_64 ] || skip "the guest kernel is an amd64 image; this machine is $(uname -m)"
command -v qemu-system-x86_64 >/dev/null ||
  skip "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)"
for tool in make gcc cpio; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (needed to build the module and initramfs)"
done
busybox=/bin/busybox
[ -x "$busybox" ] || skip "no $busybox (Debian package busybox-static)"
if ldd "$busybox" >/dev/null 2>&1; then
  skip "$busybox is dynamically linked; the initramfs needs busybox-static"
fi

# Debian's kernel image, unpacked into the build tree by fetch_kernel.sh (never installed), and
# the installed headers of the same version for the module.
[ -f "$kernel/version" ] || skip "no kernel image unpacked in $kernel:" \
  "$(cat "$kernel/unavailable" 2>/dev/null || echo "run scripts/test.sh, or $here/fetch_kernel.sh $kernel")"
read -r kver _ <"$kernel/version"
image=$kernel/root/boot/vmlinuz-$kver
mods=$kernel/root/lib/modules/$kver
headers=/lib/modules/$kver/build
[ -r "$image" ] && [ -f "$mods/modules.dep" ] ||
  skip "$kernel/root lacks boot/vmlinuz-$kver or its modules.dep: run $here/fetch_kernel.sh $kernel"
[ -f "$headers/Makefile" ] || skip "no headers for $kver in $headers (Debian package linux-headers-$kver)"

avail=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo)
[ "$avail" -ge 800 ] || skip "not enough free memory for the guest: ${avail} MiB available, 800 needed"

# ---- The module -----------------------------------------------------------------------------

build=$work/module
rm -rf "$build"
mkdir -p "$build"
cp "$here"/module/*.c "$here"/module/*.h "$here/module/Kbuild" "$build/"
if ! timeout 60 make -C "$headers" M="$build" modules >"$build/make.log" 2>&1; then
  tail -n 30 "$build/make.log"
  skip "the test modules did not build against $headers (log: $build/make.log)"
fi

# ---- The initramfs --------------------------------------------------------------------------

root=$work/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,proc,sys,dev,tmp,modules/w1}
cp "$busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
cp "$here/init.sh" "$root/init"
chmod 755 "$root/init"

# A module and what it needs, from modules.dep, dependencies first. Built-in ones need nothing.
declare -A placed=()
boot_order=()
place() {  # module-name target-dir
  local name=$1 dir=$2 line path deps d
  line=$(grep -E "(^|/)${name}\.ko(\.[a-z]+)?:" "$mods/modules.dep" || true)
  if [ -z "$line" ]; then
    grep -qE "(^|/)${name}\.ko$" "$mods/modules.builtin" 2>/dev/null && return 0
    skip "the kernel $kver has no module $name"
  fi
  path=${line%%:*}
  deps=${line#*:}
  # modules.dep lists a module's dependencies with the ones loaded last first.
  for d in $(echo $deps | tr ' ' '\n' | tac); do
    d=${d##*/}
    place "${d%%.ko*}" "$dir"
  done
  [ -n "${placed[$name]:-}" ] && return 0
  placed[$name]=1
  case $path in
    *.ko) cp "$mods/$path" "$root/$dir/$name.ko" ;;
    *.ko.xz) xz -dc "$mods/$path" >"$root/$dir/$name.ko" || skip "cannot unpack $path (xz)" ;;
    *.ko.zst) zstd -dcq "$mods/$path" >"$root/$dir/$name.ko" || skip "cannot unpack $path (zstd)" ;;
    *.ko.gz) gzip -dc "$mods/$path" >"$root/$dir/$name.ko" || skip "cannot unpack $path (gzip)" ;;
    *) skip "unknown module file $path" ;;
  esac
  [ "$dir" = modules ] && boot_order+=("$name.ko")
  return 0
}
for m in virtio_pci 9pnet_virtio 9p; do place "$m" modules; done
# ds2482: the kernel's driver for the emulated DS2482 (module/qx517_ds2482.c); i2c-core is
# built in.
for m in wire w1_therm ds2482; do place "$m" modules/w1; done
# w1-gpio: the kernel's GPIO master, bound to the emulated line of module/qx517_w1gpio.c.
place w1-gpio modules/w1
# The USB host side for the emulated DS2490 at boot, its driver with the w1 modules.
if [ -n "$ds2490" ]; then
  for m in usbip-core vhci-hcd; do place "$m" modules; done
  place ds2490 modules/w1
fi
# The USB-serial drivers for the emulated bridges, loaded by their section.
if [ -n "$bridges" ]; then
  for m in usbip-core vhci-hcd; do place "$m" modules; done
  for m in usbserial ftdi_sio ch341 cp210x cdc-acm; do place "$m" modules/w1; done
fi
printf '%s\n' "${boot_order[@]}" >"$root/modules/boot.order"
cp "$build/qx517_w1sim.ko" "$build/qx517_ds2482.ko" "$build/qx517_w1gpio.ko" "$root/modules/w1/"

for path in "$here/guest.sh" "$checks" "$scan" $ds2490 $bridges; do
  case $path in *"'"*) skip "$path has a quote in it" ;; esac
done
# The guest's scratch tmpfs goes over /tmp, or elsewhere when it would hide the build tree.
scratch=
for d in /tmp /var/tmp /run /mnt; do
  case "$here/ $checks $scan $ds2490 $bridges/ $work/" in *"$d/"*) continue ;; esac
  [ -d "$d" ] && { scratch=$d; break; }
done
[ -n "$scratch" ] || skip "the build tree covers every scratch directory the guest could use"
cat >"$root/qx517.env" <<EOF
GUEST_SCRIPT='$here/guest.sh'
CHECKS='$checks'
SCAN='$scan'
DS2490='$ds2490'
BRIDGES='$bridges'
STRESS_COUNT='$stress_count'
SCRATCH='$scratch'
EOF
(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initramfs.cpio"

# ---- The guest ------------------------------------------------------------------------------

echo "kernel $kver, module and initramfs ready after $(elapsed) s; booting (at most $qemu_limit s)"
rc=0
timeout -k 5 "$qemu_limit" qemu-system-x86_64 \
  -accel tcg,tb-size=128 -smp 2 -m 512 -nodefaults -display none -no-reboot \
  -kernel "$image" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 quiet panic=-1 mitigations=off" \
  -serial "file:$console" -serial "file:$results" -serial null \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  </dev/null >"$work/qemu.log" 2>&1 || rc=$?

tr -d '\r' <"$results" >"$results.tmp" && mv "$results.tmp" "$results"
cat "$results"
if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
  echo "FAIL: the guest did not power off within $qemu_limit s; its console (tail):"
  tail -n 40 "$console"
  exit 1
fi
if [ $rc -ne 0 ]; then
  echo "FAIL: qemu exited $rc:"
  cat "$work/qemu.log"
  exit 1
fi
end=$(grep -a '^QX517-GUEST-END rc=' "$results" || true)
if [ "$end" != "QX517-GUEST-END rc=0" ]; then
  echo "FAIL: the guest did not run to its end (${end:-no end marker}); its console (tail):"
  tail -n 40 "$console"
  exit 1
fi
echo "guest done; the whole test took $(elapsed) s"
