#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQX517_TESTS=OFF
cmake --build build/release -j "$(nproc)"

# Demo settings on a first run: simulated port 0 holds a DS1820 and a DS18B20 with these ids.
# An existing file is never touched.
ini=build/release/app/qx517ini.txt
if ! test -e "$ini"; then
  printf '[adapter]\ntype=0\nport=0\n[chips]\n0=8F0008019D4A2110\n1=6D00000B7C33E528\n' >"$ini"
  echo "Wrote demo settings (simulated adapter, port type 0, port 0) to $(pwd)/$ini"
fi

exec build/release/app/QX517
