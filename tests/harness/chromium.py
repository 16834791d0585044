"""Chromium for tests: an app window on the test compositor with a profile of its own, its log
among the test's logs (see wlharness), and an end that leaves no process and no file behind.

    with Sway() as sway:
        browser = Chromium(page.as_uri(), sway)
        browser.wait_for_log(lambda log: '"READY"' in log)
        ...
        browser.close()                             # else when the compositor closes

With --enable-logging=stderr, the page's console.log lines land in the log as
`"TEXT", source: URL (LINE)`, which is how test pages report to their test.
"""

from __future__ import annotations

import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import cleanup
from wlharness import log_path

# Starting takes 2-10 s on two cores, more on a loaded machine.
START_TIMEOUT = 90


class Chromium:
    def __init__(self, url: str, sway, wrap: list[str] = ()):
        """`wrap` goes before Chromium's command line, as for Sway.foot_capture."""
        self.dir = Path(tempfile.mkdtemp(prefix="wlharness-chromium-"))
        cleanup.track_path(self.dir)
        self.profile = self.dir / "profile"
        home = self.dir / "home"
        tmp = self.dir / "tmp"
        for d in (self.profile, home, tmp):
            d.mkdir()
        self.log_file = log_path("chromium")
        argv = [*wrap, "chromium", "--no-sandbox", "--disable-gpu", f"--user-data-dir={self.profile}",
                "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--enable-logging=stderr",
                "--ozone-platform=wayland", f"--app={url}"]
        # Its home and temporary directory too: Chromium writes its crash database, caches,
        # singleton socket and, where /dev/shm is small, shared memory there.
        full_env = dict(sway.env, HOME=str(home), TMPDIR=str(tmp))
        with open(self.log_file, "wb") as log:
            self.process = subprocess.Popen(argv, env=full_env, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=subprocess.STDOUT,
                                            start_new_session=True)
        cleanup.track_group(self.process.pid)
        self.sway = sway
        sway.clients.append(self)

    def log(self) -> str:
        try:
            return self.log_file.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_for_log(self, predicate, timeout: float = START_TIMEOUT, what: str = "the log"):
        """Waits until predicate(log text) holds and returns what it returned; fails early
        when the browser exits."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.log()
            value = predicate(text)
            if value:
                return value
            if self.process.poll() is not None:
                raise RuntimeError(f"Chromium exited with status {self.process.returncode} "
                                   f"while waiting for {what}; its log: {self.log_file}")
            if time.monotonic() > deadline:
                raise TimeoutError(f"timed out waiting for {what}; Chromium's log: "
                                   f"{self.log_file}")
            time.sleep(0.05)

    def close(self):
        """Ends the browser and every helper it started, then removes its profile: a browser
        still running would write to the profile again ("Local State") as it shuts down."""
        if self.process is None:
            return
        cleanup.stop(self.process, grace=10, mentioning=str(self.dir))
        cleanup.forget_group(self.process.pid)
        self.process = None
        shutil.rmtree(self.dir, ignore_errors=True)
        cleanup.forget_path(self.dir)
        if self in self.sway.clients:
            self.sway.clients.remove(self)
