"""`paneweld key-sequence` and `hold-key` on a headless sway, seen by wev and a raw-mode foot.

The requests paneweld sends are read from the Wayland library's debug log (WAYLAND_DEBUG),
what the client receives from wev's event log.

Usage: keys_test.py PANEWELD
"""
import json
import os
import re
import sys
import unittest

from wlharness import Sway

PANEWELD = None
REQUEST = re.compile(r"-> zwp_virtual_keyboard_v1@\d+\.(key|modifiers|keymap)\((.*)\)")


def requests(stderr: bytes) -> list:
    """The keyboard requests in order: ("key", code, state), ("mods", depressed), ("keymap", size)
    and ("sync",) for each roundtrip."""
    out = []
    started = False
    for line in stderr.decode(errors="replace").splitlines():
        # What comes before the first keyboard is the connection's own start.
        started = started or "create_virtual_keyboard" in line
        if not started:
            continue
        m = REQUEST.search(line)
        if m:
            args = [a.strip() for a in m.group(2).split(",")]
            if m.group(1) == "key":
                out.append(("key", int(args[1]), int(args[2])))
            elif m.group(1) == "modifiers":
                out.append(("mods", int(args[0])))
            else:
                out.append(("keymap", int(args[2])))
        elif "-> wl_display@1.sync(" in line:
            out.append(("sync",))
    return out


def wev_keys(text: str) -> list:
    """wev's key events as (xkb keycode, state, keysym name, depressed mask at that time)."""
    events = []
    depressed = 0
    pending = None
    for line in text.splitlines():
        m = re.search(r"depressed: ([0-9a-f]{8})", line)
        if m:
            depressed = int(m.group(1), 16)
        m = re.search(r"wl_keyboard\] key: .*key: (\d+); state: (\d)", line)
        if m:
            pending = [int(m.group(1)), int(m.group(2)), None, depressed]
            events.append(pending)
        m = re.search(r"^\s+sym: (\S+)", line)
        if m and pending is not None:
            pending[2] = m.group(1)
            pending = None
    return [tuple(e) for e in events]


def keymap_text(symbols: list) -> str:
    """The generated keymap for keys on codes 5, 6, ... (true of the first nine keys)."""
    top = 13 + len(symbols)
    lines = ["xkb_keymap {", 'xkb_keycodes "paneweld" {', "  minimum = 9;", f"  maximum = {top};"]
    lines += [f"  <K{c}> = {c};" for c in range(9, top)]
    lines += ["};", 'xkb_types "paneweld" { include "complete" };',
              'xkb_compat "paneweld" { include "complete" };', 'xkb_symbols "paneweld" {',
              "  key <K9> { [ Control_L ] };", "  key <K10> { [ Shift_L ] };",
              "  key <K11> { [ Alt_L ] };", "  key <K12> { [ Super_L ] };"]
    lines += [f"  key <K{13 + i}> {{ [ {s}, {s} ] }};" for i, s in enumerate(symbols)]
    lines += ["  modifier_map Control { <K9> };", "  modifier_map Shift { <K10> };",
              "  modifier_map Mod1 { <K11> };", "  modifier_map Mod4 { <K12> };", "};", "};"]
    return "\n".join(lines) + "\n"


def down(code):
    return ("key", code, 1)


def up(code):
    return ("key", code, 0)


CTRL, SHIFT, ALT, SUPER = 4, 1, 8, 64  # depressed bits of Control, Shift, Mod1 and Mod4


