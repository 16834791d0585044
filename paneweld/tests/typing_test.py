"""`paneweld type` into real clients on a headless sway: a foot terminal and Chromium.

Usage: typing_test.py PANEWELD
"""
import json
import os
import random
import re
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

from typing_page import TypingPage
from wlharness import Sway, _wait

PANEWELD = None
KEYSYM_TABLES = Path(os.environ.get("BUILD_DIR", "build")) / "paneweld" / "generated" / "keysym_tables.cpp"

ALNUM = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"


def punctuation_at(position: int) -> str:
    """A text whose `position`-th distinct character (from 1) is punctuation."""
    return ALNUM[: position - 1] + "!" + ALNUM[position - 1 : position + 2]


def many_distinct() -> str:
    """More distinct characters than one keymap takes, some of them repeated."""
    chars = [chr(c) for c in range(0x21, 0x7F)] + [chr(c) for c in range(0xA1, 0x100)]
    chars += [chr(c) for c in range(0x4E00, 0x4E10)]
    return "".join(chars) + " repeated: abc!"


def table_characters() -> str:
    """Every character of the keysym-to-Unicode table that the typing rules reach, once."""
    source = KEYSYM_TABLES.read_text()
    pairs = source[source.index("kUcsPairs"):source.index("kNames")]
    chars = dict.fromkeys(chr(int(u, 16)) for _, u in re.findall(r"\{0x([0-9a-f]+), 0x([0-9a-f]+)\}", pairs))
    return "".join(c for c in chars if ord(c) >= 0x100)


