"""A Chromium window on the test compositor with a text field that reports, in the
browser's log, every key it gets and its value."""
import json
import re
import time
from pathlib import Path

from chromium import Chromium
from wlharness import _wait

PAGE = Path(__file__).resolve().parent / "data" / "typing.html"
SETTLED = '"KEY ["F13",'  # the page's report of the key that marks the end of a text


class TypingPage:
    """A Chromium window showing a text field that reports its value in the browser log;
    `paneweld` types its probes and end marks, `wrap` goes before Chromium's command line."""

    def __init__(self, sway, paneweld, wrap=()):
        self.paneweld = paneweld
        self.browser = Chromium(PAGE.as_uri(), sway, wrap=wrap)
        self.browser.wait_for_log(lambda log: '"READY"' in log, what="the Chromium page")
        self.focus(sway)
        # The page can report itself ready before the window takes keys, above all on a busy
        # machine: type a probe character until one arrives. Later checks start from it.
        deadline = time.monotonic() + 60
        while not self.value():
            if time.monotonic() > deadline:
                raise TimeoutError("the Chromium text field never received a key")
            sway.run([self.paneweld, "type", "--text", "."], timeout=30)
            try:
                _wait(lambda: self.value(), 2, "the probe character")
            except TimeoutError:
                pass
        # A probe that took longer than that is still on its way.
        self.settle(sway)

    def focus(self, sway):
        window = _wait(lambda: next((w for w in sway.windows()
                                     if str(w.get("app_id")).startswith("chrome-")), None),
                       30, "the Chromium window")
        sway.command(f"[con_id={window['id']}] focus")

    def settle(self, sway):
        """Returns once the page has handled every key sent so far, however long a loaded
        machine makes that take: F13, which types nothing, goes after them and arrives last."""
        count = self.browser.log().count(SETTLED)
        r = sway.run([self.paneweld, "key-sequence", "--keys", "F13"])
        if r.returncode != 0:
            raise AssertionError(f"paneweld key-sequence failed: {r.stderr!r}")
        self.browser.wait_for_log(lambda log: log.count(SETTLED) > count, timeout=120,
                                  what="the page to handle every key")

    def typed(self, sway, text, delay_ms=0) -> str:
        """Types `text`, at paneweld's default delay when `delay_ms` is None, and returns the
        field's value once every key has been handled."""
        delay = [] if delay_ms is None else ["--delay-ms", str(delay_ms)]
        r = sway.run([self.paneweld, "type", "--text", text, *delay], timeout=300)
        if r.returncode != 0:
            raise AssertionError(f"paneweld type failed: {r.stderr!r}")
        self.settle(sway)
        return self.value()

    def value(self) -> str:
        values = re.findall(r'"VALUE (".*?")", source', self.browser.log())
        return json.loads(values[-1]) if values else ""

    def alive(self) -> bool:
        return self.browser.process.poll() is None

    def keys(self) -> list:
        return [json.loads(k) for k in re.findall(r'"KEY (\[.*?\])", source', self.browser.log())]

    def close(self):
        self.browser.close()
