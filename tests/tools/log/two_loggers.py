#!/usr/bin/env python3
"""Two real qx517-log processes reading back to back on one serial port: a passive adapter's
peer on a pseudo-terminal, bound over the first /dev/ttySn in a private mount namespace that
both share. Each must read at least 40 % of the readings, and none may fail for want of the
port. Exit 77 (skipped) without root or mount namespaces.

Usage: two_loggers.py QX517_LOG PASSIVE_PEER
"""
import csv
import io
import os
import signal
import subprocess
import sys
import tempfile
import time

LOG, PEER = sys.argv[1], sys.argv[2]
SECONDS = 24


def skip(why):
    print("SKIP:", why)
    sys.exit(77)


if os.geteuid() != 0:
    skip("placing the adapter's pseudo-terminal at a serial device needs root")
tty = next((f"/dev/ttyS{n}" for n in range(16) if os.path.exists(f"/dev/ttyS{n}")), None)
if tty is None:
    skip("no /dev/ttyS0-15 to stand in for")
probe = subprocess.run(["unshare", "--mount", "sh", "-c", f"mount --bind /dev/null {tty}"],
                       capture_output=True, text=True, timeout=10)
if probe.returncode != 0:
    skip(f"cannot bind over {tty} in a private mount namespace: {probe.stderr.strip()}")
port = 16 + int(tty[len("/dev/ttyS"):])

peer = subprocess.Popen([PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
slave = peer.stdout.readline().strip()
failures = 0
with tempfile.TemporaryDirectory() as d:
    settings = os.path.join(d, "qx517ini.txt")
    with open(settings, "w") as f:
        f.write(f"[adapter]\ntype=1\nport={port}\n[chips]\n0=8F0008019D4A2110\n")
    outs = [os.path.join(d, f"log{i}.csv") for i in range(2)]
    logger = (f"{LOG} --settings {settings} --count 0 --every 1 --format csv --output")
    script = (f'mount --bind "{slave}" {tty} || exit 1\n'
              f"{logger} {outs[0]} & a=$!\n{logger} {outs[1]} & b=$!\n"
              'trap \'kill -TERM $a $b\' TERM\nwait $a; wait $b\n')
    both = subprocess.Popen(["unshare", "--mount", "sh", "-c", script], stderr=subprocess.PIPE,
                            text=True)
    time.sleep(SECONDS)
    both.send_signal(signal.SIGTERM)
    _, err = both.communicate(timeout=15)
    counts = []
    for out in outs:
        with open(out, encoding="utf-8") as f:
            rows = list(csv.reader(io.StringIO(f.read())))[1:]
        good = sum(1 for r in rows if r[4] != "")
        busy = [r for r in rows if r[4] == "" and r[6:8] == ["2", "-5"]]
        other = [r for r in rows if r[4] == "" and r not in busy]
        counts.append(good)
        print(f"{out}: {good} readings, {len(busy)} failed for want of the port, "
              f"{len(other)} failed otherwise")
        if busy:
            failures += 1
            print("FAIL: readings failed for want of the port:", busy, file=sys.stderr)
        if other:
            failures += 1
            print("FAIL: readings failed:", other, file=sys.stderr)
    total = sum(counts)
    for good in counts:
        if good * 10 < total * 4:
            failures += 1
            print(f"FAIL: {good} of {total} readings: less than 40 %", file=sys.stderr)
    if err:
        print(err, file=sys.stderr)
peer.stdin.close()
peer.wait(timeout=10)
sys.exit(1 if failures else 0)
