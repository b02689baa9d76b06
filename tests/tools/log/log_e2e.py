#!/usr/bin/env python3
"""The real qx517-log on the simulated nets, seen from outside: the demo settings read as JSON
lines, SIGINT between rounds and SIGTERM in the middle of a reading, and what it says to bad
settings and arguments. The readings wait their real 1.8 s each.

Usage: log_e2e.py QX517_LOG DEMO_SETTINGS
"""
import csv
import io
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

LOG, DEMO = sys.argv[1], sys.argv[2]
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
CHIPS = [("8F0008019D4A2110", "DS1820", 21.5), ("6D00000B7C33E528", "DS18B20", 23.0)]

failures = 0


def check(ok, what):
    global failures
    if not ok:
        failures += 1
        print("FAIL:", what, file=sys.stderr)


def run(*args, timeout=30):
    p = subprocess.run([LOG, *args], capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def started(*args):
    return subprocess.Popen([LOG, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def finish(p, limit):
    """Waits at most limit seconds for p to end; returns (status, rest of stdout, stderr)."""
    try:
        out, err = p.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        check(False, f"still running {limit} s later")
    return p.returncode, out, err


def check_json_readings():
    print("== --count 2 --format json on the demo settings")
    status, out, err = run("--settings", DEMO, "--count", "2", "--every", "1", "--format", "json")
    check(status == 0, f"exit status {status}: {err}")
    check(err == "", f"stderr: {err!r}")
    lines = out.splitlines()
    check(len(lines) == 4, f"{len(lines)} lines: {out!r}")
    for i, line in enumerate(lines):
        r = json.loads(line)
        chip = i % 2
        ident, family, near = CHIPS[chip]
        check(sorted(r) == sorted(["time", "chip", "id", "family", "value", "unit", "status",
                                   "driver_result", "error"]), f"keys of {line}")
        check(STAMP.match(r["time"]) is not None, f"time in {line}")
        check((r["chip"], r["id"], r["family"], r["unit"]) == (chip, ident, family, "C"), line)
        check(isinstance(r["value"], float) and abs(r["value"] - near) < 5, f"value in {line}")
        check((r["status"], r["driver_result"], r["error"]) == (0, 0, None), line)
        print(line)


def csv_rows(text):
    rows = list(csv.reader(io.StringIO(text)))
    check(rows[:1] == [["time", "chip", "id", "family", "value", "unit", "status",
                        "driver_result"]], f"header: {rows[:1]}")
    return rows[1:]


def check_sigint_between_rounds():
    print("== SIGINT while waiting for the next round")
    p = started("--settings", DEMO, "--count", "0", "--every", "60", "--format", "csv")
    for _ in range(3):  # the header and round 1, as each is written
        p.stdout.readline()
    p.send_signal(signal.SIGINT)
    sent = time.monotonic()
    # The next round is a minute away: ending within finish's bound means the wait was cut short.
    status, _, err = finish(p, 10)
    print(f"ended {time.monotonic() - sent:.2f} s after SIGINT")
    check(status == 0, f"exit status {status}: {err}")


def check_sigterm_mid_reading():
    print("== SIGTERM in the middle of a reading")
    p = started("--settings", DEMO, "--count", "0", "--every", "1", "--format", "csv",
                "--fahrenheit")
    header = p.stdout.readline()
    first = p.stdout.readline()  # chip 0; chip 1's reading starts as this line is written
    p.send_signal(signal.SIGTERM)
    sent = time.monotonic()
    status, rest, err = finish(p, 10)
    print(f"ended {time.monotonic() - sent:.2f} s after SIGTERM")
    check(status == 0, f"exit status {status}: {err}")
    check(err == "", f"stderr: {err!r}")
    check(rest.endswith("\n"), f"a partial line: {rest!r}")
    # The reading under way finishes (the rest of its wait), no further one starts.
    rows = csv_rows(header + first + rest)
    check(len(rows) == 2, f"rows: {rows}")
    for chip, row in enumerate(rows):
        check(row[1:4] == [str(chip), *CHIPS[chip][:2]] and row[5:] == ["F", "0", "0"],
              f"row {row}")
        check(abs(float(row[4]) - (CHIPS[chip][2] * 1.8 + 32)) < 9, f"value in {row}")


def check_refusals():
    print("== bad settings and arguments: one line on stderr, nothing on stdout, status 2")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "qx517ini.txt")
        with open(path, "w") as f:
            f.write("[adapter]\ntype=you must put number here\nport=you must put number here\n")
        rows = [
            (["--settings", path], f"qx517-log: {path}: The adapter type must be a number\n"),
            (["--settings", os.path.join(d, "none.txt")],
             f"qx517-log: cannot read the settings file {d}/none.txt: No such file or directory\n"),
            (["--count", "3", "--every", "0"],
             "qx517-log: --every takes seconds from 1 to 86400, such as 60 or 2.5, not '0' "
             "(see qx517-log --help)\n"),
            (["--format", "xml"],
             "qx517-log: --format takes text, csv, json or value, not 'xml' (see qx517-log --help)\n"),
        ]
        for args, want in rows:
            status, out, err = run(*args)
            check((status, out, err) == (2, "", want), f"{args}: {status} {out!r} {err!r}")
    status, out, _ = run("--help")
    check(status == 0 and out.startswith("Usage: qx517-log"), f"--help: {status} {out[:40]!r}")


def check_reader_that_closes():
    print("== a reader that goes away (qx517-log | head -1): exit 1, not killed by SIGPIPE")
    p = started("--settings", DEMO, "--count", "0", "--every", "1", "--format", "csv")
    p.stdout.readline()  # the header; the next line finds no reader
    p.stdout.close()
    try:
        status = p.wait(timeout=15)
    except subprocess.TimeoutExpired:
        p.kill()
        status = p.wait()
        check(False, "still running 15 s after its reader went away")
    err = p.stderr.read()
    check(status == 1, f"exit status {status}: {err}")
    check("qx517-log: cannot write the output: Broken pipe" in err, f"stderr: {err!r}")


check_refusals()
check_reader_that_closes()
check_json_readings()
check_sigint_between_rounds()
check_sigterm_mid_reading()
sys.exit(1 if failures else 0)