class Keys(unittest.TestCase):
    def run_paneweld(self, sway, *args, ok=True):
        r = sway.run([PANEWELD, *args], env={"WAYLAND_DEBUG": "1"})
        if ok:
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        return r

    def test_keys_and_modifiers_reach_clients(self):
        with Sway() as sway:
            # wev first: a client that gains focus while no keyboard is active gets no keymap,
            # and wev does not survive that.
            wev = sway.wev()

            r = self.run_paneweld(sway, "key-sequence", "--keys", "ctrl+shift+t", "--repeat", "2")
            self.assertEqual(json.loads(r.stdout),
                             {"action": "key", "keys": ["ctrl", "shift", "t"], "repeat": 2})
            once = [down(1), ("mods", CTRL), down(2), ("mods", CTRL | SHIFT), down(5), up(5),
                    up(2), ("mods", CTRL), up(1), ("mods", 0)]
            sent = requests(r.stderr)
            self.assertEqual([e for e in sent if e[0] != "keymap"], once + once + [("sync",)])
            # The client sees "t" pressed twice, each time with Ctrl and Shift held, and no
            # modifier left over at the end.
            seen = wev.wait_until(lambda t: len([e for e in wev_keys(t) if e[0] == 13]) >= 4)
            t_presses = [e for e in wev_keys(seen) if e[0] == 13 and e[1] == 1]
            self.assertEqual(t_presses, [(13, 1, "t", CTRL | SHIFT)] * 2)
            self.assertEqual(re.findall(r"depressed: ([0-9a-f]{8})", seen)[-1], "00000000")

            r = self.run_paneweld(sway, "hold-key", "--key", "a", "--key", "ctrl", "--key", "b",
                                  "--duration-ms", "50")
            self.assertEqual(json.loads(r.stdout), {"action": "hold-key",
                                                    "keys": ["a", "ctrl", "b"], "durationMs": 50})
            self.assertEqual([e for e in requests(r.stderr) if e[0] != "keymap"],
                             [down(1), ("mods", CTRL), down(5), down(6), up(6), up(5), up(1),
                              ("mods", 0), ("sync",)])
            seen = wev.wait_until(lambda t: (14, 0, "b", CTRL) in wev_keys(t))
            self.assertIn((13, 1, "a", CTRL), wev_keys(seen))
            self.assertIn((14, 1, "b", CTRL), wev_keys(seen))

            # A modifier alone: the fixed Shift key and no generated key.
            r = self.run_paneweld(sway, "hold-key", "--key", "shift", "--duration-ms", "0")
            self.assertEqual([e for e in requests(r.stderr) if e[0] != "keymap"],
                             [down(2), ("mods", SHIFT), up(2), ("mods", 0), ("sync",)])
            # "shift" as the base key is a generated key carrying Shift_L, not the fixed one.
            r = self.run_paneweld(sway, "key-sequence", "--keys", "shift", "--repeat", "0")
            self.assertEqual(json.loads(r.stdout)["repeat"], 1)
            self.assertEqual([e for e in requests(r.stderr) if e[0] != "keymap"],
                             [down(5), up(5), ("sync",)])
            seen = wev.wait_until(lambda t: (13, 0, "Shift_L", 0) in wev_keys(t))
            self.assertIn((13, 1, "Shift_L", 0), wev_keys(seen))

            # The keymap goes whole, with its NUL byte.
            r = self.run_paneweld(sway, "type", "--text", "abba", "--delay-ms", "0")
            sent = requests(r.stderr)
            self.assertEqual(sent, [("keymap", len(keymap_text(["a", "b"])) + 1), down(5), up(5), down(6), up(6), down(6),
                                    up(6), down(5), up(5), ("sync",)])

            # A text with one distinct character more than a keymap takes goes in two runs on
            # the same keyboard: the second keymap, a roundtrip so that it is in place and a
            # second one so that every client has it, then the last character.
            text = "".join(chr(0x4E00 + i) for i in range(115))
            r = self.run_paneweld(sway, "type", "--text", text, "--delay-ms", "0")
            sent = requests(r.stderr)
            self.assertEqual(r.stderr.decode().count("create_virtual_keyboard"), 1)
            self.assertEqual([e[0] for e in sent], ["keymap"] + ["key"] * 228 +
                             ["keymap", "sync", "sync", "key", "key", "sync"])
            self.assertEqual(sent[-3:-1], [down(5), up(5)])

            # Errors end the run before any keyboard request.
            for args, message in [
                (["key-sequence", "--keys", "ctrl+foo"],
                 "unsupported key name `foo` (resolved keysym name `foo`)"),
                (["key-sequence", "--keys", "a+b"],
                 "unexpected non-modifier token `a` before base key in `a+b`"),
            ]:
                r = self.run_paneweld(sway, *args, ok=False)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                self.assertIn(message, r.stderr.decode())
                self.assertNotIn("create_virtual_keyboard", r.stderr.decode())

            # Modifiers held around a click: pressed, confirmed, clicked, released last first.
            rect = sway.window("wev")["rect"]
            r = self.run_paneweld(sway, "pointer-click", "--x", str(rect["x"] + 40),
                                  "--y", str(rect["y"] + 40), "--modifier", "ctrl",
                                  "--modifier", "shift")
            sent = [e for e in requests(r.stderr) if e[0] != "keymap"]
            self.assertEqual([e for e in sent if e[0] != "sync"],
                             [down(1), ("mods", CTRL), down(2), ("mods", CTRL | SHIFT),
                              up(2), ("mods", CTRL), up(1), ("mods", 0)])
            self.assertEqual((sent[4], sent[-1]), (("sync",), ("sync",)))
            log = r.stderr.decode()
            self.assertLess(log.index("modifiers(5, 0, 0, 0)"), log.index("-> zwlr_virtual_pointer"))
            seen = wev.wait_until(lambda t: "button: 272 (left), state: 0" in t)
            last_mods = re.findall(r"depressed: ([0-9a-f]{8})",
                                   seen[:seen.index("button: 272 (left), state: 1")])[-1]
            self.assertEqual(int(last_mods, 16), CTRL | SHIFT)
            r = self.run_paneweld(sway, "pointer-click", "--x", "1", "--y", "1",
                                  "--modifier", "foo", ok=False)
            self.assertEqual((r.returncode, r.stderr.decode().splitlines()[-1]),
                             (1, "`foo` is not a modifier"))

            # Ctrl and Alt reach a terminal in raw mode as the bytes they make.
            raw = sway.foot_capture("raw", raw=True)
            self.run_paneweld(sway, "key-sequence", "--keys", "ctrl+c")
            self.run_paneweld(sway, "key-sequence", "--keys", "alt+x")
            self.run_paneweld(sway, "key-sequence", "--keys", "Ctrl + D", "--repeat", "2")
            self.assertEqual(raw.wait_for(b"\x03\x1bx\x04\x04"), b"\x03\x1bx\x04\x04")
            # Many repetitions, every one of them.
            self.run_paneweld(sway, "key-sequence", "--keys", "ctrl+a", "--repeat", "300")
            want = b"\x03\x1bx\x04\x04" + b"\x01" * 300
            self.assertEqual(raw.wait_for(want, timeout=30), want)


if __name__ == "__main__":
    PANEWELD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
