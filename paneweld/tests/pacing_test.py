"""The pace of input on a real headless sway: towards clients that paneweld cannot see, and
beside clients that read nothing.

Usage: pacing_test.py PANEWELD [unittest arguments]

paneweld sees how much the compositor has written to each client and the client has not
read, but only for sockets of its own network namespace, and only where it can prove that
the process it watches is the compositor and that it sees all of that process's sockets.
A client it cannot see gets input at the pace that needs no view, and must still take every
character and every scroll step.
"""
import os
import re
import signal
import subprocess
import sys
import time
import unittest

from typing_page import TypingPage
from typing_test import long_text
from wlharness import NOBODY, Sway, _wait

PANEWELD = None
AXIS = re.compile(rb"wl_pointer\] axis: ")
AS_ROOT = os.geteuid() == 0
# The harness runs sway as this user under root.
COMPOSITOR_USER = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


def usable(prefix: list[str], what: str) -> list[str]:
    """`prefix`, once it has run a program here; the test is skipped where it cannot."""
    try:
        if subprocess.run([*prefix, "true"], capture_output=True, timeout=30).returncode == 0:
            return prefix
    except OSError:
        pass
    raise unittest.SkipTest(f"no {what} can be made here")


def own_network_namespace() -> list[str]:
    """The command line prefix that starts a program in a network namespace of its own."""
    return usable(["unshare", "-n"] if AS_ROOT else ["unshare", "-rn"], "network namespace")


def user_namespace(network: bool) -> list[str]:
    """The prefix that starts a program as the compositor's user in a user namespace of its
    own, and a network namespace of its own too when `network`: a rootless container's or a
    sandbox's shape. The compositor's open files are then out of its reach."""
    unshare = ["unshare", "-rn" if network else "-r"]
    return usable([*COMPOSITOR_USER, *unshare] if AS_ROOT else unshare, "user namespace")


def without_ptrace() -> list[str]:
    """The prefix that starts a program without the right to trace other users' processes,
    as a container's root runs; any other user runs without it anyway."""
    return ["setpriv", "--bounding-set", "-sys_ptrace", "--"] if AS_ROOT else []


def paneweld_argv(sway, wrap: list[str]) -> list[str]:
    """paneweld behind `wrap`; where `wrap` runs it as the compositor's user, a copy of it
    that this user can run, whoever owns the build tree."""
    as_other_user = AS_ROOT and wrap[:len(COMPOSITOR_USER)] == COMPOSITOR_USER
    return [*wrap, str(sway.shared_copy(PANEWELD)) if as_other_user else PANEWELD]


def run_ok(sway, argv, timeout=300, env=None):
    r = sway.run(argv, timeout=timeout, env=env)
    if (r.returncode, r.stderr) != (0, b""):
        raise AssertionError(f"{argv[:3]} failed with {r.returncode}: {r.stderr!r}")


def settled(capture) -> str:
    """What a client received, once nothing more has come for half a second."""
    got = capture.read()
    while True:
        time.sleep(0.5)
        later = capture.read()
        if later == got:
            return got
        got = later


