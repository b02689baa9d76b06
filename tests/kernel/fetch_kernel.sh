#!/usr/bin/env bash
# Fetches Debian's kernel image for the kernel test without installing it: the image package of
# the installed headers' version, downloaded with apt-get download into DIR and unpacked there
# with dpkg-deb -x, so no maintainer script runs and nothing under /boot or /lib/modules changes.
# The package ships no modules.dep (its postinst would make it); depmod -b writes one inside DIR.
#
# Afterwards DIR/root holds boot/vmlinuz-VERSION and lib/modules/VERSION, and DIR/version the
# version. When that cannot be done (no headers, no network), DIR/unavailable says why and the
# kernel test skips with that reason; the exit status is 0 either way, 2 for wrong arguments.
# A package already downloaded into DIR is used again.
# Usage: fetch_kernel.sh DIR
set -euo pipefail

dir=${1:?usage: fetch_kernel.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
rm -f "$dir/unavailable"

unavailable() {
  echo "kernel image for the kernel test: $*" >&2
  echo "$*" >"$dir/unavailable"
  exit 0
}

[ "$(uname -m)" = x86_64 ] || unavailable "the guest kernel is an amd64 image; this machine is $(uname -m)"
for tool in apt-get dpkg-deb dpkg-query depmod; do
  command -v "$tool" >/dev/null || unavailable "$tool is not installed"
done

# The newest kernel whose headers are installed: the test module is built against them.
kver=
for build in $(ls -d /lib/modules/*/build 2>/dev/null | sort -V -r); do
  if [ -f "$build/Makefile" ]; then
    kver=$(basename "$(dirname "$build")")
    break
  fi
done
[ -n "$kver" ] || unavailable "no kernel headers in /lib/modules/VERSION/build (Debian package linux-headers-amd64)"
headers=linux-headers-$kver
version=$(dpkg-query -W -f='${Version}' "$headers" 2>/dev/null) ||
  unavailable "the headers of $kver do not come from the package $headers"
package=linux-image-$kver
arch=$(dpkg --print-architecture)
deb=$dir/${package}_${version//:/%3a}_$arch.deb

if [ -f "$dir/version" ] && [ "$(cat "$dir/version")" = "$kver $version" ] &&
  [ -f "$dir/root/boot/vmlinuz-$kver" ] && [ -f "$dir/root/lib/modules/$kver/modules.dep" ]; then
  echo "kernel image $package $version already unpacked in $dir/root"
  exit 0
fi

if ! dpkg-deb --info "$deb" >/dev/null 2>&1; then
  rm -f "$dir"/"${package}"_*.deb
  echo "downloading $package $version into $dir"
  # apt-get download writes into the current directory; as root it warns that it runs without
  # its sandbox user, which cannot write here.
  if ! out=$(cd "$dir" && timeout 600 apt-get download -q "$package=$version" 2>&1); then
    why=$(grep -m 1 '^E: ' <<<"$out" || tail -n 1 <<<"$out")
    unavailable "apt-get download $package=$version failed (no network?): $why"
  fi
  dpkg-deb --info "$deb" >/dev/null 2>&1 || unavailable "apt-get download left no $deb"
fi

rm -rf "$dir/root" "$dir/version"
dpkg-deb -x "$deb" "$dir/root" || unavailable "dpkg-deb -x $deb failed"
[ -f "$dir/root/boot/vmlinuz-$kver" ] || unavailable "$deb holds no boot/vmlinuz-$kver"
depmod -b "$dir/root" "$kver" || unavailable "depmod -b $dir/root $kver failed"
echo "$kver $version" >"$dir/version"
echo "kernel image $package $version unpacked in $dir/root"
