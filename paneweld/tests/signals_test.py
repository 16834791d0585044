"""paneweld runs that hold keys or a button, ended by SIGTERM, SIGINT or SIGHUP on a headless
sway: wev and Chromium see everything let go and no modifier left held. And a holder whose
compositor dies ends instead of waiting forever.

Usage: signals_test.py PANEWELD
"""
import ctypes
import json
import os
import re
import signal
import subprocess
import sys
import unittest

from typing_page import TypingPage
from wlharness import Sway, _wait

PANEWELD = None
SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
CONTROL, SHIFT = 0x4, 0x1
PR_SET_CHILD_SUBREAPER = 36

KEY = re.compile(r"wl_keyboard\] key: .*key: (\d+); state: (\d)")
BUTTON = re.compile(r"wl_pointer\] button: .*button: (\d+).*state: (\d)")
DEPRESSED = re.compile(r"^\s+depressed: ([0-9a-f]{8})")


def wev_events(text):
    """("key", xkb code, state), ("button", code, state) and ("mods", depressed) in order."""
    events = []
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if "wl_keyboard] modifiers" in line:
            m = DEPRESSED.match(lines[i + 1]) if i + 1 < len(lines) else None
            if m:
                events.append(("mods", int(m.group(1), 16)))
            continue
        m = KEY.search(line) or BUTTON.search(line)
        if m:
            kind = "key" if "wl_keyboard" in line else "button"
            events.append((kind, int(m.group(1)), int(m.group(2))))
    return events


def presses(events):
    return [e for e in events if e[0] in ("key", "button") and e[2] == 1]


def still_down(events):
    """Keys and buttons pressed and not released, in press order."""
    down = []
    for kind, code, state in (e for e in events if e[0] in ("key", "button")):
        if state == 1:
            down.append((kind, code))
        elif (kind, code) in down:
            down.reverse()
            down.remove((kind, code))
            down.reverse()
    return down


def wait_until(predicate, timeout, what):
    """Polls often: a run is signalled as soon as it is seen pressing."""
    _wait(predicate, timeout, what, interval=0.002)