class InputArrivesWhole(unittest.TestCase):
    def type_into_foot(self, sway, paneweld, env=None, foot_wrap=()):
        """20,000 characters at delay 0 into a new focused foot; returns the foot."""
        text = long_text()
        typed = sway.foot_capture("typed", wrap=foot_wrap)
        run_ok(sway, [*paneweld, "type", "--text", text, "--delay-ms", "0"], env=env)
        self.assertEqual(typed.wait_for(text, timeout=120), text)
        self.assertIsNone(typed.process.poll(), "foot died")
        return typed

    def scroll_into_wev(self, sway, paneweld, wev, steps):
        rect = sway.window("wev")["rect"]
        x, y = str(rect["x"] + rect["width"] // 2), str(rect["y"] + rect["height"] // 2)

        def pointer_over_wev():
            run_ok(sway, [PANEWELD, "pointer-move", "--x", x, "--y", y])
            return b"wl_pointer] enter" in wev.read_bytes()

        _wait(pointer_over_wev, 30, "wev under the pointer", 0.2)
        start = wev.size()
        run_ok(sway, [*paneweld, "pointer-scroll", "--x", x, "--y", y, "--dy", str(steps)])
        seen = lambda: len(AXIS.findall(wev.read_bytes(start)))  # noqa: E731
        try:
            _wait(lambda: seen() >= steps, 120, "every scroll step", 0.5)
        except TimeoutError:
            pass
        self.assertEqual(seen(), steps)
        self.assertIsNone(wev.process.poll(), "wev died")


class OutOfView(InputArrivesWhole):
    """Input towards clients in another network namespace than paneweld's arrives whole,
    and every client lives on: foot and wev here, Chromium below."""

    def check(self, paneweld_wrap, client_wrap):
        with Sway() as sway:
            # wev first: on this compositor, which has no keyboard of its own, a client that
            # starts after a virtual keyboard has come and gone gets no keymap, and wev and
            # Chromium crash on that.
            wev = sway.wev(filters=["wl_pointer"], focus=False, wrap=client_wrap)
            paneweld = paneweld_argv(sway, paneweld_wrap)
            with self.subTest("20,000 characters into foot"):
                typed = self.type_into_foot(sway, paneweld, foot_wrap=client_wrap)
            with self.subTest("100,000 scroll steps into wev"):
                self.scroll_into_wev(sway, paneweld, wev, 100000)
                self.assertIsNone(typed.process.poll(), "foot died")

    def test_paneweld_in_a_network_namespace_of_its_own(self):
        self.check(own_network_namespace(), [])

    def test_clients_in_a_network_namespace_of_their_own(self):
        self.check([], own_network_namespace())


class UnprovenView(InputArrivesWhole):
    """Where paneweld cannot prove that its view of the clients is whole, the input arrives
    whole at the pace that needs no view, and every client lives on; where it can, as for a
    client on another listening socket of the compositor, at the pace the view allows."""

    def test_paneweld_in_a_user_namespace(self):
        for network in (False, True):
            with self.subTest(network=network), Sway() as sway:
                wev = sway.wev(filters=["wl_pointer"], focus=False)
                paneweld = paneweld_argv(sway, user_namespace(network))
                typed = self.type_into_foot(sway, paneweld)
                self.scroll_into_wev(sway, paneweld, wev, 20000)
                self.assertIsNone(typed.process.poll(), "foot died")

    def test_paneweld_without_the_right_to_trace(self):
        with Sway() as sway:
            self.type_into_foot(sway, paneweld_argv(sway, without_ptrace()))

    def test_paneweld_behind_a_proxy(self):
        with Sway() as sway:
            self.type_into_foot(sway, [PANEWELD], env={"WAYLAND_DISPLAY": sway.proxy()})

    def test_a_listening_socket_made_by_another_process(self):
        with Sway(listen_elsewhere=True) as sway:
            self.type_into_foot(sway, [PANEWELD])

    def test_a_client_on_a_second_listening_socket(self):
        with Sway(second_display="second-display") as sway:
            self.type_into_foot(sway, [PANEWELD],
                                foot_wrap=["env", "WAYLAND_DISPLAY=second-display"])


class OutOfViewChromium(unittest.TestCase):
    """The same for Chromium, which the pace that needs no view keeps up with while it has a
    core to itself; ctest runs no other test that types into Chromium beside this one."""

    def check(self, paneweld_wrap, client_wrap):
        text = long_text()
        with Sway() as sway:
            page = TypingPage(sway, PANEWELD, wrap=client_wrap)
            try:
                run_ok(sway, [*paneweld_argv(sway, paneweld_wrap), "type", "--text", text,
                              "--delay-ms", "0"])
                page.settle(sway)
                self.assertTrue(page.alive(), "Chromium died")
                self.assertEqual(page.value()[-len(text):], text)
            finally:
                page.close()

    def test_paneweld_in_a_network_namespace_of_its_own(self):
        self.check(own_network_namespace(), [])

    def test_clients_in_a_network_namespace_of_their_own(self):
        self.check([], own_network_namespace())

    def test_paneweld_in_a_user_namespace(self):
        self.check(user_namespace(network=False), [])


class ClientsThatReadNothing(unittest.TestCase):
    def test_a_stopped_client_that_gets_nothing_from_us_holds_no_run_back(self):
        # Every keyboard of a run sends a keymap to every client: a client that reads
        # nothing fills up with them, on another workspace too.
        with Sway() as sway:
            stopped = sway.foot_capture("stopped")
            sway.command("workspace 2")
            typed = sway.foot_capture("typed")
            os.kill(stopped.process.pid, signal.SIGSTOP)
            try:
                want = ""
                for _ in range(150):
                    run_ok(sway, [PANEWELD, "type", "--text", "."], timeout=60)
                    want += "."
                for text, delay in (("The quick brown fox jumps over the lazy dog.", "12"),
                                    (long_text(400), "0")):
                    run_ok(sway, [PANEWELD, "type", "--text", text, "--delay-ms", delay])
                    want += text
                run_ok(sway, [PANEWELD, "key-sequence", "--keys", "a", "--repeat", "100"])
                want += "a" * 100
                self.assertEqual(typed.wait_for(want, timeout=60), want)
            finally:
                os.kill(stopped.process.pid, signal.SIGCONT)

    def test_a_focused_client_that_stops_reading_ends_the_run(self):
        text = long_text()
        with Sway() as sway:
            typed = sway.foot_capture("typed")
            os.kill(typed.process.pid, signal.SIGSTOP)
            try:
                r = sway.run([PANEWELD, "type", "--text", text, "--delay-ms", "0"], timeout=120)
            finally:
                os.kill(typed.process.pid, signal.SIGCONT)
            self.assertEqual((r.returncode, r.stdout), (1, b""))
            self.assertEqual(r.stderr, b"type roundtrip: an application stopped reading its "
                                       b"input (nothing read for 10 s)\n")
            # The compositor kept the client, and what it got is the text's beginning.
            got = settled(typed)
            self.assertTrue(got, "nothing arrived")
            self.assertTrue(text.startswith(got), got[-200:])
            self.assertIsNone(typed.process.poll(), "foot died")


if __name__ == "__main__":
    PANEWELD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
