#!/usr/bin/env python3
"""Writes the demo FPGA configuration images velmor-demo-fpga-<version>.bin next to this script.

The layout is what the virtual FPGA (sim/ft2232h/virtual_fpga.hpp) loads: the sync word AA 99 55 66 at the
start, then a description, the stamp "VELMOR-VERSION=<version>" ended by a NUL byte, and a reproducible
pseudo-random payload standing in for the bitstream. The files hold the image in its author's bit order; the
FPGA flasher reverses the bits of every byte when it writes the flash. Run again to get the same bytes; if
they change, update their md5 in demo/updater.json.
"""

import pathlib

SYNC = bytes([0xAA, 0x99, 0x55, 0x66])
SIZE = 80 * 1024 + 100  # spans two 64 KiB sectors and ends with a short page


def payload(seed: int, length: int) -> bytes:
    """A reproducible pseudo-random filler of `length` bytes (also used by make-dante-images.py)."""
    data = bytearray()
    state = seed or 1
    while len(data) < length:
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        data.append((state >> 16) & 0xFF)
    return bytes(data)


def image(version: str) -> bytes:
    head = SYNC + f"VELMOR-DEMO FPGA configuration image {version} (demo payload)\n".encode()
    head += b"VELMOR-VERSION=" + version.encode() + b"\0"
    return head + payload(sum(version.encode()), max(0, SIZE - len(head)))


def main() -> None:
    here = pathlib.Path(__file__).resolve().parent
    for version in ("1.0.0", "1.1.0"):
        (here / f"velmor-demo-fpga-{version}.bin").write_bytes(image(version))


if __name__ == "__main__":
    main()
