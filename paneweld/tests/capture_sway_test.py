"""doctor, screens, screenshot and zoom against a real headless sway.

Usage: capture_sway_test.py PANEWELD
Two outputs: HEADLESS-1 1920x1080 at (0,0) and HEADLESS-2 3840x2160 at scale 1.5 to its
right. Backgrounds drawn by swaybg give the images known colours; djpeg decodes them.
"""
import base64
import json
import os
import re
import struct
import subprocess
import sys
import time
import unittest
import zlib

from wlharness import Output, Sway

PANEWELD = None
LEFT, RIGHT = "HEADLESS-1", "HEADLESS-2"
LEFT_COLOUR = (0x33, 0x66, 0xCC)
RED, GREEN, BLUE = (200, 30, 30), (30, 200, 30), (30, 30, 200)
# The right output's background, in its logical pixels: red left half, blue right half,
# and a green block.
GREEN_BLOCK = (400, 300, 800, 600)


def write_png(path, width, height, row):
    """A PNG of width x height whose row(y) gives the RGB bytes of line y."""
    raw = b"".join(b"\0" + row(y) for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))
    os.chmod(path, 0o644)  # swaybg reads it


def right_background_row(y):
    x0, y0, x1, y1 = GREEN_BLOCK
    red, green, blue = bytes(RED), bytes(GREEN), bytes(BLUE)
    if y0 <= y < y1:
        return red * x0 + green * (x1 - x0) + red * (1280 - x1) + blue * 1280
    return red * 1280 + blue * 1280


def ppm(data):
    """(width, height, RGB bytes) of a binary PPM."""
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
    return int(m.group(1)), int(m.group(2)), data[m.end():]


def decode_pixels(b64):
    """(width, height, RGB bytes) of a Base64 JPEG."""
    return ppm(subprocess.run(["djpeg", "-pnm"], input=base64.b64decode(b64, validate=True),
                              capture_output=True, check=True).stdout)


def decode(b64):
    """(width, height, mean RGB) of a Base64 JPEG."""
    width, height, pixels = decode_pixels(b64)
    n = width * height
    return width, height, tuple(sum(pixels[c::3]) / n for c in range(3))


def close_to(colour, want, tolerance=6):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, want))


