#!/usr/bin/env bash
# The package's service and its logrotate file, as installed: the package is laid over /etc and
# /usr in a private mount namespace (as in e2e_xvfb.sh), so `systemd-analyze verify` finds the
# programs and the manual page the unit names. Then, with a scratch /var/log laid out as
# systemd lays out a dynamic user's logs directory, the unit's command logs a round of the
# installed settings and survives a rotation by the package's logrotate file, whose HUP makes
# it reopen the file; and logrotate rotates twice more, compressing the older file.
# Usage: service.sh package-dir version        Exit 77 (skipped) when a tool or mount
# namespaces are missing.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [ "${1:-}" != --inside ]; then
  dir=${1:?usage: service.sh package-dir version}
  version=${2:?usage: service.sh package-dir version}
  skip() {
    echo "SKIP: $*"
    exit 77
  }
  for tool in dpkg-deb dpkg systemd-analyze logrotate unshare mount timeout; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/deps.sh test)"
  done
  deb="$dir/qx517_${version}_$(dpkg --print-architecture).deb"
  [ -f "$deb" ] || fail "no package at $deb"

  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  dpkg-deb -x "$deb" "$work/root"
  ns=(--mount)
  [ "$(id -u)" -eq 0 ] || ns+=(--map-root-user)
  probe="mount -t overlay qx517 -o lowerdir=$work/root/etc:/etc /etc"
  err=$(timeout 10 unshare "${ns[@]}" sh -c "$probe" 2>&1) ||
    skip "cannot lay the package over /etc in a private mount namespace: ${err:-timed out}"
  timeout -k 5 60 unshare "${ns[@]}" "$0" --inside "$work"
  exit
fi

# In the namespace.
work=$2
for d in etc usr; do
  mount -t overlay qx517 -o "lowerdir=$work/root/$d:/$d" "/$d"
done
# The package's units are in /lib, which is /usr/lib on a merged system.
lib=$(readlink -f /lib)
mount -t overlay qx517 -o "lowerdir=$work/root/lib:$lib" "$lib"
unit=/lib/systemd/system/qx517-log.service
[ -f "$unit" ] || fail "the package has no $unit"

echo "== systemd-analyze verify"
# It warns about unknown keys and values but still exits 0: any output is a failure.
out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
systemd-analyze security --offline=yes "$unit" 2>/dev/null | tail -n 1 || true

echo "== the unit writes where logrotate rotates"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
output=$(sed -E 's/.*--output +([^ ]+).*/\1/' <<<"$exec_start")
logs=$(sed -n 's/^LogsDirectory=//p' "$unit")
[ "$(dirname "$output")" = "/var/log/$logs" ] ||
  fail "--output $output lies outside LogsDirectory=$logs"
settings=$(sed -E 's/.*--settings +([^ ]+).*/\1/' <<<"$exec_start")
[ -f "$settings" ] || fail "the unit's settings $settings are not in the package"

mkdir "$work/bin"
# The dynamic user's directory: /var/log/qx517 leads to private/qx517, which the user owns.
mount -t tmpfs qx517 /var/log
mkdir -m 0700 /var/log/private
mkdir -m 0755 /var/log/private/qx517
ln -s private/qx517 /var/log/qx517

echo "== the unit's command on the installed settings (the simulated net)"
read -ra command <<<"$exec_start"
"${command[@]}" 2>"$work/stderr" &
logger=$!
trap 'kill -KILL "$logger" 2>/dev/null || true' EXIT
lines() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
# A round is two readings of about two seconds each: the header and two rows.
for ((i = 0; i < 100; i++)); do
  [ "$(lines "$output")" -lt 3 ] || break
  kill -0 "$logger" 2>/dev/null || break
  sleep 0.1
done
[ "$(lines "$output")" -eq 3 ] ||
  fail "after a round, $output is: $(cat "$output" 2>&1); stderr: $(cat "$work/stderr")"
head -n 1 "$output" | grep -q '^time,chip,' || fail "$output does not start with the CSV header"
# A failed reading has no value (the fifth column).
[ "$(awk -F, 'NR > 1 && $5 != ""' "$output" | wc -l)" -eq 2 ] ||
  fail "$output has not two good readings: $(cat "$output")"
# The postrotate script's HUP reaches the logger, which opens the new file and goes on.
cat >"$work/bin/systemctl" <<EOF
#!/bin/sh
echo "\$*" >>"$work/systemctl.log"
kill -HUP $logger
EOF
chmod +x "$work/bin/systemctl"
out=$(PATH="$work/bin:$PATH" logrotate --force --state "$work/state.live" /etc/logrotate.d/qx517 2>&1) ||
  fail "logrotate while the logger runs: $out"
grep -q 'kill --signal=HUP qx517-log.service' "$work/systemctl.log" 2>/dev/null ||
  fail "the postrotate script did not ask systemd for the HUP"
sleep 0.5
kill -0 "$logger" 2>/dev/null || fail "the logger did not survive the HUP of the rotation"
[ "$(lines "$output.1")" -eq 3 ] || fail "the rotated file is: $(cat "$output.1")"
kill -TERM "$logger"
status=0
wait "$logger" || status=$?
[ "$status" -eq 0 ] || fail "the logger's status after SIGTERM is $status; stderr: $(cat "$work/stderr")"
rm -f "$work/systemctl.log" "$output".*

echo "== logrotate: rotate, reopen, compress"
printf 'time,chip\n2027-01-01T00:00:00Z,0\n' >"$output"
chmod 0644 "$output"
# A user of its own; in a user namespace of ours only root is there to own it.
owner=61234
chown -R $owner:$owner /var/log/private/qx517 2>/dev/null || owner=0
# What the postrotate script asks of systemd.
cat >"$work/bin/systemctl" <<EOF
#!/bin/sh
echo "\$*" >>"$work/systemctl.log"
EOF
chmod +x "$work/bin/systemctl"
for round in 1 2; do
  out=$(PATH="$work/bin:$PATH" logrotate --force --state "$work/state" /etc/logrotate.d/qx517 2>&1) ||
    fail "logrotate (round $round): $out"
  [ -z "$out" ] || fail "logrotate (round $round): $out"
  [ -f "$output" ] && [ ! -s "$output" ] || fail "no new empty $output after rotation $round"
  [ "$(stat -c '%u %a' "$output")" = "$owner 644" ] ||
    fail "the new file is $(stat -c '%u %a' "$output"), not the logger's $owner 644"
  printf 'time,chip\n2027-01-0%dT00:00:00Z,0\n' "$((round + 1))" >"$output"
done
[ "$(cat "$work/systemctl.log")" = "$(printf 'kill --signal=HUP qx517-log.service\n%.0s' 1 2)" ] ||
  fail "postrotate asked systemd: $(cat "$work/systemctl.log")"
# The newest rotated file stays plain for a row still under way; the one before is compressed.
grep -q 2027-01-02 "$output.1" || fail "$output.1 is not the second file"
gzip -dc "$output.2.gz" | grep -q 2027-01-01 || fail "$output.2.gz is not the first file, compressed"
echo "PASS"
