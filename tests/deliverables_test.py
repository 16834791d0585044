"""The shape of the two deliverables: paneweld fully static, tabwick a PIE on libc."""
import subprocess
import sys
import unittest

PANEWELD, TABWICK = sys.argv[1], sys.argv[2]


def readelf(flag, path):
    return subprocess.run(["readelf", flag, path], check=True, capture_output=True,
                          text=True).stdout


class Deliverables(unittest.TestCase):
    def test_paneweld_is_fully_static(self):
        headers = readelf("-lW", PANEWELD)
        self.assertNotIn("INTERP", headers)
        self.assertNotIn("DYNAMIC", headers)
        self.assertIn("There is no dynamic section", readelf("-d", PANEWELD))

    def test_tabwick_is_pie_on_libc(self):
        self.assertIn("DYN (Position-Independent Executable file)", readelf("-hW", TABWICK))
        self.assertIn("INTERP", readelf("-lW", TABWICK))
        self.assertIn("libc.so.6", readelf("-d", TABWICK))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