def long_text(n=20000) -> str:
    """`n` characters of ordinary text: letters, digits, punctuation, a few accents."""
    rng = random.Random(12)
    alphabet = ("abcdefghijklmnopqrstuvwxyz" * 3 + "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                + "      .,;:!?'\"()[]{}<>-_=+*/\\@#$%&~`^|" + "éàüßñ€")
    return "".join(rng.choice(alphabet) for _ in range(n))


def many_keymaps_text(n=1000, distinct=300) -> str:
    """`n` characters drawn from `distinct` ones: many keymaps, switched back and forth."""
    rng = random.Random(300)
    pool = [chr(c) for c in range(0x4E00, 0x4E00 + distinct - 10)] + list("abcdefghij")
    return "".join(rng.choice(pool) for _ in range(n))


# A character whose keysym starts a Compose sequence, and one that goes on with it.
COMPOSE_TEXTS = ["a\u0385b|", "x\u0385\u03b9y|"]

TEXTS = {
    "ascii": "The quick brown fox, jumps over: the lazy dog! (1+2=3) [a] {b} <c> 'q' \"d\" ~`@#$%^&*_-|\\/?;",
    "latin1": "àéîõü ñ ç ß ÆØÅ ¡¿ © ® ° ± µ ¶ · ÿ",
    "euro": "€ 12,50",
    "cjk": "中文 字",
    "tab_and_lines": "a\tb\nc\n\td",
    "wide": "".join(chr(c) for c in range(0x21, 0x7F)) + "".join(chr(c) for c in range(0xA1, 0xB6)),
    "many": many_distinct(),
    **{f"punct_{n}": punctuation_at(n) for n in (10, 11, 24, 25, 38, 52)},
    "punct_all": "".join(
        "!?.,;:"[[10, 11, 24, 25, 38, 52].index(k)] if k in (10, 11, 24, 25, 38, 52) else ALNUM[k - 1]
        for k in range(1, 56)
    ),
}


def type_text(sway, text, delay_ms=0):
    args = [] if delay_ms is None else ["--delay-ms", str(delay_ms)]
    r = sway.run([PANEWELD, "type", "--text", text, *args], timeout=300)
    if r.returncode != 0:
        raise AssertionError(f"paneweld type failed: {r.stderr!r}")
    return json.loads(r.stdout)


# Texts that need the pace, the keymap runs or the Compose rule, with the delay to type
# them at (None: the default).
HARD_TEXTS = [
    ("long, delay 0", long_text(), 0),
    ("many keymaps, delay 0", many_keymaps_text(), 0),
    ("many keymaps, default delay", many_keymaps_text(200), None),
    ("the keysym table, delay 0", table_characters(), 0),
    ("the keysym table, default delay", table_characters(), None),
    *[(f"compose {t!r}", t, None) for t in COMPOSE_TEXTS],
]


class TypingIntoFoot(unittest.TestCase):
    def test_texts_arrive_byte_for_byte(self):
        with Sway() as sway:
            typed = sway.foot_capture("typed")
            seen = b""
            for name, text in TEXTS.items():
                with self.subTest(name):
                    result = type_text(sway, text)
                    self.assertEqual(result, {"action": "type", "text": text,
                                              "charCount": len(text)})
                    want = seen + text.encode()
                    got = typed.wait_for(want, timeout=30)
                    self.assertEqual(got[len(seen):], text.encode())
                    seen = got
            # The default pause between characters, and the empty text.
            r = sway.run([PANEWELD, "type", "--text", "pause ok"], timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(typed.wait_for(seen + b"pause ok")[len(seen):], b"pause ok")
            r = sway.run([PANEWELD, "type", "--text", ""])
            self.assertEqual(json.loads(r.stdout), {"action": "type", "text": "", "charCount": 0})
            # An emoji and the character count in scalar values.
            seen = typed.read_bytes()
            self.assertEqual(type_text(sway, "x😀")["charCount"], 2)
            self.assertEqual(typed.wait_for(seen + "x😀".encode())[len(seen):], "x😀".encode())

    def test_long_wide_and_composing_texts_arrive_byte_for_byte(self):
        with Sway() as sway:
            typed = sway.foot_capture("typed")
            for name, text, delay in HARD_TEXTS:
                with self.subTest(name):
                    seen = typed.read_bytes()
                    self.assertEqual(type_text(sway, text, delay)["charCount"], len(text))
                    got = typed.wait_for(seen + text.encode(), timeout=60)
                    self.assertEqual(got[len(seen):].decode(errors="replace"), text)
                    self.assertIsNone(typed.process.poll(), "foot died")


class TypingIntoChromium(unittest.TestCase):
    def test_texts_arrive_in_a_text_field(self):
        # Chromium takes one UTF-16 unit per key event: characters beyond U+FFFF do not
        # arrive whole, whatever the keymap says, so the emoji text is foot's alone.
        with Sway() as sway:
            browser = TypingPage(sway, PANEWELD)
            try:
                cases = [(name, text, 0) for name, text in TEXTS.items()] + HARD_TEXTS
                for name, text, delay in cases:
                    with self.subTest(name):
                        before = browser.value()
                        got = browser.typed(sway, text, delay)
                        self.assertTrue(browser.alive(), "Chromium died")
                        self.assertTrue(got.startswith(before), got[-200:])
                        self.assertEqual(got[len(before):], text)
                # The modifiers reach the page with the key.
                r = sway.run([PANEWELD, "key-sequence", "--keys", "ctrl+shift+x"])
                self.assertEqual(r.returncode, 0, r.stderr)
                _wait(lambda: ["X", True, True, False] in browser.keys()
                      or ["x", True, True, False] in browser.keys(), 60, "ctrl+shift+x")
            finally:
                browser.close()


class CompositorThatStopsOrDies(unittest.TestCase):
    """A run never hangs and never reports success when the compositor stops or dies."""

    def start_typing(self, sway, typed):
        p = subprocess.Popen([PANEWELD, "type", "--text", long_text(5000), "--delay-ms", "1"],
                             env=sway.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        before = len(typed.read_bytes())
        typed.wait_until(lambda t: len(t.encode()) > before + 100, timeout=30)
        return p

    def test_a_stopped_compositor_ends_the_run_at_the_limit_a_dead_one_at_once(self):
        with Sway() as sway:
            typed = sway.foot_capture("typed")
            p = self.start_typing(sway, typed)
            os.kill(sway.sway.pid, signal.SIGSTOP)
            try:
                out, err = p.communicate(timeout=120)
            finally:
                os.kill(sway.sway.pid, signal.SIGCONT)
            self.assertEqual((p.returncode, out), (1, b""))
            self.assertRegex(err.decode(), r"\Atype roundtrip: the compositor (did not answer "
                             r"within 10 s|stopped reading requests \(none taken for 10 s\))\n\Z")

            p = self.start_typing(sway, typed)
            os.kill(sway.sway.pid, signal.SIGKILL)
            out, err = p.communicate(timeout=60)
            self.assertEqual((p.returncode, out), (1, b""))
            self.assertRegex(err.decode(), r"\Atype roundtrip: Backend error: Io error: [^\n]+\n\Z")


if __name__ == "__main__":
    PANEWELD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
