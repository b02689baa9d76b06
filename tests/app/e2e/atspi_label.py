"""Reads a label of a running Qt program through the accessibility bus (AT-SPI).

Waits for application APP to show a label named LABEL, runs the command after "--" (the click
that starts a reading), then watches that same label until its name matches EXPECT. Prints
every name the label went through. With --dialog TEXT a message box saying TEXT must come up
first; it is closed with Enter. Exit 0 on a match, 1 otherwise; every wait is bounded by
--timeout.
"""

import argparse
import re
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

MAX_NODES = 1000  # the window has a dozen widgets; a runaway tree is a failure, not a hang


def log(*args):
    print("atspi:", *args, flush=True)


def find_app(name):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == name:
            return app
    return None


def walk(root):
    """Every node under root, depth first, at most MAX_NODES of them."""
    stack, seen = [root], 0
    while stack and seen < MAX_NODES:
        node = stack.pop()
        seen += 1
        yield node
        for i in reversed(range(node.get_child_count())):
            child = node.get_child_at_index(i)
            if child is not None:
                stack.append(child)


def find_label(app, name):
    for node in walk(app):
        if node.get_role() == Atspi.Role.LABEL and node.get_name() == name:
            return node
    return None


def dump(app):
    for node in walk(app):
        log("  tree:", node.get_role_name(), repr(node.get_name()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--label", required=True, help="the label's name before the command")
    parser.add_argument("--expect", required=True, help="regex its name must reach")
    parser.add_argument("--timeout", type=float, default=20.0)
    parser.add_argument("--dialog", help="text of a message box to see and close first")
    parser.add_argument("command", nargs="+", help="run once the label is found")
    args = parser.parse_args()
    expect = re.compile(args.expect)
    deadline = time.monotonic() + args.timeout

    # The program reads its chips on its GUI thread, so a call made during a reading is
    # answered only after it; wait that long rather than count it as an error.
    Atspi.set_timeout(5000, 10000)

    app = label = None
    while label is None:
        if time.monotonic() > deadline:
            log(f"no label {args.label!r} in application {args.app!r}"
                if app else f"application {args.app!r} is not on the accessibility bus")
            if app:
                dump(app)
            return 1
        try:
            app = find_app(args.app)
            if app is not None:
                # Names change under us; always ask the program itself.
                app.set_cache_mask(Atspi.Cache.NONE)
                app.clear_cache()
                label = find_label(app, args.label)
        except GLib.Error as e:
            log("while looking:", e.message)
        if label is None:
            time.sleep(0.1)
    log(f"found label {args.label!r}")

    subprocess.run(args.command, check=True, timeout=10)

    names = [args.label]
    dialog_seen = args.dialog is None
    while True:
        if not dialog_seen:
            try:
                app.clear_cache()
                if any(n.get_name() == args.dialog for n in walk(app)):
                    log(f"message box: {args.dialog!r}")
                    dialog_seen = True
                    subprocess.run(["xdotool", "key", "Return"], check=True, timeout=10)
            except GLib.Error as e:
                log("while looking for the message box:", e.message)
        try:
            label.clear_cache()
            name = label.get_name()
        except GLib.Error as e:
            log("while reading the label:", e.message)
            name = None
        if name is not None and name != names[-1]:
            names.append(name)
            log(f"label is {name!r}")
        if dialog_seen and name is not None and expect.search(name):
            log("seen:", " -> ".join(repr(n) for n in names))
            return 0
        if time.monotonic() > deadline:
            if not dialog_seen:
                log(f"no message box {args.dialog!r}")
                dump(app)
            log(f"the label never matched {args.expect!r}; seen:",
                " -> ".join(repr(n) for n in names))
            return 1
        time.sleep(0.05)


if __name__ == "__main__":
    sys.exit(main())
