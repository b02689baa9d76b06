#!/bin/sh
# /init of the kernel test's initramfs (busybox): mounts the host's root read-only over virtio 9p,
# gives it this guest's /proc, /sys, /dev and a fresh tmpfs at $SCRATCH, runs guest.sh chrooted
# into it (as root, who reaches any path) on copies of the programs in that tmpfs, with its
# output on the second serial port, and powers off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
. /qx517.env

out=/dev/ttyS1
end() {
  echo "QX517-GUEST-END rc=$1" >"$out"
  poweroff -f
}

for m in $(cat /modules/boot.order); do
  insmod "/modules/$m" || { echo "[setup] FAIL: insmod $m" >"$out"; end 1; }
done
mkdir -p /host
# loose caching: the host's tree is read-only for the guest and does not change under the test.
if ! mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose hostroot /host; then
  echo "[setup] FAIL: mounting the host's root over 9p" >"$out"
  end 1
fi
for d in proc sys dev; do mount --bind "/$d" "/host/$d"; done
mount -t tmpfs -o mode=1777 tmpfs "/host$SCRATCH"
mkdir "/host$SCRATCH/qx517-modules"
cp /modules/w1/*.ko "/host$SCRATCH/qx517-modules/"
# Nothing here can load modules on demand; the test loads what it needs itself.
echo /bin/true >/proc/sys/kernel/modprobe
# The programs also run as uid 65534, who may not reach the build tree (a clone under a home of
# mode 0700): copies of them on the scratch tmpfs, where anyone can.
bin=$SCRATCH/qx517-bin
mkdir -m 755 "/host$bin"
for p in "$CHECKS" "$SCAN"; do
  cp "/host$p" "/host$bin/" && chmod 755 "/host$bin/${p##*/}" ||
    { echo "[setup] FAIL: copying $p into the guest's $bin" >"$out"; end 1; }
done

chroot /host /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$SCRATCH" TMPDIR="$SCRATCH" LC_ALL=C \
  /bin/sh "$GUEST_SCRIPT" "$bin/${CHECKS##*/}" "$bin/${SCAN##*/}" "$STRESS_COUNT" "$DS2490" "$BRIDGES" >"$out" 2>&1
end $?