class CaptureOnSway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sway = Sway(outputs=[Output(1920, 1080), Output(3840, 2160, scale=1.5, x=1920)],
                        keeper=False)
        cls.sway.__enter__()
        png = os.path.join(cls.sway.root, "right.png")
        write_png(png, 2560, 1440, right_background_row)
        cls.sway.command(f"output {LEFT} bg #{''.join(f'{c:02X}' for c in LEFT_COLOUR)} "
                         "solid_color")
        cls.sway.command(f"output {RIGHT} bg {png} stretch")
        cls.wait_for_backgrounds()

    @classmethod
    def tearDownClass(cls):
        cls.sway.close()

    @classmethod
    def paneweld(cls, *args, env=None):
        return cls.sway.run([PANEWELD, *args], env=env, text=True)

    @classmethod
    def wait_for_backgrounds(cls):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            left = cls.paneweld("screenshot", "--display", LEFT)
            right = cls.paneweld("zoom", "--display", RIGHT, "--x", "2000", "--y", "1000",
                                 "--w", "100", "--h", "100")
            if left.returncode == 0 and right.returncode == 0:
                if (close_to(decode(json.loads(left.stdout)["base64"])[2], LEFT_COLOUR) and
                        close_to(decode(json.loads(right.stdout)["base64"])[2], BLUE)):
                    return
            time.sleep(0.2)
        raise AssertionError("swaybg never drew the backgrounds\n" + cls.sway.log())

    def ok(self, *args):
        r = self.paneweld(*args)
        self.assertEqual((r.returncode, r.stderr), (0, ""), args)
        self.assertEqual(r.stdout.count("\n"), 1)
        return json.loads(r.stdout)

    def fails(self, *args):
        r = self.paneweld(*args)
        self.assertEqual((r.returncode, r.stdout), (1, ""), args)
        return r.stderr

    def test_doctor_agrees_with_wayland_info(self):
        info = subprocess.run(["wayland-info"], env=self.sway.env, capture_output=True,
                              text=True, timeout=20, check=True).stdout
        advertised = re.findall(r"interface: '(\w+)',\s+version:\s+(\d+), name:\s+\d+", info)
        versions = {}
        for interface, version in advertised:
            versions[interface] = int(version)
        doctor = self.ok("doctor")
        self.assertEqual(doctor["wayland_display"], self.sway.env["WAYLAND_DISPLAY"])
        self.assertEqual(doctor["compositor"], "sway")
        keys = {"virtual_pointer": "zwlr_virtual_pointer_manager_v1",
                "virtual_keyboard": "zwp_virtual_keyboard_manager_v1",
                "screencopy": "zwlr_screencopy_manager_v1",
                "foreign_toplevel_wlr": "zwlr_foreign_toplevel_manager_v1",
                "foreign_toplevel_ext": "ext_foreign_toplevel_list_v1",
                "xdg_output": "zxdg_output_manager_v1",
                "wl_seat": "wl_seat", "wl_shm": "wl_shm"}
        globals_ = doctor["globals"]
        for key, interface in keys.items():
            self.assertEqual(globals_.get(key), versions.get(interface), key)
        self.assertEqual(globals_["wl_output_count"],
                         sum(1 for i, _ in advertised if i == "wl_output"))
        self.assertEqual(globals_["wl_output_count"], 2)

    def test_screens_give_logical_geometry_scale_and_the_primary(self):
        refresh = {o["name"]: o["current_mode"]["refresh"]
                   for o in self.sway.swaymsg("-t", "get_outputs")}
        screens = self.ok("screens")
        self.assertEqual(screens, [
            {"id": LEFT, "name": LEFT,
             "geometry": {"x": 0, "y": 0, "width": 1920, "height": 1080}, "scale": 1.0,
             "refresh_millihz": refresh[LEFT], "is_active": True, "is_primary": True},
            {"id": RIGHT, "name": RIGHT,
             "geometry": {"x": 1920, "y": 0, "width": 2560, "height": 1440}, "scale": 1.5,
             "refresh_millihz": refresh[RIGHT], "is_active": False, "is_primary": False},
        ])

    def test_screenshot_of_each_output(self):
        left = self.ok("screenshot")
        self.assertEqual(
            {k: v for k, v in left.items() if k != "base64"},
            {"width": 1430, "height": 804, "displayWidth": 1920, "displayHeight": 1080,
             "displayId": LEFT, "originX": 0, "originY": 0})
        width, height, mean = decode(left["base64"])
        self.assertEqual((width, height), (1430, 804))
        self.assertTrue(close_to(mean, LEFT_COLOUR), mean)

        right = self.ok("screenshot", "--display", RIGHT)
        self.assertEqual(
            {k: v for k, v in right.items() if k != "base64"},
            {"width": 1430, "height": 804, "displayWidth": 2560, "displayHeight": 1440,
             "displayId": RIGHT, "originX": 1920, "originY": 0})
        width, height, mean = decode(right["base64"])
        self.assertEqual((width, height), (1430, 804))
        # Left half red but for the green block, right half blue.
        share = 400 * 300 / (2560 * 1440)
        want = [r * (0.5 - share) + g * share + b * 0.5 for r, g, b in zip(RED, GREEN, BLUE)]
        self.assertTrue(close_to(mean, want, tolerance=4), (mean, want))

    def test_zoom_crops_logical_regions_of_the_display(self):
        cases = [
            # (x, y, w, h), encoded size at 1.5 frame pixels per logical pixel, colour
            ((500, 350, 200, 200), (300, 300), GREEN),
            ((100, 1000, 200, 100), (300, 150), RED),
            ((-50, 800, 100, 100), (150, 150), RED),       # moved onto the display
            ((2500, 0, 100, 100), (90, 150), BLUE),        # clipped at the right edge
            ((5, 1300, 2147483647, 100), (1568, 61), None),  # from pixel column 8 on
        ]
        for (x, y, w, h), size, colour in cases:
            with self.subTest(region=(x, y, w, h)):
                image = self.ok("zoom", "--display", RIGHT, "--x", str(x), "--y", str(y),
                                "--w", str(w), "--h", str(h))
                self.assertEqual((image["width"], image["height"]), size)
                width, height, mean = decode(image["base64"])
                self.assertEqual((width, height), size)
                if colour:
                    self.assertTrue(close_to(mean, colour), mean)
        self.assertEqual(
            self.fails("zoom", "--display", RIGHT, "--x", "2560", "--y", "0", "--w", "10",
                       "--h", "10"),
            "zoom region does not intersect the captured output\n")
        self.assertEqual(
            self.fails("zoom", "--x", "0", "--y", "0", "--w", "0", "--h", "10"),
            "zoom region must have positive width and height\n")

    def test_display_selection_is_exact(self):
        self.assertEqual(self.ok("zoom", "--x", "10", "--y", "10", "--w", "10", "--h", "10")
                         ["width"], 10)
        for args in (["screenshot", "--display", "headless-2"],
                     ["zoom", "--display", "headless-2", "--x", "0", "--y", "0", "--w", "5",
                      "--h", "5"]):
            self.assertEqual(self.fails(*args), "display `headless-2` not found\n")
        self.assertEqual(self.fails("screenshot", "--display", ""), "display `` not found\n")


if __name__ == "__main__":
    PANEWELD = sys.argv.pop(1)
    unittest.main(verbosity=2)
