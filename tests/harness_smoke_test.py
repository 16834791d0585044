"""The harness itself: sway with two outputs, its globals, and text typed into foot."""
import subprocess
import unittest

from wlharness import Output, Sway


class HarnessSmoke(unittest.TestCase):
    def test_two_outputs_globals_and_typed_text(self):
        with Sway(outputs=[Output(1920, 1080), Output(1280, 720, x=1920)]) as sway:
            outputs = sway.swaymsg("-t", "get_outputs")
            self.assertEqual(sorted(o["name"] for o in outputs), ["HEADLESS-1", "HEADLESS-2"])

            info = sway.run(["wayland-info"], text=True, timeout=20).stdout
            for iface in ("wl_seat", "wl_shm", "zwlr_screencopy_manager_v1",
                          "zwp_virtual_keyboard_manager_v1", "zwlr_virtual_pointer_manager_v1",
                          "zwlr_foreign_toplevel_manager_v1", "zxdg_output_manager_v1"):
                self.assertIn(f"'{iface}'", info)
            self.assertEqual(info.count("'wl_output'"), 2)

            typed = sway.foot_capture("smoke")
            sway.run(["wtype", "hello"], check=True)
            self.assertEqual(typed.wait_for("hello"), "hello")


if __name__ == "__main__":
    unittest.main(verbosity=2)
