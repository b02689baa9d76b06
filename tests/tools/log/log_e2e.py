#!/usr/bin/env python3
"""The real qx517-log on the simulated nets, seen from outside: the demo settings read as JSON
lines, SIGINT between rounds, SIGTERM in the middle of a reading and with its output blocked,
SIGHUP, an --output file rotated by copytruncate and by rename (with and without SIGHUP) and
deleted, and what it says to bad settings and arguments. The readings wait their real 1.8 s
each.

With --full-disk, run inside a user and mount namespace of its own (unshare -Urm), an --output
file on a small tmpfs that fills up and frees again.

Usage: log_e2e.py [--full-disk] QX517_LOG DEMO_SETTINGS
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

# A stop takes a few hundredths of a second (printed); the bound leaves a loaded machine room
# and still fails a stop that waits for the next round or for the output to drain.
STOP_BOUND = 3.0

FULL_DISK = sys.argv[1:2] == ["--full-disk"]
LOG, DEMO = sys.argv[1 + FULL_DISK], sys.argv[2 + FULL_DISK]
HEADER = "time,chip,id,family,value,unit,status,driver_result,name"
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
        check(sorted(r) == sorted(["time", "chip", "id", "family", "name", "value", "unit",
                                   "status", "driver_result", "error"]), f"keys of {line}")
        check(STAMP.match(r["time"]) is not None, f"time in {line}")
        check((r["chip"], r["id"], r["family"], r["name"], r["unit"]) ==
              (chip, ident, family, None, "C"), line)
        check(isinstance(r["value"], float) and abs(r["value"] - near) < 5, f"value in {line}")
        check((r["status"], r["driver_result"], r["error"]) == (0, 0, None), line)
        print(line)


def csv_rows(text):
    rows = list(csv.reader(io.StringIO(text)))
    check(rows[:1] == [HEADER.split(",")], f"header: {rows[:1]}")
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
    print("== SIGTERM in the middle of a reading: ends at once, the reading dropped")
    p = started("--settings", DEMO, "--count", "0", "--every", "1", "--format", "csv",
                "--fahrenheit")
    header = p.stdout.readline()
    first = p.stdout.readline()  # chip 0; chip 1's reading starts as this line is written
    time.sleep(0.3)  # into its conversion wait
    p.send_signal(signal.SIGTERM)
    sent = time.monotonic()
    status, rest, err = finish(p, 10)
    took = time.monotonic() - sent
    print(f"ended {took:.2f} s after SIGTERM")
    check(took < STOP_BOUND, f"took {took:.2f} s")
    check(status == 0, f"exit status {status}: {err}")
    check(err == "", f"stderr: {err!r}")
    check(rest == "", f"after the stop: {rest!r}")
    rows = csv_rows(header + first + rest)
    check(len(rows) == 1, f"rows: {rows}")
    for chip, row in enumerate(rows):
        check(row[1:4] == [str(chip), *CHIPS[chip][:2]] and row[5:] == ["F", "0", "0", ""],
              f"row {row}")
        check(abs(float(row[4]) - (CHIPS[chip][2] * 1.8 + 32)) < 9, f"value in {row}")


def check_stop_with_output_blocked():
    print("== SIGTERM and SIGINT while the output blocks (a pipe nobody reads): exit 0 at once")
    for sig in (signal.SIGTERM, signal.SIGINT):
        r, w = os.pipe()
        os.set_blocking(w, False)
        try:
            while True:
                os.write(w, b"x" * 4096)
        except BlockingIOError:
            pass  # full: the header already finds no room
        os.set_blocking(w, True)
        p = subprocess.Popen([LOG, "--settings", DEMO, "--count", "0", "--every", "1",
                              "--format", "csv"], stdout=w, stderr=subprocess.PIPE, text=True)
        os.close(w)
        time.sleep(1)
        p.send_signal(sig)
        sent = time.monotonic()
        status, _, err = finish(p, 10)
        took = time.monotonic() - sent
        print(f"{signal.Signals(sig).name}: ended {took:.2f} s after it")
        check(took < STOP_BOUND, f"took {took:.2f} s")
        check(status == 0, f"exit status {status}: {err}")
        os.close(r)


def check_sighup_without_output():
    print("== SIGHUP without --output ends the run as SIGTERM does")
    p = started("--settings", DEMO, "--count", "0", "--every", "60", "--format", "csv")
    for _ in range(3):
        p.stdout.readline()
    p.send_signal(signal.SIGHUP)
    status, rest, err = finish(p, 10)
    check((status, rest, err) == (0, "", ""), f"{status} {rest!r} {err!r}")


def read_rows(path):
    """The lines of a CSV log: (header count, rows); every line must be whole."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    check(text == "" or text.endswith("\n"), f"{path}: a torn last line: {text[-80:]!r}")
    lines = text.splitlines()
    header = HEADER
    check(lines[:1] == [header], f"{path}: no header first: {lines[:1]}")
    rows = []
    for line in lines[1:]:
        row = line.split(",")
        check(line != header, f"{path}: a header again")
        check(len(row) == 9 and STAMP.match(row[0]) is not None and row[2] == CHIPS[0][0],
              f"{path}: not a row: {line!r}")
        rows.append(row)
    return rows


def stamps(rows):
    return [time.mktime(time.strptime(r[0][:19], "%Y-%m-%dT%H:%M:%S")) for r in rows]


