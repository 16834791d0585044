#!/usr/bin/env python3
"""Typing benchmark on a real headless sway (not a test: it prints rates).

Usage: bench/typing/typing_bench.py [BUILD_DIR]

Types a 1000-character text into a foot window with `paneweld type --delay-ms 0`, with
paneweld's default delay and with `wtype`, then a 20,000-character text with
`paneweld type --delay-ms 0` and with `wtype`. Prints for each the characters per second,
from the start of the run until the last character has reached foot, and the number of
characters that arrived wrong, missing or extra.
"""
import difflib
import os
import random
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
sys.path.insert(0, str(ROOT / "tests" / "harness"))
os.environ.setdefault("BUILD_DIR", str(BUILD))

from wlharness import Sway  # noqa: E402

PANEWELD = str(BUILD / "paneweld" / "paneweld")
ALPHABET = ("abcdefghijklmnopqrstuvwxyz" * 3 + "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
            + "      .,;:!?'\"()[]{}<>-_=+*/\\@#$%&~`^|" + "éàüßñ€" + "\n\t")


def make_text(n=1000):
    rng = random.Random(7)
    return "".join(rng.choice(ALPHABET) for _ in range(n))


def mismatches(want: str, got: str) -> int:
    """Characters that differ: replaced, missing or extra."""
    matched = sum(b.size for b in difflib.SequenceMatcher(None, want, got,
                                                          autojunk=False).get_matching_blocks())
    return max(len(want), len(got)) - matched


def run(sway, capture, argv, text):
    before = capture.read_bytes()
    want = before + text.encode()
    start = time.perf_counter()
    r = sway.run(argv, timeout=600)
    if r.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed: {r.stderr.decode(errors='replace')}")
    got = capture.wait_for(want, timeout=300)
    elapsed = time.perf_counter() - start
    # Let stragglers in so that extra characters count too.
    while True:
        time.sleep(0.2)
        later = capture.read_bytes()
        if later == got:
            break
        got = later
    typed = got[len(before):].decode("utf-8", errors="replace")
    return len(text) / elapsed, mismatches(text, typed)


def main():
    with Sway() as sway:
        capture = sway.foot_capture("typing-bench")
        for n, with_default_delay in ((1000, True), (20000, False)):
            text = make_text(n)
            print(f"text: {len(text)} characters, {len(set(text))} distinct")
            rows = [("paneweld --delay-ms 0", [PANEWELD, "type", "--text", text, "--delay-ms", "0"])]
            if with_default_delay:
                rows.append(("paneweld (default delay)", [PANEWELD, "type", "--text", text]))
            rows.append(("wtype", ["wtype", text]))
            results = {}
            for name, argv in rows:
                rate, wrong = run(sway, capture, argv, text)
                results[name] = rate
                print(f"{name:26} {rate:10.1f} chars/s   {wrong} mismatched")
            ratio = results["paneweld --delay-ms 0"] / results["wtype"]
            print(f"paneweld at delay 0 types {ratio:.1f} times as fast as wtype")


if __name__ == "__main__":
    main()
