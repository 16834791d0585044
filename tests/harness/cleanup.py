"""Ending what a test started: process groups, helpers that left their group, and temporary
directories, also when the test process itself is killed (a test timeout sends SIGKILL).

A watcher process holds the read end of a pipe whose write end only the test process holds.
The test tells it each group and directory it creates and forgets them once it has cleaned
them up itself; when the pipe reaches end of file with something still on its list, the test
died without cleaning up, and the watcher ends those processes and removes those directories.

Run as a script, this file is that watcher.
"""

from __future__ import annotations

import atexit
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

_watcher: subprocess.Popen | None = None


def _tell(line: str):
    global _watcher
    if _watcher is None:
        _watcher = subprocess.Popen([sys.executable, os.path.abspath(__file__)],
                                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                    start_new_session=True, text=True)
        atexit.register(_stop_watcher)
    _watcher.stdin.write(line + "\n")
    _watcher.stdin.flush()


def _stop_watcher():
    global _watcher
    if _watcher is not None:
        _watcher.stdin.close()
        _watcher.wait(timeout=30)
        _watcher = None


def track_group(pgid: int):
    _tell(f"group +{pgid}")


def forget_group(pgid: int):
    _tell(f"group -{pgid}")


def track_path(path: Path | str):
    _tell(f"path +{path}")


def forget_path(path: Path | str):
    _tell(f"path -{path}")


def living(group: int | None = None, mentioning: str | None = None) -> list[int]:
    """Processes that have not exited (zombies count as exited) and that belong to `group` or
    name `mentioning` on their command line: a helper that left the group (Chromium's crash
    handler starts a session of its own) still names the directory it was given."""
    found = []
    # The directory itself or something in it, not a longer name that starts the same.
    needles = [] if mentioning is None else [
        mentioning.rstrip("/").encode() + end for end in (b"/", b"\0")]
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            if fields[0] == b"Z":
                continue
            if group is not None and int(fields[2]) == group:
                found.append(int(entry))
            elif mentioning is not None:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    cmdline = f.read()
                if any(n in cmdline for n in needles):
                    found.append(int(entry))
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            continue
    return [pid for pid in found if pid != os.getpid()]


def _signal_group(pgid: int, sig: int):
    try:
        os.killpg(pgid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def _signal_all(pids, sig: int):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except (ProcessLookupError, PermissionError):
            pass


def _wait_gone(group, mentioning, timeout) -> bool:
    deadline = time.monotonic() + timeout
    while living(group, mentioning):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def stop(process: subprocess.Popen, grace: float = 5, mentioning: str | None = None):
    """Ends a process started in a session of its own: SIGTERM to its group, then SIGKILL to
    what is left after `grace` seconds; returns once no process of the group, and none that
    names `mentioning`, is left. The group's leader is reaped."""
    pgid = process.pid
    if process.poll() is None:
        _signal_group(pgid, signal.SIGTERM)
    try:
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        pass
    if not _wait_gone(pgid, mentioning, grace):
        _signal_group(pgid, signal.SIGKILL)
        if mentioning:
            _signal_all(living(None, mentioning), signal.SIGKILL)
        _wait_gone(pgid, mentioning, 30)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass
    if process.stdout is not None:
        process.stdout.close()
    if process.stdin is not None:
        process.stdin.close()


def _watch():
    """The watcher's loop: until end of file, then clean up what is still listed."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # a ^C for the test must not end its watcher
    groups: set[int] = set()
    paths: set[str] = set()
    for line in sys.stdin:
        kind, _, rest = line.rstrip("\n").partition(" ")
        listed = groups if kind == "group" else paths
        value = int(rest[1:]) if kind == "group" else rest[1:]
        if rest.startswith("+"):
            listed.add(value)
        else:
            listed.discard(value)
    for pgid in groups:
        _signal_group(pgid, signal.SIGKILL)
    for path in paths:
        _signal_all(living(None, path), signal.SIGKILL)
    deadline = time.monotonic() + 30
    while any(living(g) for g in groups) or any(living(None, p) for p in paths):
        if time.monotonic() > deadline:
            break
        time.sleep(0.05)
    for path in paths:
        shutil.rmtree(path, ignore_errors=True)


if __name__ == "__main__":
    _watch()
