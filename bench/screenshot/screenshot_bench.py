#!/usr/bin/env python3
"""Screenshot benchmark on a real headless sway (not a test: it prints timings).

Usage: bench/screenshot/screenshot_bench.py [BUILD_DIR] [ROUNDS]

One sway with a 1920x1080 and two 3840x2160 outputs, the second of them turned 90
degrees (a portrait 4K monitor, whose frames paneweld turns back while it shrinks them).
For each output it times, as medians over ROUNDS runs (default 15):
  - `paneweld screenshot --display NAME`, the whole process;
  - `grim -t ppm -o NAME -`, the same capture without shrinking or JPEG (Debian's grim
    has no JPEG);
  - the compositor's own copy, from the copy request to `ready`: the floor for any client;
  - paneweld's work after `ready` (prefault, box filter, JPEG, Base64), in process;
then the turned 4K output against the normal one in interleaved rounds (so that load on
the machine falls on both alike), and `paneweld doctor` against `wayland-info`.
"""
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 15
sys.path.insert(0, str(ROOT / "tests" / "harness"))
os.environ.setdefault("BUILD_DIR", str(BUILD))

from wlharness import Output, Sway  # noqa: E402

PANEWELD = str(BUILD / "paneweld" / "paneweld")
COPY_TIMER = str(BUILD / "bench" / "screenshot" / "screenshot_copy_timer")


def timed(sway, argv):
    start = time.perf_counter()
    r = sway.run(argv, capture_output=False, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = (time.perf_counter() - start) * 1000
    if r.returncode != 0:
        raise RuntimeError(f"{argv} failed: {r.stderr.decode(errors='replace')}")
    return elapsed


def median_ms(sway, argv):
    timed(sway, argv)  # warm the page cache
    return statistics.median(timed(sway, argv) for _ in range(ROUNDS))


def copy_timer(sway, name, rounds):
    r = sway.run([COPY_TIMER, name, str(rounds)], text=True)
    if r.returncode != 0:
        raise RuntimeError(r.stderr)
    return [json.loads(line) for line in r.stdout.splitlines()]


def interleaved(sway, names):
    """Medians of whole runs and of the work after `ready` for each output, one round of
    each in turn; every round is a fresh process, as every real run is."""
    runs = {name: [] for name in names}
    after = {name: [] for name in names}
    for _ in range(ROUNDS):
        for name in names:
            runs[name].append(timed(sway, [PANEWELD, "screenshot", "--display", name]))
            after[name].append(copy_timer(sway, name, 1)[0]["after_ready_ms"])
    return {name: (statistics.median(runs[name]), statistics.median(after[name]))
            for name in names}


def main():
    outputs = [Output(1920, 1080), Output(3840, 2160, x=1920), Output(3840, 2160, x=5760)]
    with Sway(outputs=outputs, keeper=False) as sway:
        sway.command("output HEADLESS-3 transform 90")
        print(f"{ROUNDS} rounds each, medians in ms")
        print(f"{'output':<28}{'paneweld':>10}{'grim ppm':>10}{'copy':>8}"
              f"{'after ready':>13}{'pw/grim':>9}")
        for name, size in (("HEADLESS-1", "1920x1080"), ("HEADLESS-2", "3840x2160"),
                           ("HEADLESS-3", "3840x2160 turned 90")):
            paneweld = median_ms(sway, [PANEWELD, "screenshot", "--display", name])
            grim = median_ms(sway, ["grim", "-t", "ppm", "-o", name, "-"])
            rounds = copy_timer(sway, name, ROUNDS)
            copy = statistics.median(x["copy_ms"] for x in rounds)
            after = statistics.median(x["after_ready_ms"] for x in rounds)
            print(f"{name + ' ' + size:<28}{paneweld:>10.1f}{grim:>10.1f}{copy:>8.1f}"
                  f"{after:>13.1f}{paneweld / grim:>9.2f}")
        pair = interleaved(sway, ["HEADLESS-2", "HEADLESS-3"])
        (normal, normal_after), (turned, turned_after) = pair["HEADLESS-2"], pair["HEADLESS-3"]
        print(f"4K turned vs normal, interleaved: paneweld {turned:.1f} vs {normal:.1f} "
              f"({turned / normal:.2f}), after ready {turned_after:.1f} vs {normal_after:.1f} "
              f"({turned_after / normal_after:.2f})")
        doctor = median_ms(sway, [PANEWELD, "doctor"])
        info = median_ms(sway, ["wayland-info"])
        print(f"doctor {doctor:.1f} ms, wayland-info {info:.1f} ms, ratio {doctor / info:.2f}")


if __name__ == "__main__":
    main()
