#!/usr/bin/env python3
"""What paneweld's pacing costs, on a real headless sway (not a test: it prints figures).

Usage: bench/typing/pacing_bench.py [BUILD_DIR] [--sockets N]

With N other Unix sockets open on the system (8,000 unless told), prints:
- the CPU that `paneweld type` takes while it waits on a focused foot that reads nothing,
  over the 10 s until it gives up;
- characters per second, and paneweld's CPU, for 20,000 characters at delay 0 into foot and
  into Chromium: with every client in view, with paneweld in a network namespace of its
  own, with the clients in one of their own, and beside a stopped foot on another workspace
  that 150 earlier runs filled with keymaps.
A rate runs from the start of the run until the last character has reached the client.
"""
import argparse
import os
import random
import resource
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "harness"))
sys.path.insert(0, str(ROOT / "paneweld" / "tests"))

parser = argparse.ArgumentParser()
parser.add_argument("build", nargs="?", default=str(ROOT / "build"))
parser.add_argument("--sockets", type=int, default=8000)
ARGS = parser.parse_args()
BUILD = Path(ARGS.build).resolve()
os.environ.setdefault("BUILD_DIR", str(BUILD))

from typing_page import TypingPage  # noqa: E402
from wlharness import Sway  # noqa: E402

PANEWELD = str(BUILD / "paneweld" / "paneweld")
NETNS = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]


def make_text(n=20000):
    rng = random.Random(7)
    alphabet = ("abcdefghijklmnopqrstuvwxyz" * 3 + "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                + "      .,;:!?'\"()[]{}<>-_=+*/\\@#$%&~`^|")
    return "".join(rng.choice(alphabet) for _ in range(n))


def timed_run(sway, argv):
    """Runs argv to its end; returns (status, stderr, seconds, CPU seconds it used)."""
    start = time.perf_counter()
    p = subprocess.Popen(argv, env=sway.env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, err, time.perf_counter() - start, usage.ru_utime + usage.ru_stime


def into_foot(sway, capture, prefix, text):
    before = capture.size()
    start = time.perf_counter()
    status, err, _, cpu = timed_run(sway, [*prefix, PANEWELD, "type", "--text", text,
                                           "--delay-ms", "0"])
    if status != 0:
        return f"failed: {err.decode(errors='replace').strip()}"
    got = capture.wait_for(capture.read_bytes()[:before] + text.encode(), timeout=300)
    elapsed = time.perf_counter() - start
    exact = got[before:] == text.encode()
    return f"{len(text) / elapsed:9.0f} chars/s, CPU {cpu:5.2f} s{'' if exact else ', NOT EXACT'}"


def into_chromium(sway, page, prefix, text):
    page.focus(sway)
    start = time.perf_counter()
    status, err, _, cpu = timed_run(sway, [*prefix, PANEWELD, "type", "--text", text,
                                           "--delay-ms", "0"])
    if status != 0:
        return f"failed: {err.decode(errors='replace').strip()}"
    page.settle(sway)
    elapsed = time.perf_counter() - start
    # Focused again, the page may have selected its field, which the text then replaces.
    exact = page.value().endswith(text)
    return f"{len(text) / elapsed:9.0f} chars/s, CPU {cpu:5.2f} s{'' if exact else ', NOT EXACT'}"


def main():
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit[1], limit[1]))
    others = [socket.socketpair() for _ in range(ARGS.sockets // 2)]
    print(f"{len(others) * 2} other Unix sockets open")
    text = make_text()

    with Sway() as sway:
        waiting = sway.foot_capture("waiting")
        os.kill(waiting.process.pid, signal.SIGSTOP)
        status, err, seconds, cpu = timed_run(sway, [PANEWELD, "type", "--text", text,
                                                     "--delay-ms", "0"])
        os.kill(waiting.process.pid, signal.SIGCONT)
        print(f"waiting on a stopped focused foot: status {status} after {seconds:.1f} s, "
              f"CPU {cpu:.2f} s ({100 * cpu / seconds:.1f}% of a core)")

    for name, paneweld_prefix, client_prefix, stopped in (
            ("every client in view", [], [], False),
            ("paneweld in a network namespace", NETNS, [], False),
            ("clients in a network namespace", [], NETNS, False),
            ("beside a stopped foot", [], [], True)):
        with Sway() as sway:
            page = TypingPage(sway, PANEWELD, wrap=client_prefix)
            try:
                foot = sway.foot_capture("typed", wrap=client_prefix)
                if stopped:
                    sway.command("workspace 2")
                    idle = sway.foot_capture("stopped")
                    os.kill(idle.process.pid, signal.SIGSTOP)
                    sway.command("workspace 1")
                    sway.focus("typed")
                    for _ in range(150):
                        sway.run([PANEWELD, "type", "--text", "."])
                    foot.wait_for("." * 150, timeout=60)
                print(f"{name}:")
                print(f"  foot     {into_foot(sway, foot, paneweld_prefix, text)}")
                print(f"  Chromium {into_chromium(sway, page, paneweld_prefix, text)}")
                if stopped:
                    os.kill(idle.process.pid, signal.SIGCONT)
            finally:
                page.close()
    for a, b in others:
        a.close()
        b.close()


if __name__ == "__main__":
    main()
