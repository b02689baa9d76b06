#!/usr/bin/env bash
# Builds the Debian package build/package/qx517_VERSION_ARCH.deb from a Release build without
# tests. The build directory, build/release-package, is kept between runs, so a run rebuilds
# only what changed. Prints the package's path last.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh package

build=build/release-package
out=build/package
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQX517_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

# A fresh staging area, so nothing left from an earlier run ends up in the package.
rm -rf "$build/cpack"
cpack --config "$build/CPackConfig.cmake" -B "$PWD/$build/cpack"
debs=("$build"/cpack/qx517_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "expected one package, got: ${debs[*]}" >&2
  exit 1
fi

mkdir -p "$out"
rm -f "$out"/qx517_*.deb
cp "${debs[0]}" "$out/"
echo "$PWD/$out/$(basename "${debs[0]}")"
