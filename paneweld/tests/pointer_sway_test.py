"""The pointer subcommands and the left-button holder against a real headless sway.

Usage: pointer_sway_test.py PANEWELD
Two outputs side by side; wev, fullscreen on the right one, reports what it receives.
"""
import json
import os
import re
import select
import signal
import subprocess
import sys
import time
import unittest

from wlharness import Output, Sway

PANEWELD = None
RIGHT_X = 1920  # the right output's left edge, where wev's surface starts
POINTER_EVENT = re.compile(r"wl_pointer\] (motion|enter|button|axis|leave)\b(.*)$")
DEPRESSED = re.compile(r"^\s+depressed: ([0-9a-f]{8})")
SHIFT, CONTROL = 0x1, 0x4


def parse_events(lines):
    """('motion'|'enter', x, y), ('button', code, state), ('axis', axis, value), ('leave',),
    and ('mods', depressed mask) from wl_keyboard.modifiers."""
    events = []
    for line in lines:
        m = DEPRESSED.match(line)
        if m and events and events[-1] == ("mods",):
            events[-1] = ("mods", int(m.group(1), 16))
            continue
        if "wl_keyboard] modifiers" in line:
            events.append(("mods",))
            continue
        m = POINTER_EVENT.search(line)
        if not m:
            continue
        kind, rest = m.groups()
        if kind in ("motion", "enter"):
            x, y = re.search(r"x, y: (-?[\d.]+), (-?[\d.]+)", rest).groups()
            events.append((kind, float(x), float(y)))
        elif kind == "button":
            code, state = re.search(r"button: (\d+).*state: (\d+)", rest).groups()
            events.append((kind, int(code), int(state)))
        elif kind == "axis":
            axis, value = re.search(r"axis: (\d+).*value: (-?[\d.]+)", rest).groups()
            events.append((kind, int(axis), float(value)))
        else:
            events.append((kind,))
    return events


