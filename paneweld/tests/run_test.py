"""The real paneweld binary: stdout, stderr and exit status of whole runs.

Usage: run_test.py PANEWELD
Without a compositor for the parser and the subcommands that never connect; with one
headless sway for what only a reachable compositor shows.
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

PANEWELD = None

CONNECT_FAILED = re.compile(
    r"failed to connect to the Wayland compositor \(is WAYLAND_DISPLAY set\?\): [^\n]+\n\Z")

# Every subcommand that connects, with options that satisfy the parser.
CONNECTING = [
    ["doctor"], ["screens"], ["windows"], ["frontmost-app"],
    ["app-under-point", "--x", "5", "--y", "5"],
    ["activate-window", "--window", "42"],
    ["screenshot"], ["screenshot", "--display", "NOPE-9"],
    ["zoom", "--x", "0", "--y", "0", "--w=-5", "--h", "5"],
    ["pointer-move", "--x", "1", "--y", "1"],
    ["pointer-click", "--x", "1", "--y", "1"],
    # The button name is judged only after connecting.
    ["pointer-click", "--x", "1", "--y", "1", "--button", "LEFT"],
    ["pointer-scroll", "--x", "1", "--y", "1", "--dy", "-2.5"],
    ["pointer-drag", "--from-x", "0", "--from-y", "0", "--to-x", "1", "--to-y", "1"],
    ["left-mouse-down"], ["left-mouse-up"],
    ["key-sequence", "--keys", "nosuchkey"],
    ["type", "--text", "hi"],
    ["hold-key", "--key", "a", "--duration-ms", "1"],
]


def offline_env(runtime_dir):
    env = {k: v for k, v in os.environ.items()
           if k not in ("WAYLAND_DISPLAY", "WAYLAND_SOCKET", "SWAYSOCK")}
    env["XDG_RUNTIME_DIR"] = runtime_dir
    return env


class WithoutCompositor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="paneweld-run-test-")
        cls.env = offline_env(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_paneweld(self, args, **kw):
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        p = subprocess.run([PANEWELD, *args], env=self.env, stdin=subprocess.DEVNULL,
                           timeout=20, **kw)
        return p.stdout, p.stderr, p.returncode

    def check(self, args, stdout, stderr, status):
        out, err, code = self.run_paneweld(args)
        with self.subTest(args=args):
            self.assertEqual(code, status, err)
            for got, want in ((out, stdout), (err, stderr)):
                got = got.decode("utf-8", "replace")
                if isinstance(want, re.Pattern):
                    self.assertRegex(got, want)
                else:
                    self.assertEqual(got, want)

    def help_text(self, *args):
        out, _, code = self.run_paneweld([*args, "--help"])
        self.assertEqual(code, 0)
        return out.decode()

    def test_help_version_and_no_arguments(self):
        top = self.help_text()
        self.assertTrue(top.startswith("paneweld for Linux computer-use tooling.\n"))
        zoom = self.help_text("zoom")
        self.assertTrue(zoom.startswith(
            "Capture a logical region within a display and return an executor-style zoom image\n"))
        rows = [
            ([], "", top, 2),
            (["--help"], top, "", 0),
            (["-h"], top, "", 0),
            (["help"], top, "", 0),
            (["--version"], "paneweld 0.1.0\n", "", 0),
            (["-V"], "paneweld 0.1.0\n", "", 0),
            (["help", "zoom"], zoom, "", 0),
            (["zoom", "-h"], zoom, "", 0),
            (["zoom", "--x", "1", "--help"], zoom, "", 0),
            # After `help`, as after any subcommand, --help shows its own help.
            (["help", "zoom", "--help"], self.help_text("help"), "", 0),
        ]
        for row in rows:
            self.check(*row)

    def test_usage_errors(self):
        def usage(message, sub=None):
            usage_line = {
                None: "Usage: paneweld <SUBCOMMAND> [OPTIONS]",
                "screens": "Usage: paneweld screens",
                "zoom": "Usage: paneweld zoom [--display <DISPLAY>] --x <X> --y <Y> --w <W> --h <H>",
                "pointer-move": "Usage: paneweld pointer-move --x <X> --y <Y>",
                "type": "Usage: paneweld type --text <TEXT> [--delay-ms <DELAY_MS>]",
                "app-under-point": "Usage: paneweld app-under-point --x <X> --y <Y>",
                "help": "Usage: paneweld help [SUBCOMMAND]",
            }[sub]
            where = f"paneweld {sub} --help" if sub else "paneweld --help"
            return f"paneweld: {message}\n{usage_line}\nTry '{where}' for more information.\n"

        rows = [
            (["screens", "--version"], usage("unknown option '--version'", "screens")),
            (["screen"], usage("unknown subcommand 'screen' (did you mean 'screens'?)")),
            (["pointer-move", "--x", "2147483648", "--y", "0"],
             usage("invalid value '2147483648' for '--x <X>': expected an integer from "
                   "-2147483648 to 2147483647", "pointer-move")),
            (["zoom", "--x", "0", "--y", "0", "--w", "-5", "--h", "5"],
             usage("option '--w <W>' needs a value (write '--w=-5' for a value that begins "
                   "with '-')", "zoom")),
            (["type", "--text", b"\xff"],
             usage("invalid value '\ufffd' for '--text <TEXT>': not valid UTF-8", "type")),
            (["app-under-point"],
             usage("missing required options: --x <X>, --y <Y>", "app-under-point")),
            (["screens", "--help=x"],
             usage("option '--help' takes no value (given '--help=x')", "screens")),
            (["pointer-move", "--", "--x", "1", "--y", "2"],
             usage("'--' is not accepted (there are no positional arguments)", "pointer-move")),
            # Echoed control characters can neither set the terminal's title nor split
            # the message.
            (["pointer-move", "--x", "\x1b]0;TITLE\x075", "--y", "1"],
             usage("invalid value '\\u001b]0;TITLE\\u00075' for '--x <X>': expected an integer "
                   "from -2147483648 to 2147483647", "pointer-move")),
            (["help", "zoom", "extra"], usage("unexpected argument 'extra'", "help")),
        ]
        for args, err in rows:
            self.check(args, "", err, 2)

    def test_subcommands_that_never_connect(self):
        rows = [
            (["session-start"], '{"ok":true,"session":"noop"}\n', "", 0),
            (["session-start", "--foreground"], '{"ok":true,"session":"noop"}\n', "", 0),
            (["session-end"], '{"ended":true,"ok":true}\n', "", 0),
            (["cursor-position"], "",
             "cursor-position is not available on Wayland (no protocol exposes the global "
             "pointer)\n", 1),
        ]
        for row in rows:
            self.check(*row)

    def test_connecting_subcommands_report_the_connection_failure(self):
        for args in CONNECTING:
            self.check(args, "", CONNECT_FAILED, 1)

    def test_unwritable_stdout(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        _, err, code = self.run_paneweld(["session-end"], stdout=write_end)
        os.close(write_end)
        self.assertEqual((err.decode(), code),
                         ("failed printing to stdout: Broken pipe (os error 32)\n", 1))

        with open("/dev/full", "wb") as full:
            _, err, code = self.run_paneweld(["session-start"], stdout=full)
        self.assertEqual((err.decode(), code),
                         ("failed printing to stdout: No space left on device (os error 28)\n", 1))

    def test_closed_descriptors(self):
        # A closed stdout is reopened on /dev/null before main: the run succeeds.
        _, err, code = self.run_paneweld(["session-end"], stdout=None,
                                         preexec_fn=lambda: os.close(1))
        self.assertEqual((err, code), (b"", 0))
        # Nowhere to report the failure still gives the failure status.
        with open("/dev/full", "wb") as full:
            out, _, code = self.run_paneweld(["cursor-position"], stderr=full)
        self.assertEqual((out, code), (b"", 1))


class WithCompositor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from wlharness import Sway
        cls.sway = Sway(keeper=False).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.sway.close()

    def run_paneweld(self, *args):
        p = self.sway.run([PANEWELD, *args], timeout=20)
        return p.stdout.decode(), p.stderr.decode(), p.returncode

    def test_app_under_point_is_always_null(self):
        self.assertEqual(self.run_paneweld("app-under-point", "--x", "5", "--y", "5"),
                         ("null\n", "", 0))

    def test_failure_lines_escape_echoed_control_characters(self):
        rows = [
            (["pointer-click", "--x", "1", "--y", "1", "--button", "a\nb\x1b[2J"],
             "unsupported mouse button: a\\u000ab\\u001b[2J\n"),
            (["screenshot", "--display", "\x1b]0;TITLE\x07\r"],
             "display `\\u001b]0;TITLE\\u0007\\u000d` not found\n"),
        ]
        for args, err in rows:
            with self.subTest(args=args):
                self.assertEqual(self.run_paneweld(*args), ("", err, 1))

    def test_unsupported_button_fails_after_connecting(self):
        for button in ("LEFT", "Right", "middle ", ""):
            with self.subTest(button=button):
                self.assertEqual(
                    self.run_paneweld("pointer-click", "--x", "1", "--y", "1", "--button", button),
                    ("", f"unsupported mouse button: {button}\n", 1))


if __name__ == "__main__":
    PANEWELD = sys.argv.pop(1)
    unittest.main(verbosity=2)