class StoppedRunsLetGo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sway = Sway().__enter__()
        try:
            cls.wev = cls.sway.wev(filters=["wl_pointer", "wl_keyboard"])
            cls.rect = cls.sway.window("wev")["rect"]
        except BaseException:
            cls.sway.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.sway.close()

    def at(self, dx, dy):
        """Global coordinates of a point in wev's window, as texts."""
        return str(self.rect["x"] + dx), str(self.rect["y"] + dy)

    def point(self, dx, dy):
        x, y = self.at(dx, dy)
        return ["--x", x, "--y", y]

    def events(self, mark=0):
        return wev_events(self.wev.read())[mark:]

    def start(self, args):
        return subprocess.Popen([PANEWELD, *args], env=self.sway.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def stop_when_pressing(self, args, sig, pressed):
        """Starts a run, sends `sig` once wev has seen `pressed` presses of it, and returns
        the run's status, output and what wev saw of it; the status is 0 when the run ended
        before the signal came."""
        mark = len(self.events())
        p = self.start(args)
        try:
            wait_until(lambda: len(presses(self.events(mark))) >= pressed or p.poll() is not None,
                       60, f"{args[0]} to press")
            p.send_signal(sig)
            out, err = p.communicate(timeout=60)
        finally:
            p.kill()
            p.wait()
        # The run waited for the compositor before it ended, so wev has it all, or will
        # have it by the time this click of a later run arrives.
        return p.returncode, out, err, self.plain_click(mark)

    def plain_click(self, mark):
        """A later plain click into wev; returns the events from `mark` up to its press, and
        checks that it arrives with no modifier held."""
        clicks = self.events().count(("button", 272, 0))
        r = self.sway.run([PANEWELD, "pointer-click", *self.point(300, 300)])
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_until(lambda: self.events().count(("button", 272, 0)) > clicks, 30,
                   "the plain click")
        events = self.events()
        # Its press is the last one: everything before it came from earlier runs.
        press = len(events) - 1 - events[::-1].index(("button", 272, 1))
        mods = [e[1] for e in events[:press] if e[0] == "mods"]
        self.assertEqual(mods[-1] if mods else 0, 0, "the plain click arrived with modifiers")
        return events[mark:press]

    def check_stopped(self, status, out, err, sig):
        self.assertEqual((status, out, err), (-sig, b"", b""), f"{sig!r}: {err!r}")

    def check_let_go(self, events):
        self.assertEqual(still_down(events), [])
        mods = [e[1] for e in events if e[0] == "mods"]
        self.assertEqual(mods[-1] if mods else 0, 0)

    def test_hold_key_lets_go_last_pressed_first(self):
        for sig in SIGNALS:
            with self.subTest(signal=sig.name):
                args = ["hold-key", "--key", "ctrl", "--key", "shift", "--key", "x",
                        "--duration-ms", "600000"]
                status, out, err, events = self.stop_when_pressing(args, sig, 3)
                self.check_stopped(status, out, err, sig)
                self.check_let_go(events)
                keys = [e[1:] for e in events if e[0] == "key"]
                # Control and Shift (xkb 9 and 10), then x (13); released the other way round.
                self.assertEqual(keys, [(9, 1), (10, 1), (13, 1), (13, 0), (10, 0), (9, 0)])
                self.assertIn(("mods", CONTROL | SHIFT), events)

    def test_key_sequence_repeats_stop_between_presses(self):
        for sig in SIGNALS:
            with self.subTest(signal=sig.name):
                args = ["key-sequence", "--keys", "ctrl+shift+a", "--repeat", "100000"]
                status, out, err, events = self.stop_when_pressing(args, sig, 6)
                self.check_stopped(status, out, err, sig)
                self.check_let_go(events)
                a_presses = [e for e in events if e == ("key", 13, 1)]
                self.assertLess(len(a_presses), 100000)

    def test_long_type_stops_midway(self):
        text = "".join("abcdefghij"[i % 10] for i in range(20000))
        for sig in SIGNALS:
            with self.subTest(signal=sig.name):
                status, out, err, events = self.stop_when_pressing(
                    ["type", "--text", text], sig, 2)
                self.check_stopped(status, out, err, sig)
                self.check_let_go(events)
                self.assertLess(len(presses(events)), len(text))

    def test_click_with_a_modifier_stops_between_clicks(self):
        for sig in SIGNALS:
            with self.subTest(signal=sig.name):
                args = ["pointer-click", *self.point(200, 200), "--modifier", "ctrl",
                        "--count", "40"]
                status, out, err, events = self.stop_when_pressing(args, sig, 2)
                self.check_stopped(status, out, err, sig)
                self.check_let_go(events)
                clicks = [e for e in events if e == ("button", 272, 1)]
                self.assertGreaterEqual(len(clicks), 1)
                self.assertLess(len(clicks), 40)
                self.assertIn(("mods", CONTROL), events)

    def test_drag_lets_go_of_the_button(self):
        for sig in SIGNALS:
            with self.subTest(signal=sig.name):
                (from_x, from_y), (to_x, to_y) = self.at(100, 100), self.at(900, 700)
                args = ["pointer-drag", "--from-x", from_x, "--from-y", from_y,
                        "--to-x", to_x, "--to-y", to_y]
                # A drag lasts a fifth of a second: on a busy machine it may end before the
                # signal comes. Such a run holds nothing; try again.
                for _ in range(20):
                    status, out, err, events = self.stop_when_pressing(args, sig, 1)
                    self.check_let_go(events)
                    if status != 0:
                        break
                self.check_stopped(status, out, err, sig)
                self.assertEqual([e for e in events if e[0] == "button"],
                                 [("button", 272, 1), ("button", 272, 0)])

    def test_after_sigkill_the_next_keyboard_run_clears_the_modifiers(self):
        # SIGKILL cannot be caught: the compositor releases the keys of the vanished keyboard
        # but may leave its modifiers in place. Any later run that sends a key restates them.
        args = ["hold-key", "--key", "ctrl", "--key", "shift", "--key", "x",
                "--duration-ms", "600000"]
        mark = len(self.events())
        p = self.start(args)
        wait_until(lambda: len(presses(self.events(mark))) >= 3, 60, "hold-key to press")
        p.kill()
        p.communicate(timeout=60)
        r = self.sway.run([PANEWELD, "key-sequence", "--keys", "F13"])
        self.assertEqual(r.returncode, 0, r.stderr)
        events = self.plain_click(mark)
        self.assertEqual(still_down(events), [])


def last_click(log):
    """The last click the page reported: [button, ctrl, shift, alt]."""
    return json.loads(re.findall(r'"CLICK (\[.*?\])"', log)[-1])


class StoppedRunsInChromium(unittest.TestCase):
    def test_a_later_click_arrives_without_modifiers(self):
        with Sway() as sway:
            page = TypingPage(sway, PANEWELD)
            try:
                window = next(w for w in sway.windows()
                              if str(w.get("app_id")).startswith("chrome-"))
                x, y = window["rect"]["x"] + 200, window["rect"]["y"] + 200
                for args, seen in (
                        (["hold-key", "--key", "ctrl", "--key", "shift", "--key", "x",
                          "--duration-ms", "600000"],
                         lambda log: re.search(r'"KEY \["[xX]",true,true,false\]"', log)),
                        (["pointer-click", "--x", str(x), "--y", str(y), "--modifier", "ctrl",
                          "--count", "40"],
                         lambda log: '"CLICK [0,true,false,false]"' in log)):
                    with self.subTest(run=args[0]):
                        p = subprocess.Popen([PANEWELD, *args], env=sway.env,
                                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE)
                        try:
                            page.browser.wait_for_log(seen, timeout=120, what=f"{args[0]}")
                            p.send_signal(signal.SIGTERM)
                            out, err = p.communicate(timeout=60)
                        finally:
                            p.kill()
                            p.wait()
                        self.assertEqual((p.returncode, out, err), (-signal.SIGTERM, b"", b""))
                        clicks = page.browser.log().count('"CLICK [')
                        r = sway.run([PANEWELD, "pointer-click", "--x", str(x), "--y", str(y)])
                        self.assertEqual(r.returncode, 0, r.stderr)
                        # Clicks of the stopped run that Chromium had not handled yet still
                        # come in, each with ctrl; the plain click comes after all of them. So
                        # the wait is for it to be the last, which it never is with ctrl held.
                        page.browser.wait_for_log(
                            lambda log: (log.count('"CLICK [') > clicks
                                         and last_click(log) == [0, False, False, False]),
                            timeout=120, what="the plain click without modifiers, last")
                        self.assertEqual(last_click(page.browser.log()), [0, False, False, False])
            finally:
                page.close()


class HolderWhoseCompositorDies(unittest.TestCase):
    def test_ends_with_its_failure_line_and_removes_its_pidfile(self):
        libc = ctypes.CDLL(None, use_errno=True)
        # The holder leaves its parent behind; as the subreaper this test sees how it ends.
        self.assertEqual(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0)
        holder = None
        try:
            with Sway() as sway:
                out_path = os.path.join(sway.root, "down.out")
                with open(out_path, "w") as out:
                    r = sway.run([PANEWELD, "left-mouse-down"], capture_output=False,
                                 stdout=out, stderr=subprocess.STDOUT, timeout=30)
                self.assertEqual(r.returncode, 0)
                pidfile = os.path.join(sway.env["XDG_RUNTIME_DIR"], "paneweld-lmb.pid")
                with open(pidfile) as f:
                    holder = int(f.read())
                os.kill(sway.sway.pid, signal.SIGKILL)
                status = _wait(lambda: os.waitpid(holder, os.WNOHANG)[1] or None, 30,
                               "the holder to end")
                holder = None  # reaped: its pid may go to another process now
                self.assertEqual(os.waitstatus_to_exitcode(status), 1)
                self.assertFalse(os.path.exists(pidfile))
                with open(out_path) as f:
                    lines = f.read().splitlines()
                self.assertEqual(lines[0], json.dumps(
                    {"action": "left-mouse-down", "button": "left", "isHeld": True},
                    separators=(",", ":")))
                self.assertRegex(lines[1], r"\A\[paneweld\] holder failed: holder lost its "
                                 r"compositor connection: Backend error: Io error: .+\Z")
                self.assertEqual(len(lines), 2)
        finally:
            if holder is not None:  # one that never ended, still our child
                os.kill(holder, signal.SIGKILL)
                os.waitpid(holder, 0)
            libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
            # Whatever else the compositor left behind and this process now inherited.
            try:
                while os.waitpid(-1, os.WNOHANG)[0] > 0:
                    pass
            except ChildProcessError:
                pass


if __name__ == "__main__":
    PANEWELD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
