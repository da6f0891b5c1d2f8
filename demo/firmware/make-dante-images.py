#!/usr/bin/env python3
"""Writes the demo Dante module images velmor-demo-dante-<version>.dnt next to this script.

The virtual Dante module (sim/dante) fetches such an image by TFTP, programs it and, after its restart,
reports the version stamped in it: the stamp "VELMOR-DANTE-VERSION=<version>" ended by a NUL byte, after a
short description; a reproducible pseudo-random payload stands in for the module firmware. The module's web
page gives its version as digits, a dot and digits, which is the form the wizard reads, so these versions
have two parts. Run again to get the same bytes; if they change, update their md5 in demo/updater.json.
"""

import importlib.util
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
_spec = importlib.util.spec_from_file_location("make_fpga_images", HERE / "make-fpga-images.py")
_fpga = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_fpga)

SIZE = 300 * 1024 + 77  # several download and programming marks on either netflash family


def image(version: str) -> bytes:
    head = f"VELMOR-DEMO Dante module firmware {version} (demo payload)\n".encode()
    head += b"VELMOR-DANTE-VERSION=" + version.encode() + b"\0"
    return head + _fpga.payload(sum(version.encode()) * 7, SIZE - len(head))


def main() -> None:
    for version in ("1.0", "1.1"):
        (HERE / f"velmor-demo-dante-{version}.dnt").write_bytes(image(version))


if __name__ == "__main__":
    main()
