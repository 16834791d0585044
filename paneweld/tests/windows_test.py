"""windows, frontmost-app and activate-window against a real headless sway.

Usage: windows_test.py PANEWELD   (PYTHONPATH holds tests/harness)
"""
import json
import sys
import time
import unittest

from wlharness import Sway

PANEWELD = sys.argv.pop(1) if len(sys.argv) > 1 else "paneweld"
SERVER_ID_BASE = 0xFF000000


class Windows(unittest.TestCase):
    def run_ok(self, *args):
        r = self.sway.run([PANEWELD, *args], text=True)
        self.assertEqual((r.returncode, r.stderr), (0, ""), args)
        self.assertTrue(r.stdout.endswith("\n") and r.stdout.count("\n") == 1, r.stdout)
        return r.stdout

    def windows(self):
        return json.loads(self.run_ok("windows"))

    def by_title(self):
        return {w["title"]: w for w in self.windows()}

    def wait_focused(self, app_id):
        deadline = time.monotonic() + 10
        while self.sway.focused_app_id() != app_id and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.sway.focused_app_id()

    def test_windows_frontmost_activate_and_close(self):
        with Sway() as sway:
            self.sway = sway
            self.assertEqual(self.run_ok("windows"), "[]\n")
            self.assertEqual(self.run_ok("frontmost-app"), "null\n")

            sway.spawn(["foot", "--app-id=alpha", "--title=Alpha window", "sh", "-c",
                        "sleep 600"])
            sway.wait_for_window("alpha")
            # An app id in desktop-file form: the suffix goes only from the bundle id.
            beta = sway.spawn(["foot", "--app-id=beta.desktop", "--title=Beta", "sh", "-c",
                               "sleep 600"])
            sway.wait_for_window("beta.desktop")
            sway.focus("beta.desktop")

            listed = self.windows()
            self.assertEqual(sorted(w["title"] for w in listed), ["Alpha window", "Beta"])
            ids = [w["id"] for w in listed]
            self.assertEqual(len(set(ids)), 2)
            for w in listed:
                self.assertGreaterEqual(int(w["id"]), SERVER_ID_BASE)
                self.assertEqual(str(int(w["id"])), w["id"])
                self.assertEqual(w["geometry"], {"x": 0, "y": 0, "width": 0, "height": 0})
                self.assertIsNone(w["pid"])
                self.assertTrue(w["is_visible"])
                self.assertFalse(w["is_minimized"])
            self.assertEqual(sorted(w["stacking_order"] for w in listed), [0, 1])
            windows = {w["title"]: w for w in listed}
            for title, app_id in (("Alpha window", "alpha"), ("Beta", "beta.desktop")):
                self.assertEqual(windows[title]["desktop_file_name"], app_id)
                self.assertEqual(windows[title]["resource_class"], app_id)
            self.assertEqual([w["title"] for w in listed if w["is_active"]], ["Beta"])
            self.assertEqual(self.run_ok("frontmost-app"),
                             '{"bundleId":"beta","displayName":"Beta"}\n')

            # An id from one run names the same window in the next one.
            alpha_id = windows["Alpha window"]["id"]
            self.assertEqual(self.run_ok("activate-window", "--window", alpha_id),
                             json.dumps({"activated": alpha_id}, separators=(",", ":")) + "\n")
            self.assertEqual(self.wait_focused("alpha"), "alpha")
            self.assertEqual([w["title"] for w in self.windows() if w["is_active"]],
                             ["Alpha window"])
            self.assertEqual(self.run_ok("frontmost-app"),
                             '{"bundleId":"alpha","displayName":"Alpha window"}\n')

            for unknown in ("4294967295", "", " " + alpha_id):
                r = sway.run([PANEWELD, "activate-window", "--window", unknown], text=True)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (1, "", f"window `{unknown}` not found\n"))
            self.assertEqual(sway.focused_app_id(), "alpha")

            beta.terminate()
            sway.wait_window_gone("beta.desktop")
            remaining = self.windows()
            self.assertEqual([w["title"] for w in remaining], ["Alpha window"])
            self.assertEqual(remaining[0]["stacking_order"], 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
