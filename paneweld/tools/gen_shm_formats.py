#!/usr/bin/env python3
"""Writes the wl_shm format codes with their enum names in UpperCamelCase, as C++ rows."""
import sys
import xml.etree.ElementTree as ET


def camel(name):
    return "".join(part[:1].upper() + part[1:] for part in name.split("_"))


def main(xml_path, out_path):
    root = ET.parse(xml_path).getroot()
    shm = next(i for i in root.iter("interface") if i.get("name") == "wl_shm")
    formats = next(e for e in shm.iter("enum") if e.get("name") == "format")
    rows = [f'{{{entry.get("value")}u, "{camel(entry.get("name"))}"}},'
            for entry in formats.iter("entry")]
    with open(out_path, "w") as out:
        out.write("// Generated from wayland.xml by gen_shm_formats.py.\n")
        out.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
