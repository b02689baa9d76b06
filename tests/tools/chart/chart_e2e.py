"""qx517-chart under Xvfb, watched from outside (run by chart_e2e.sh on its own D-Bus session).

Live: the demo settings (the simulated net, port type 0) read every 2 s; once each chip has a few
readings its current value must be a temperature through the accessibility bus, and a
screenshot must hold both lines' colours. Ctrl+Q during a reading must end the program within a
reading's time, with status 0.

Log: a qx517-log CSV in which chip 0's logger stopped for 100 minutes and chip 1 has a failed
reading; each line must be drawn in two pieces with a gap between them, and the values must be
the log's. A log named before it exists is shown once it appears; a FIFO is refused without
the program blocking in its open.

Usage: chart_e2e.py QX517_CHART DEMO_SETTINGS WORK_DIR
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

EXE, DEMO, WORK = sys.argv[1:4]
# The lines' colours in the window (tools/chart/window/window.cpp).
COLOURS = {0: (214, 39, 40), 1: (31, 90, 214)}
MAX_NODES = 2000


def log(*args):
    print("chart_e2e:", *args, flush=True)


def fail(what, program=None):
    log("FAIL:", what)
    if program is not None:
        program.kill()
        out = program.communicate()[0]
        log("--- program output\n" + out)
    sys.exit(1)


def start(*args):
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
    return subprocess.Popen([EXE, *args], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, cwd=WORK)


def window(program):
    try:
        out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                              "^QX517 chart"], capture_output=True, text=True, timeout=20)
    except subprocess.TimeoutExpired:
        fail("the window did not appear", program)
    return out.stdout.split()[0]


def walk(root):
    stack, seen = [root], 0
    while stack and seen < MAX_NODES:
        node = stack.pop()
        seen += 1
        yield node
        for i in reversed(range(node.get_child_count())):
            child = node.get_child_at_index(i)
            if child is not None:
                stack.append(child)


def labels(program, want, timeout):
    """Waits until each label described as a key of want has a name matching its pattern."""
    deadline = time.monotonic() + timeout
    names = {}
    while True:
        try:
            desktop = Atspi.get_desktop(0)
            for i in range(desktop.get_child_count()):
                app = desktop.get_child_at_index(i)
                if app is None or app.get_name() != "qx517-chart":
                    continue
                app.set_cache_mask(Atspi.Cache.NONE)
                app.clear_cache()
                for node in walk(app):
                    if node.get_role() == Atspi.Role.LABEL and node.get_description() in want:
                        names[node.get_description()] = node.get_name()
        except GLib.Error as e:
            log("while looking:", e.message)
        if all(re.search(p, names.get(d, "")) for d, p in want.items()):
            log("labels:", names)
            return names
        if time.monotonic() > deadline:
            fail(f"labels never matched {want}; last seen {names}", program)
        time.sleep(0.2)


def screenshot(name):
    path = os.path.join(WORK, name)
    subprocess.run(["import", "-window", "root", path], check=True, timeout=20)
    ppm = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], check=True,
                         capture_output=True, timeout=20).stdout
    # P6, width, height, maxval, then the pixels
    fields = ppm.split(maxsplit=4)
    width, height = int(fields[1]), int(fields[2])
    return width, height, fields[4]


def rows_of(shot, colour):
    """For each row of the screenshot, the columns whose pixel is the colour."""
    width, height, data = shot
    out = {}
    for y in range(height):
        line = data[y * width * 3:(y + 1) * width * 3]
        xs = [x for x in range(width)
              if all(abs(line[3 * x + k] - colour[k]) <= 24 for k in range(3))]
        if xs:
            out[y] = xs
    return out


def pieces(xs, join=4):
    """Runs of columns, those closer than join pixels taken as one."""
    runs = []
    for x in xs:
        if runs and x - runs[-1][1] <= join:
            runs[-1][1] = x
        else:
            runs.append([x, x])
    return runs


def close(program, win, bound):
    subprocess.run(["xdotool", "windowfocus", "--sync", win], timeout=10, check=False)
    begin = time.monotonic()
    subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+q"], timeout=10, check=True)
    try:
        status = program.wait(timeout=bound)
    except subprocess.TimeoutExpired:
        fail(f"the program did not end within {bound} s of Ctrl+Q", program)
    took = time.monotonic() - begin
    log(f"ended {took:.2f} s after Ctrl+Q, status {status}")
    if status != 0:
        fail(f"exit status {status}: {program.communicate()[0]}")
    return took


def main():
    subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--reply-timeout=10000",
                    "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                   check=True, capture_output=True, timeout=15)
    Atspi.set_timeout(5000, 10000)

    log("== the command line, before any window")
    for args, code, out, err in [
            (["--version"], 0, r"^qx517-chart \d+\.\d+", r"^$"),
            (["--help"], 0, r"--every SECONDS", r"^$"),
            (["--every", "0.5"], 2, r"^$", r"from 1 to 86400.*not '0.5' \(see qx517-chart --help\)"),
            (["--log", "a.csv", "b.csv"], 2, r"^$", r"one log file only")]:
        p = subprocess.run([EXE, *args], capture_output=True, text=True, timeout=20,
                           env=dict(os.environ, DISPLAY=""))
        if p.returncode != code or not re.search(out, p.stdout) or not re.search(err, p.stderr):
            fail(f"{args}: status {p.returncode}, stdout {p.stdout!r}, stderr {p.stderr!r}")

    log("== live, the simulated net every 2 s")
    program = start("--settings", DEMO, "--every", "2")
    win = window(program)
    temperature = r"^-?\d+\.\d\d °C$"
    labels(program, {"chip 0 readings": r"^([2-9]|\d\d+) readings shown, 0 failed$",
                     "chip 1 readings": r"^([2-9]|\d\d+) readings shown, 0 failed$",
                     "chip 0 current": temperature, "chip 1 current": temperature}, 30)
    shot = screenshot("live.png")
    for chip, colour in COLOURS.items():
        rows = rows_of(shot, colour)
        count = sum(len(xs) for xs in rows.values())
        log(f"chip {chip}: {count} pixels of its colour")
        if count < 40:
            fail(f"chip {chip}'s line is not in the screenshot", program)
    # Ctrl+Q comes in the middle of a reading or between two: either way the program ends
    # within a reading's time (1.8 s of conversion and a little more; the sanitizers add some).
    close(program, win, 4)

    log("== a log with a stop and a failed reading")
    path = os.path.join(WORK, "tture.csv")
    t0 = 1798103702  # 2026-12-24T09:15:02Z
    rows = ["time,chip,id,family,value,unit,status,driver_result"]
    for i in range(31):  # every ten minutes for five hours
        t = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(t0 + i * 600))
        if not 10 < i < 20:  # chip 0's logger stopped
            rows.append(f"{t},0,8F0008019D4A2110,DS1820,20.00,C,0,0")
        if i == 15:
            rows.append(f"{t},1,6D00000B7C33E528,DS18B20,,C,9,-17")
        else:
            rows.append(f"{t},1,6D00000B7C33E528,DS18B20,25.00,C,0,0")
    with open(path, "w") as f:
        f.write("\n".join(rows) + "\n")
    program = start("--log", path)
    win = window(program)
    labels(program, {"chip 0 current": r"^20\.00 °C$", "chip 1 current": r"^25\.00 °C$",
                     "chip 0 readings": r"^22 readings shown, 0 failed$",
                     "chip 1 readings": r"^31 readings shown, 1 failed$"}, 20)
    time.sleep(0.5)  # the repaint after the last change
    shot = screenshot("log.png")
    for chip, colour in COLOURS.items():
        rows = rows_of(shot, colour)
        if not rows:
            fail(f"chip {chip}'s line is not in the screenshot", program)
        # The line is level: the row with most of its colour is the line, not the legend.
        y = max(rows, key=lambda r: len(rows[r]))
        runs = pieces(rows[y])
        log(f"chip {chip}: row {y}, pieces {runs}")
        if len(runs) != 2 or runs[1][0] - runs[0][1] < 20:
            fail(f"chip {chip}'s line is not two pieces with a gap: {runs}", program)
        if min(r[1] - r[0] for r in runs) < 40:
            fail(f"chip {chip}'s pieces are too short: {runs}", program)
    # SIGTERM closes the window as Ctrl+Q does: status 0, not killed by the signal.
    program.send_signal(signal.SIGTERM)
    try:
        status = program.wait(timeout=4)
    except subprocess.TimeoutExpired:
        fail("the program did not end within 4 s of SIGTERM", program)
    log(f"ended after SIGTERM, status {status}")
    if status != 0:
        fail(f"exit status {status} after SIGTERM")
    # SIGHUP (its terminal closed) too.
    program = start("--log", path)
    window(program)
    program.send_signal(signal.SIGHUP)
    try:
        status = program.wait(timeout=4)
    except subprocess.TimeoutExpired:
        fail("the program did not end within 4 s of SIGHUP", program)
    log(f"ended after SIGHUP, status {status}")
    if status != 0:
        fail(f"exit status {status} after SIGHUP")

    log("== started before the logger: the file waited for with the window open")
    later = os.path.join(WORK, "later.csv")
    program = start(later)
    window(program)
    shutil.copy(path, later)
    labels(program, {"chip 0 current": r"^20\.00 °C$", "chip 1 current": r"^25\.00 °C$"}, 20)
    stop(program, "the log appeared")

    log("== a FIFO: refused at once, the window open, nothing waiting for a click")
    fifo = os.path.join(WORK, "fifo")
    os.mkfifo(fifo)
    program = start(fifo)
    window(program)
    out = stop(program, "a FIFO was refused")
    if "not showing" not in out or "a FIFO" not in out:
        fail(f"no word of the FIFO on stderr: {out!r}")
    log("PASS")


def stop(program, what):
    program.send_signal(signal.SIGTERM)
    try:
        out = program.communicate(timeout=4)[0]
    except subprocess.TimeoutExpired:
        fail(f"the program did not end within 4 s of SIGTERM after {what}", program)
    if program.returncode != 0:
        fail(f"exit status {program.returncode} after {what}: {out}")
    return out


if __name__ == "__main__":
    main()
