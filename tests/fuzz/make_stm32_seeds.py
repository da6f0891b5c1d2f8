#!/usr/bin/env python3
"""Writes the seed inputs of the hex_image and stm32_bootloader_replies fuzzers (run from anywhere)."""
import pathlib

here = pathlib.Path(__file__).resolve().parent / "corpus"


def record(kind, address, data):
    body = bytes([len(data), address >> 8, address & 0xFF, kind]) + bytes(data)
    return ":" + body.hex().upper() + "%02X\n" % ((-sum(body)) & 0xFF)


def linear(upper):
    return record(4, 0, [upper >> 8, upper & 0xFF])


END = ":00000001FF\n"

hex_seeds = {
    "linear-two-records.hex": linear(0x0800) + record(0, 0, [0, 0x20, 0, 0x20, 1, 2, 0, 8]) + record(0, 8, [1, 2, 3]) + END,
    "hole-across-64k.hex": linear(0x0800) + record(0, 0xFFF0, [0xAA] * 16) + linear(0x0801) + record(0, 0x10, [0xBB] * 4) + END,
    "segment-and-start.hex": record(2, 0, [0x10, 0x00]) + record(0, 0x100, [1, 2, 3, 4]) + record(3, 0, [0, 0, 1, 0]) + END,
    "start-linear-crlf.hex": (linear(0x0800) + record(0, 0, [9] * 16) + record(5, 0, [8, 0, 1, 0x21]) + END).replace("\n", "\r\n"),
    "bad-checksum.hex": ":0400000001020304F0\n" + END,
    # Once accepted: the image ran past the end of the 32-bit address space.
    "data-past-4gib.hex": linear(0xFFFF) + record(0, 0xFFF0, [1] * 32) + END,
    "raw-binary.bin": bytes([0x00, 0x20, 0x00, 0x20, 0x01, 0x02, 0x00, 0x08]) + bytes(range(32)),
}
for name, content in hex_seeds.items():
    data = content.encode() if isinstance(content, str) else content
    (here / "hex_image" / name).write_bytes(data)

# Bootloader dialogues: header (port flags, operations, address, length, first page, page count), replies.
ACK, NACK, BUSY = 0x79, 0x1F, 0x76
READ, WRITE, PAGE_ERASE, MASS_ERASE, GO, CHECKSUM = 1, 2, 8, 16, 32, 64
UNPROTECT_W, PROTECT_R, UNPROTECT_R, RESET, SEND_INIT = 128, 256, 512, 1024, 2048


def header(flags, ops, address=0, length=3, first=0, count=2, silence=0):
    return bytes([flags, ops & 0xFF, ops >> 8, address, length, first, count, silence])


SILENT = 0xEE  # the silence marker of the seeds that use one


def init(pid=0x413, commands=(0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82, 0x92), sync=True):
    out = [ACK] if sync else []
    out += [ACK, 0x31, 0x00, 0x00, ACK]
    out += [ACK, len(commands), 0x31, *commands, ACK]
    out += [ACK, 0x01, pid >> 8, pid & 0xFF, ACK]
    return bytes(out)


seeds = {
    "init-f4": header(0x0F, SEND_INIT) + init(),
    "read-write-go": header(0x0F, SEND_INIT | READ | WRITE | GO, length=3)
    + init() + bytes([ACK, ACK, ACK, 1, 2, 3, 4, ACK, ACK, ACK, ACK, ACK, ACK]),
    "extended-page-erase-busy": header(0x0F, SEND_INIT | PAGE_ERASE) + init() + bytes([ACK, BUSY, BUSY, ACK]),
    "mass-erase-nack": header(0x0F, SEND_INIT | MASS_ERASE) + init() + bytes([ACK, NACK]),
    "legacy-erase-f1": header(0x0F, SEND_INIT | PAGE_ERASE | MASS_ERASE, count=3)
    + init(0x410, (0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x43, 0x63, 0x73, 0x82, 0x92)) + bytes([ACK, ACK, ACK, ACK, ACK]),
    "checksum-command": header(0x0F, SEND_INIT | CHECKSUM)
    + init(commands=(0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0xA1)) + bytes([ACK, ACK, ACK, ACK, 1, 2, 3, 4, 4]),
    "checksum-by-reading": header(0x0F, SEND_INIT | CHECKSUM, length=1) + init() + bytes([ACK, ACK, ACK] + [0x55] * 8),
    "protection": header(0x0F, SEND_INIT | UNPROTECT_W | PROTECT_R | UNPROTECT_R) + init() + bytes([ACK, ACK, ACK, NACK, ACK, ACK]),
    "reset-f0": header(0x0F, SEND_INIT | RESET) + init(0x440) + bytes([ACK] * 12),
    "i2c-no-init-extra-pid": header(0x3B, RESET) + bytes([ACK, 0x31, 0, 0, ACK, ACK, 11, 0x31, 0, 1, 2, 0x11, 0x21, 0x32, 0x45,
                                                         0x64, 0x74, 0x83, 0x93, ACK, ACK, 2, 0x04, 0x13, 0xEF, ACK]
                                                        + [ACK] * 12),
    "sync-retry-unknown-commands": header(0x0F, SEND_INIT, silence=SILENT) + bytes([SILENT])
    + init(commands=(0x00, 0x01, 0x02, 0x50, 0xD0)),
    "get-resync-fixed-length": header(0x0E, SEND_INIT, silence=SILENT)
    + bytes([ACK, ACK, 0x31, 0x00, 0x00, ACK, ACK, 11, 0x31, SILENT, NACK, ACK, 11, 0x31, 0x00, 0x01, 0x02, 0x11,
             0x21, 0x31, 0x44, 0x63, 0x73, 0x82, 0x92, ACK, ACK, 0x01, 0x04, 0x13, ACK]),
    "busy-then-silent-write": header(0x1F, SEND_INIT | WRITE, silence=SILENT) + init() + bytes([ACK, ACK, BUSY, SILENT, ACK]),
}
for name, data in seeds.items():
    (here / "stm32_bootloader_replies" / name).write_bytes(data)
