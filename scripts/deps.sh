#!/usr/bin/env bash
# Installs the Debian packages that building (run), building the Debian package (package) or
# building and testing (test) need, when any is missing. Usage: scripts/deps.sh run|package|test
set -euo pipefail

mode=${1:-run}
case $mode in
  run | package | test) ;;
  *) echo "usage: scripts/deps.sh run|package|test" >&2; exit 2 ;;
esac
want=(cmake ninja-build g++ qt6-base-dev fonts-dejavu-core)
# qx517-chart's Qt Charts; its CMake files look for Qt's OpenGL ones, which Debian 12 ships apart.
want+=(qt6-charts-dev libqt6opengl6-dev)
# The windows' icons are SVG, drawn by Qt's SVG icon engine.
want+=(libqt6svg6)
# dpkg-buildpackage, which checks for build-essential, with debhelper (its CMake build,
# dh_installsystemd, dh_installlogrotate); the package's tests check it with lintian.
[ "$mode" = run ] || want+=(dpkg-dev build-essential debhelper file lintian)
if [ "$mode" = test ]; then
  # libclang-rt-dev carries libFuzzer and the sanitizer runtimes of the release's default
  # clang, whatever its version.
  want+=(libgtest-dev libgmock-dev xvfb xauth xdotool x11-utils clang libclang-rt-dev
         clang-format at-spi2-core dbus python3-gi gir1.2-atspi-2.0 locales desktop-file-utils
         groff-base)
  # qx517-chart's end-to-end test looks at its window's pixels (import, convert).
  want+=(imagemagick)
  # The package's service, logrotate file and AppStream metainfo are checked by their own tools.
  want+=(systemd logrotate appstream)
  # The kernel test boots Debian's kernel under QEMU with a test module built against its headers.
  # Only the headers are installed: the image itself is downloaded and unpacked into the build
  # tree (tests/kernel/fetch_kernel.sh), so the tests never change what this machine boots.
  if [ "$(dpkg --print-architecture)" = amd64 ]; then
    want+=(qemu-system-x86 linux-headers-amd64 busybox-static cpio kmod make gcc)
  fi
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "sudo is not installed; install them as root with:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