def gone(pid):
    """The process has exited (a zombie no one reaped yet counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def read(path):
    with open(path) as f:
        return f.read()


def wait(predicate, timeout=5):
    """What the predicate returned once it held, or False when it never did in time."""
    deadline = time.monotonic() + timeout
    while not (value := predicate()):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return value


class PointerOnSway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sway = Sway(outputs=[Output(1920, 1080), Output(1280, 720, x=RIGHT_X)]).__enter__()
        try:
            cls.wev = cls.sway.wev(filters=["wl_pointer", "wl_keyboard"])
            cls.sway.command('[app_id="^wev$"] move to output HEADLESS-2')
            cls.sway.command('[app_id="^wev$"] fullscreen enable')
            wait(lambda: cls.sway.window("wev")["rect"]["x"] == RIGHT_X)
            rect = cls.sway.window("wev")["rect"]
            assert (rect["x"], rect["y"], rect["width"]) == (RIGHT_X, 0, 1280), rect
        except BaseException:
            cls.sway.close()
            raise
        cls.runtime = cls.sway.env["XDG_RUNTIME_DIR"]
        cls.sentinel = 0
        # sway reports the fullscreen geometry before wev has drawn at it, and until then
        # the pointer may miss its surface: move until wev reports the pointer over it.
        for attempt in range(100):
            x = 640 + attempt % 2
            cls.paneweld(["pointer-move", "--x", str(RIGHT_X + x), "--y", "360"])
            if wait(lambda: any(e[0] in ("motion", "enter") and e[1:] == (x, 360)
                                for e in parse_events(cls.wev.read().splitlines())), 0.5):
                break
        else:
            cls.sway.close()
            raise AssertionError("wev never reported the pointer over it")

    @classmethod
    def tearDownClass(cls):
        cls.sway.close()

    def tearDown(self):
        # A failed test must not leave a holder pressing the button for the next one.
        for name in os.listdir(self.runtime):
            if name.startswith("paneweld-lmb"):
                path = os.path.join(self.runtime, name)
                if not os.path.islink(path):
                    self.paneweld(["left-mouse-up"], env=self.profile_env(name))
                try:
                    os.unlink(path)
                except FileNotFoundError:
                    pass
        # Nor a holder the pidfile no longer names: it would outlive the compositor.
        for holder in self.holders():
            os.kill(holder, signal.SIGKILL)

    @staticmethod
    def profile_env(pidfile_name):
        m = re.fullmatch(r"paneweld-lmb-(.+)\.pid", pidfile_name)
        return {"QUARNE_PROFILE": m.group(1)} if m else {}

    @classmethod
    def paneweld(cls, args, env=None):
        return cls.sway.run([PANEWELD, *args], env=env, text=True, timeout=30)

    def ok(self, args, env=None):
        r = self.paneweld(args, env)
        self.assertEqual((r.returncode, r.stderr), (0, ""), args)
        return json.loads(r.stdout)

    def mouse_down(self, env=None):
        """left-mouse-down with stdout in a file: the holder keeps that descriptor open."""
        out_path = os.path.join(self.sway.root, f"down-{time.monotonic_ns()}.out")
        with open(out_path, "w") as out:
            r = self.sway.run([PANEWELD, "left-mouse-down"], env=env, capture_output=False,
                              stdout=out, stderr=subprocess.STDOUT, timeout=30)
        return r.returncode, read(out_path)

    # -- what wev received -------------------------------------------------------------

    def mark(self):
        # A byte offset: wev's log grows large, and only what follows the mark is read.
        return self.wev.size()

    def events_since(self, mark):
        """Events from `mark` on, once a sentinel motion shows everything before arrived."""
        cls = type(self)
        cls.sentinel += 1
        sx, sy = 1000 + cls.sentinel % 200, 600
        self.paneweld(["pointer-move", "--x", str(RIGHT_X + sx), "--y", str(sy)])

        def arrived():
            evs = parse_events(self.wev.read(mark).splitlines())
            return evs if evs and evs[-1][0] in ("motion", "enter") and evs[-1][1:] == (
                sx, sy) else None

        events = wait(arrived)
        self.assertTrue(events, self.wev.read()[-2000:])
        return events[:-1]

    def of_kind(self, events, *kinds):
        return [e for e in events if e[0] in kinds]

    def pidfile(self, profile=None):
        name = "paneweld-lmb" + (f"-{profile}" if profile else "") + ".pid"
        return os.path.join(self.runtime, name)

    # -- pointer subcommands -----------------------------------------------------------

    def test_move_lands_on_the_right_output_and_clamps_into_the_space(self):
        for (x, y), surface in (((RIGHT_X + 80, 100), (80, 100)),
                                ((RIGHT_X + 1279, 719), (1279, 719)),
                                # clamped to the extents (3200, 0): the layout's far edge
                                ((5000, -10), (1279, 0))):
            mark = self.mark()
            self.assertEqual(self.ok(["pointer-move", "--x", str(x), "--y", str(y)]),
                             {"action": "move", "x": x, "y": y})
            moves = self.of_kind(self.events_since(mark), "motion", "enter")
            self.assertEqual(moves[-1][1:], surface)

    def test_move_lands_right_when_the_layout_does_not_start_at_the_origin(self):
        def layout(command, want):
            self.sway.command(command)
            self.assertTrue(wait(lambda: want(next(o for o in self.sway.swaymsg(
                "-t", "get_outputs") if o["name"] == "HEADLESS-1"))), command)

        try:
            for command, want in (
                    ("output HEADLESS-1 position -1920 0", lambda o: o["rect"]["x"] == -1920),
                    # Right of the other output: the layout starts where wev's output does.
                    ("output HEADLESS-1 position 3200 0", lambda o: o["rect"]["x"] == 3200)):
                with self.subTest(layout=command):
                    layout(command, want)
                    mark = self.mark()
                    self.ok(["pointer-move", "--x", str(RIGHT_X + 180), "--y", "200"])
                    moves = self.of_kind(self.events_since(mark), "motion", "enter")
                    self.assertEqual(moves[-1][1:], (180, 200))
        finally:
            layout("output HEADLESS-1 position 0 0", lambda o: o["rect"]["x"] == 0)

    def test_click_sends_each_button_code_count_times_where_the_pointer_went(self):
        for args, code, count in (([], 272, 1), (["--button", "right"], 273, 1),
                                  (["--button", "middle"], 274, 1), (["--count", "0"], 272, 1),
                                  (["--count", "3", "--button", "right"], 273, 3)):
            with self.subTest(args=args):
                mark = self.mark()
                result = self.ok(["pointer-click", "--x", str(RIGHT_X + 300), "--y", "200",
                                  *args])
                self.assertEqual(result, {"action": "click", "x": RIGHT_X + 300, "y": 200})
                events = self.of_kind(self.events_since(mark), "motion", "enter", "button")
                self.assertEqual(events[0][1:], (300, 200))
                self.assertEqual(events[1:], [("button", code, 1), ("button", code, 0)] * count)

    def test_click_holds_modifiers_around_the_click_and_bad_names_send_nothing(self):
        mark = self.mark()
        self.ok(["pointer-click", "--x", str(RIGHT_X + 400), "--y", "200", "--modifier", "ctrl",
                 "--modifier", "shift"])
        events = self.of_kind(self.events_since(mark), "mods", "button")
        press = events.index(("button", 272, 1))
        self.assertEqual(events[press - 1], ("mods", SHIFT | CONTROL))
        self.assertEqual(events[press + 1], ("button", 272, 0))
        self.assertEqual(events[-1], ("mods", 0))

        for names in (["bogus"], ["ctrl", "a"]):
            mark = self.mark()
            r = self.paneweld(["pointer-click", "--x", str(RIGHT_X + 400), "--y", "200",
                               *[a for n in names for a in ("--modifier", n)]])
            self.assertEqual((r.returncode, r.stdout, r.stderr),
                             (1, "", f"`{names[-1]}` is not a modifier\n"))
            self.assertEqual(
                self.of_kind(self.events_since(mark), "motion", "enter", "button", "axis"), [])

    def test_scroll_sends_fifteen_per_event_vertical_before_horizontal(self):
        for args, axes in (
                (["--dx", "1", "--dy", "2.5"], [(0, 15.0)] * 3 + [(1, 15.0)]),
                (["--dy", "-0.5"], [(0, -15.0)]),
                (["--dx", "-2", "--dy", "-0.4"], [(1, -15.0)] * 2),
                (["--dx", "0.4"], [])):
            with self.subTest(args=args):
                mark = self.mark()
                result = self.ok(["pointer-scroll", "--x", str(RIGHT_X + 50), "--y", "60", *args])
                self.assertEqual(result, {"action": "scroll", "x": RIGHT_X + 50, "y": 60})
                events = self.events_since(mark)
                self.assertEqual([e[1:] for e in self.of_kind(events, "axis")], axes)
                self.assertEqual(self.of_kind(events, "motion", "enter")[-1][1:], (50, 60))

    def test_many_scroll_steps_and_clicks_all_arrive(self):
        mark = self.mark()
        self.ok(["pointer-scroll", "--x", str(RIGHT_X + 60), "--y", "70", "--dy", "100000"])
        self.ok(["pointer-click", "--x", str(RIGHT_X + 60), "--y", "70", "--count", "40"])
        events = self.of_kind(self.events_since(mark), "axis", "button")
        self.assertEqual(len(events), 100000 + 80)
        self.assertEqual(events[:100000], [("axis", 0, 15.0)] * 100000)
        self.assertEqual(events[100000:], [("button", 272, 1), ("button", 272, 0)] * 40)

    def test_drag_presses_moves_through_the_path_and_releases_at_the_end(self):
        mark = self.mark()
        self.assertEqual(
            self.ok(["pointer-drag", "--from-x", str(RIGHT_X + 100), "--from-y", "100",
                     "--to-x", str(RIGHT_X + 300), "--to-y", "500"]),
            {"action": "drag", "fromX": RIGHT_X + 100, "fromY": 100, "toX": RIGHT_X + 300,
             "toY": 500})
        events = self.of_kind(self.events_since(mark), "motion", "enter", "button")
        press = events.index(("button", 272, 1))
        self.assertEqual(events[press - 1][1:], (100, 100))
        self.assertEqual(events[-1], ("button", 272, 0))
        path = [e[1:] for e in events[press + 1:-1]]
        want = [(100 + 10 * i, 100 + 20 * i) for i in range(1, 21)]
        # The compositor may fold a motion to where the pointer already is.
        self.assertEqual([p for i, p in enumerate(path) if i == 0 or p != path[i - 1]], want)

    # -- the holder --------------------------------------------------------------------

    def test_holder_keeps_the_button_down_between_runs(self):
        env = {"QUARNE_PROFILE": "work"}
        mark = self.mark()
        # Through a pipe: the line comes at once, end of file only when the holder exits.
        p = subprocess.Popen([PANEWELD, "left-mouse-down"], env=dict(self.sway.env, **env),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.assertEqual(json.loads(p.stdout.readline()),
                         {"action": "left-mouse-down", "button": "left", "isHeld": True})
        self.assertEqual(p.wait(timeout=10), 0)
        self.assertFalse(os.path.exists(self.pidfile()))
        text = read(self.pidfile("work"))
        self.assertRegex(text, r"\A\d+\Z")
        holder = int(text)
        self.assertFalse(gone(holder))

        self.ok(["pointer-move", "--x", str(RIGHT_X + 700), "--y", "300"])
        self.ok(["pointer-scroll", "--x", str(RIGHT_X + 710), "--y", "310", "--dy", "1"])
        self.assertEqual(select.select([p.stdout], [], [], 0)[0], [], "holder closed stdout")
        self.assertEqual(self.of_kind(self.events_since(mark), "button"), [("button", 272, 1)])

        mark = self.mark()
        self.assertEqual(self.ok(["left-mouse-up"], env),
                         {"action": "left-mouse-up", "button": "left", "isHeld": False})
        self.assertEqual(self.of_kind(self.events_since(mark), "button"), [("button", 272, 0)])
        self.assertFalse(os.path.exists(self.pidfile("work")))
        self.assertTrue(wait(lambda: gone(holder)))
        self.assertTrue(select.select([p.stdout], [], [], 5)[0])
        self.assertEqual(p.stdout.read(), b"")
        p.stdout.close()

    def test_two_downs_leave_one_holder_and_sigint_stops_it(self):
        mark = self.mark()
        self.assertEqual(self.mouse_down()[0], 0)
        first = int(read(self.pidfile()))
        self.assertEqual(self.mouse_down()[0], 0)
        second = int(read(self.pidfile()))
        self.assertNotEqual(first, second)
        self.assertTrue(wait(lambda: gone(first)))
        self.assertEqual(self.of_kind(self.events_since(mark), "button"),
                         [("button", 272, 1), ("button", 272, 0), ("button", 272, 1)])

        mark = self.mark()
        os.kill(second, signal.SIGINT)
        self.assertTrue(wait(lambda: gone(second)))
        self.assertFalse(os.path.exists(self.pidfile()))
        self.assertEqual(self.of_kind(self.events_since(mark), "button"), [("button", 272, 0)])

    def holders(self):
        """Live processes of this paneweld's left-mouse-down on this test's compositor: once
        the runs have ended, the holders. Other tests running at the same time have holders
        of their own, on their own compositors, and those are not ours to count or kill."""
        runtime = os.fsencode(self.runtime)

        def ours(environ):
            return (b"XDG_RUNTIME_DIR=" + runtime in environ
                    or any(e.startswith(b"WAYLAND_DISPLAY=" + runtime + b"/") for e in environ))
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")[:-1]
                if argv != [PANEWELD.encode(), b"left-mouse-down"]:
                    continue
                with open(f"/proc/{entry}/environ", "rb") as f:
                    environ = f.read().split(b"\0")
            except OSError:
                continue
            if ours(environ) and not gone(int(entry)):
                found.append(int(entry))
        return found

    def pidfile_text(self):
        try:
            return read(self.pidfile())
        except FileNotFoundError:
            return None

    def stray_releases(self):
        """How often sway saw a release with no button down."""
        return read(self.sway.log_file).count(
            "Pressed button count was wrong")

    def kill_holder(self):
        holder = int(read(self.pidfile()))
        os.kill(holder, signal.SIGKILL)
        self.assertTrue(wait(lambda: gone(holder)))
        return holder

    PRESS, RELEASE = ("button", 272, 1), ("button", 272, 0)

    def test_killed_holder_keeps_the_button_down_until_the_next_down_frees_it(self):
        strays = self.stray_releases()
        mark = self.mark()
        self.mouse_down()
        self.kill_holder()
        # What a client sees of a killed holder: no release, and the button still held, so
        # motion over the other output and a click there still go to the window pressed on.
        self.ok(["pointer-move", "--x", "500", "--y", "300"])
        self.ok(["pointer-click", "--x", "600", "--y", "300"])
        events = self.events_since(mark)
        self.assertEqual(self.of_kind(events, "button"),
                         [self.PRESS, self.PRESS, self.RELEASE])
        self.assertIn(("motion", 500.0 - RIGHT_X, 300.0), events)
        self.assertNotIn(("leave",), events)

        mark = self.mark()
        self.mouse_down()
        holder = int(read(self.pidfile()))
        self.assertEqual(self.holders(), [holder])
        self.ok(["left-mouse-up"])
        self.assertTrue(wait(lambda: gone(holder)))
        # Free again: the pointer leaves the window, and a click elsewhere is not its.
        self.ok(["pointer-move", "--x", "500", "--y", "300"])
        self.ok(["pointer-click", "--x", "600", "--y", "300"])
        events = self.events_since(mark)
        self.assertEqual(self.of_kind(events, "button"),
                         [self.RELEASE, self.PRESS, self.RELEASE])
        self.assertEqual(self.of_kind(events, "motion", "enter", "leave")[-1], ("leave",))
        self.assertFalse(os.path.exists(self.pidfile()))
        self.assertEqual(self.holders(), [])
        self.assertEqual(self.stray_releases(), strays)

    def test_killed_holders_press_is_freed_once_and_its_pidfile_removed(self):
        strays = self.stray_releases()
        mark = self.mark()
        self.mouse_down()
        self.kill_holder()
        self.assertFalse(self.ok(["left-mouse-up"])["isHeld"])
        self.assertFalse(os.path.exists(self.pidfile()))
        self.assertEqual(self.of_kind(self.events_since(mark), "button"),
                         [self.PRESS, self.RELEASE])

        mark = self.mark()
        self.ok(["left-mouse-up"])
        self.ok(["left-mouse-up"])
        self.assertEqual(self.of_kind(self.events_since(mark), "button"), [])
        self.assertEqual(self.stray_releases(), strays)

    def test_a_reused_pid_in_the_pidfile_is_never_signalled(self):
        # A paneweld run in a session of its own, as a holder is, holding a key.
        other = subprocess.Popen([PANEWELD, "hold-key", "--key", "F13", "--duration-ms", "600000"],
                                 env=self.sway.env, start_new_session=True,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            for last, freed in ((["left-mouse-up"], [self.RELEASE]),
                                (["left-mouse-down"], [self.RELEASE, self.PRESS])):
                with self.subTest(last=last[0]):
                    mark = self.mark()
                    self.mouse_down()
                    self.kill_holder()
                    # The dead holder's pid went to the other process.
                    with open(self.pidfile(), "w") as f:
                        f.write(str(other.pid))
                    if last == ["left-mouse-down"]:
                        self.assertEqual(self.mouse_down()[0], 0)
                    else:
                        self.ok(last)
                    self.assertIsNone(other.poll())
                    self.assertEqual(self.of_kind(self.events_since(mark), "button"),
                                     [self.PRESS] + freed)
                    if last == ["left-mouse-down"]:
                        holder = int(read(self.pidfile()))
                        self.assertEqual(self.holders(), [holder])
                        self.ok(["left-mouse-up"])
                        self.assertTrue(wait(lambda: gone(holder)))
                    self.assertFalse(os.path.exists(self.pidfile()))
            self.assertIsNone(other.poll())
        finally:
            other.kill()
            other.wait()

    def test_downs_started_together_leave_one_holder(self):
        strays = self.stray_releases()
        for round in range(4):
            with self.subTest(round=round):
                mark = self.mark()
                outs = [os.path.join(self.sway.root, f"together-{round}-{i}.out") for i in range(3)]
                runs = []
                for out_path in outs:
                    with open(out_path, "w") as out:
                        runs.append(subprocess.Popen(
                            [PANEWELD, "left-mouse-down"], env=self.sway.env,
                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT))
                self.assertEqual([p.wait(timeout=30) for p in runs], [0, 0, 0])
                # The last holder standing may still be on its way to its press.
                self.assertTrue(wait(lambda: [str(h) for h in self.holders()] == [
                    self.pidfile_text()]), (self.holders(), self.pidfile_text()))
                holder = self.holders()[0]
                # A run that found another's holder already holding ended it first.
                buttons = self.of_kind(self.events_since(mark), "button")
                self.assertIn(buttons, [[self.PRESS, self.RELEASE] * n + [self.PRESS]
                                        for n in range(3)])

                mark = self.mark()
                self.ok(["left-mouse-up"])
                self.assertEqual(self.of_kind(self.events_since(mark), "button"), [self.RELEASE])
                self.assertTrue(wait(lambda: self.holders() == []))
                self.assertFalse(os.path.exists(self.pidfile()))
                for out_path in outs:
                    self.assertEqual(read(out_path),
                                     '{"action":"left-mouse-down","button":"left","isHeld":true}\n')
        self.assertEqual(self.stray_releases(), strays)

    def test_pidfile_not_ours_is_left_alone_and_a_holder_never_presses_over_it(self):
        # A holder that cannot take its pidfile presses nothing, and the run says so: status
        # 1, the holder's reason as its one line, nothing on standard output.
        victim = os.path.join(self.sway.root, "victim")
        missing = os.path.join(self.sway.root, "missing")
        cases = [
            # The socket by its full path, so the runtime directory can be one that is missing.
            ("missing directory",
             {"WAYLAND_DISPLAY": os.path.join(self.runtime, self.sway.env["WAYLAND_DISPLAY"]),
              "XDG_RUNTIME_DIR": missing},
             None, "No such file or directory (os error 2)"),
            ("profile with a slash", {"QUARNE_PROFILE": "no/such"}, None,
             "No such file or directory (os error 2)"),
            ("link", {}, "link", "Too many levels of symbolic links (os error 40)"),
            # The failure line escapes what would split it, as the error line of a run does.
            ("FIFO named with a line end", {"QUARNE_PROFILE": "a\nb"}, "fifo",
             self.pidfile("a\\u000ab") + " is not a regular file of this user"),
        ]
        if os.geteuid() == 0:
            cases.append(("another user's file", {}, "foreign",
                          f"{self.pidfile()} is not a regular file of this user"))
        for name, env, plant, error in cases:
            with self.subTest(name):
                dead = subprocess.Popen(["true"])
                dead.wait()
                if plant == "link":
                    with open(victim, "w") as f:
                        f.write(str(dead.pid))
                    os.symlink(victim, self.pidfile())
                elif plant == "foreign":
                    with open(self.pidfile(), "w") as f:
                        f.write(str(dead.pid))
                    os.chown(self.pidfile(), 65534, 65534)
                elif plant == "fifo":
                    os.mkfifo(self.pidfile(env["QUARNE_PROFILE"]))
                mark = self.mark()
                status, output = self.mouse_down(env)
                self.assertEqual(status, 1)
                self.assertEqual(
                    output, f"[paneweld] holder failed: failed to write holder pidfile: {error}\n")
                self.ok(["left-mouse-up"], env)
                self.assertEqual(self.of_kind(self.events_since(mark), "button"), [])
                if plant == "fifo":
                    os.unlink(self.pidfile(env["QUARNE_PROFILE"]))
                elif plant:
                    self.assertEqual(os.path.islink(self.pidfile()), plant == "link")
                    self.assertEqual(read(self.pidfile()), str(dead.pid))
                    os.unlink(self.pidfile())


if __name__ == "__main__":
    PANEWELD = sys.argv.pop(1)
    unittest.main(verbosity=2)
