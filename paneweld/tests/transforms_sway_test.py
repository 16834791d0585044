"""screens, screenshot and zoom on turned and mirrored outputs of a real headless sway,
against grim's capture of the same output (grim applies the output's transform).

Usage: transforms_sway_test.py PANEWELD
Two outputs: HEADLESS-1 1280x720 at scale 1 (its images are never shrunk) and HEADLESS-2
2560x1440 at scale 2 (shrunk), each put through all eight transforms. Both show a
background of 8x8 cells of distinct colours, stretched over the display as the user sees
it, so any turn or mirror of the picture moves cells onto others.
"""
import json
import sys
import time
import unittest
from pathlib import Path

from capture_sway_test import decode_pixels as decode, ppm, write_png
from wlharness import Output, Sway

PANEWELD = None
OUTPUTS = {"HEADLESS-1": (1280, 720, 1), "HEADLESS-2": (2560, 1440, 2)}  # mode, scale
TRANSFORMS = ["normal", "90", "180", "270", "flipped", "flipped-90", "flipped-180",
              "flipped-270"]
CELLS = 8
# Mean colours of the same cell may differ by this much: JPEG at quality 75 on flat
# colour, and grim's copy of the same frame. Neighbouring cells differ by 28 or more.
TOLERANCE = 8


def cell_colour(col, row):
    return (30 + 28 * col, 30 + 28 * row, 230 - 14 * (col + row))


def background_row(y):
    row = y // 16
    return b"".join(bytes(cell_colour(col, row)) * 16 for col in range(CELLS))


def fit(width, height):
    """The size paneweld shrinks an image to (at most 1568 on the long edge and about
    1,150,000 pixels, never enlarged)."""
    s = min((1150000 / (width * height)) ** 0.5, 1568 / max(width, height), 1.0)
    return max(round(width * s), 1), max(round(height * s), 1)


def mean(width, pixels, x0, y0, x1, y1):
    """The mean colour of columns [x0, x1) and rows [y0, y1), their edges left out: the
    background's cell edges are blended, and JPEG rings at them."""
    mx, my = max((x1 - x0) // 5, 1), max((y1 - y0) // 5, 1)
    x0, x1, y0, y1 = x0 + mx, x1 - mx, y0 + my, y1 - my
    sums = [0, 0, 0]
    for y in range(y0, y1):
        line = pixels[(y * width + x0) * 3:(y * width + x1) * 3]
        for c in range(3):
            sums[c] += sum(line[c::3])
    n = (x1 - x0) * (y1 - y0)
    return tuple(s / n for s in sums)


def cell_means(image):
    width, height, pixels = image
    return [[mean(width, pixels, col * width // CELLS, row * height // CELLS,
                  (col + 1) * width // CELLS, (row + 1) * height // CELLS)
             for col in range(CELLS)] for row in range(CELLS)]


def close(a, b):
    return all(abs(x - y) <= TOLERANCE for x, y in zip(a, b))


def grids_match(grid, want):
    return all(close(grid[r][c], want[r][c]) for r in range(CELLS) for c in range(CELLS))


EXPECTED = [[cell_colour(col, row) for col in range(CELLS)] for row in range(CELLS)]


class TransformsOnSway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sway = Sway(outputs=[Output(1280, 720), Output(2560, 1440, scale=2, x=1280)],
                        keeper=False)
        cls.sway.__enter__()
        png = Path(cls.sway.root) / "cells.png"
        write_png(png, 16 * CELLS, 16 * CELLS, background_row)
        for name in OUTPUTS:
            cls.sway.command(f"output {name} bg {png} stretch")

    @classmethod
    def tearDownClass(cls):
        cls.sway.close()

    def paneweld(self, *args):
        r = self.sway.run([PANEWELD, *args], text=True)
        self.assertEqual((r.returncode, r.stderr), (0, ""), args)
        return json.loads(r.stdout)

    def grim(self, name):
        return ppm(self.sway.run(["grim", "-t", "ppm", "-o", name, "-"], check=True).stdout)

    def shown(self, name, size):
        """grim's capture of the output once swaybg has drawn the cells at this size."""
        deadline = time.monotonic() + 30
        while True:
            image = self.grim(name)
            if image[:2] == size and grids_match(cell_means(image), EXPECTED):
                return image
            if time.monotonic() > deadline:
                self.fail(f"{name} never showed the background at {size}\n" + self.sway.log())
            time.sleep(0.2)

    def test_every_transform_at_scale_1_and_2(self):
        for transform in TRANSFORMS:
            for name in OUTPUTS:
                self.sway.command(f"output {name} transform {transform}")
            turned = transform.endswith(("90", "270"))
            screens = {s["id"]: s for s in self.paneweld("screens")}
            for name, (mode_w, mode_h, scale) in OUTPUTS.items():
                with self.subTest(transform=transform, output=name):
                    self.check_output(name, screens[name], transform, turned,
                                      (mode_h, mode_w) if turned else (mode_w, mode_h), scale)

    def check_output(self, name, screen, transform, turned, physical, scale):
        logical = (physical[0] // scale, physical[1] // scale)
        geometry = screen["geometry"]
        self.assertEqual((geometry["width"], geometry["height"]), logical)
        self.assertEqual(screen["scale"], float(scale))
        grim = self.shown(name, physical)
        grim_cells = cell_means(grim)

        shot = self.paneweld("screenshot", "--display", name)
        size = fit(*physical)
        self.assertEqual((shot["width"], shot["height"]), size)
        self.assertEqual((shot["displayWidth"], shot["displayHeight"]), logical)
        image = decode(shot["base64"])
        self.assertEqual(image[:2], size)
        cells = cell_means(image)
        for row in range(CELLS):
            for col in range(CELLS):
                self.assertTrue(close(cells[row][col], grim_cells[row][col]),
                                (transform, name, row, col, cells[row][col],
                                 grim_cells[row][col]))

        # One cell at each corner of the display, in its logical pixels, and one that
        # reaches past the bottom-right corner and is clipped to a quarter cell.
        cw, ch = logical[0] // CELLS, logical[1] // CELLS
        corners = [
            ((0, 0, cw, ch), (0, 0), (cw, ch)),
            ((logical[0] - cw, 0, cw, ch), (0, CELLS - 1), (cw, ch)),
            ((0, logical[1] - ch, cw, ch), (CELLS - 1, 0), (cw, ch)),
            ((logical[0] - cw, logical[1] - ch, cw, ch), (CELLS - 1, CELLS - 1), (cw, ch)),
            ((logical[0] - cw // 2, logical[1] - ch // 2, cw, ch), (CELLS - 1, CELLS - 1),
             (cw // 2, ch // 2)),
        ]
        for (x, y, w, h), (row, col), (vw, vh) in corners:
            zoomed = self.paneweld("zoom", "--display", name, "--x", str(x), "--y", str(y),
                                   "--w", str(w), "--h", str(h))
            size = fit(vw * scale, vh * scale)
            self.assertEqual((zoomed["width"], zoomed["height"]), size, (x, y))
            width, height, pixels = decode(zoomed["base64"])
            self.assertEqual((width, height), size)
            colour = mean(width, pixels, 0, 0, width, height)
            self.assertTrue(close(colour, grim_cells[row][col]),
                            (transform, name, (x, y), colour, grim_cells[row][col]))
            self.assertTrue(close(colour, EXPECTED[row][col]))


if __name__ == "__main__":
    PANEWELD = sys.argv.pop(1)
    unittest.main(verbosity=2)