def check_in_order_without_gaps(rows, what):
    t = stamps(rows)
    check(len(set(t)) == len(t), f"{what}: a row twice")
    # One chip read back to back: a reading every 1.8-2 s; a row lost leaves a gap twice that.
    for a, b in zip(t, t[1:]):
        check(0 < b - a < 3.5, f"{what}: {b - a:.0f} s between two rows")


def wait_for(condition, limit, what):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    check(False, f"{what}: not after {limit} s")
    return False


def row_count(path):
    try:
        with open(path, encoding="utf-8") as f:
            return sum(1 for line in f if line.endswith("\n")) - 1
    except FileNotFoundError:
        return -1


def check_output_file_rotations():
    print("== --output: copytruncate, rename with SIGHUP, rename without, deleted")
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "readings.csv")
        p = subprocess.Popen([LOG, "--settings", DEMO, "--count", "0", "--every", "1",
                              "--chip", "0", "--format", "csv", "--output", out],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        kept = []  # the rotated files, in order
        wait_for(lambda: row_count(out) >= 2, 15, "two rows")
        # copytruncate, as logrotate does it, right after a row.
        n = row_count(out)
        wait_for(lambda: row_count(out) > n, 5, "a row")
        rotated = os.path.join(d, "readings.csv.1")
        with open(out, "rb") as src, open(rotated, "wb") as dst:
            dst.write(src.read())
        os.truncate(out, 0)
        kept.append(rotated)
        wait_for(lambda: row_count(out) >= 2, 10, "rows after copytruncate")
        # create + SIGHUP: renamed, and told.
        rotated = os.path.join(d, "readings.csv.2")
        os.rename(out, rotated)
        p.send_signal(signal.SIGHUP)
        kept.append(rotated)
        wait_for(lambda: row_count(out) >= 2, 10, "rows after rename and SIGHUP")
        # Renamed without a word: the next row finds the name naming another file.
        rotated = os.path.join(d, "readings.csv.3")
        os.rename(out, rotated)
        kept.append(rotated)
        wait_for(lambda: row_count(out) >= 2, 10, "rows after a rename")
        sizes = [os.path.getsize(f) for f in kept]
        # Deleted: a new file, with its header.
        os.unlink(out)
        wait_for(lambda: row_count(out) >= 2, 10, "rows after the file was deleted")
        p.send_signal(signal.SIGTERM)
        status, stdout, err = finish(p, 5)
        check((status, stdout, err) == (0, "", ""), f"{status} {stdout!r} {err!r}")
        check([os.path.getsize(f) for f in kept] == sizes, "a rotated file written to later")
        rows = []
        for f in kept:
            rows += read_rows(f)
        check_in_order_without_gaps(rows, "the rotated files")
        check_in_order_without_gaps(read_rows(out), "the file after the deletion")
        print(f"{len(rows)} rows in {len(kept)} rotated files, {row_count(out)} after")


def check_full_disk():
    print("== --output on a tmpfs that fills up and frees again")
    d = tempfile.mkdtemp()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", d], check=True)
    try:
        out = os.path.join(d, "readings.csv")
        # A log from an earlier run that ends just short of its page: the next row fits only in
        # part once the disk is full, the short write that once tore a row.
        old = HEADER + "\n" + "".join(f"2026-12-24T09:{i // 60:02d}:{i % 60:02d}+00:00,0,"
                                      f"{CHIPS[0][0]},DS1820,21.50,C,0,0,\n" for i in range(61))
        old += "#" * (4096 - 30 - len(old) - 1) + "\n"
        with open(out, "w", encoding="utf-8") as f:
            f.write(old)
        filler = os.path.join(d, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(fd, b"\0" * 1024) > 0:
                pass
        except OSError:
            pass  # full
        os.close(fd)
        p = subprocess.Popen([LOG, "--settings", DEMO, "--count", "0", "--every", "1",
                              "--chip", "0", "--format", "csv", "--output", out],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(7)  # three or four readings that find no room
        check(os.path.getsize(out) == len(old), f"{os.path.getsize(out) - len(old)} bytes added")
        os.unlink(filler)
        n = row_count(out)
        wait_for(lambda: row_count(out) >= n + 5, 15, "the kept rows, then new ones")
        p.send_signal(signal.SIGTERM)
        status, stdout, err = finish(p, 5)
        check(status == 0, f"exit status {status}: {err}")
        lines = err.splitlines()
        print("\n".join(lines))
        check(len(lines) == 2 and "cannot write to" in lines[0] and "works again" in lines[1],
              f"stderr: {err!r}")
        with open(out, encoding="utf-8") as f:
            text = f.read()
        check(text.startswith(old), "the earlier log changed")
        new = text[len(old):]
        check(new.endswith("\n"), f"a torn row: {new[-80:]!r}")
        rows = [line.split(",") for line in new.splitlines()]
        check(all(len(r) == 9 and STAMP.match(r[0]) for r in rows), f"not rows: {new!r}")
        check_in_order_without_gaps(rows, "across the full disk")
        print(f"{len(rows)} rows after the earlier log")
    finally:
        subprocess.run(["umount", d], check=False)
        os.rmdir(d)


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


if FULL_DISK:
    check_full_disk()
else:
    check_refusals()
    check_reader_that_closes()
    check_json_readings()
    check_sigint_between_rounds()
    check_sigterm_mid_reading()
    check_stop_with_output_blocked()
    check_sighup_without_output()
    check_output_file_rotations()
sys.exit(1 if failures else 0)
