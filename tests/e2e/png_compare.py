#!/usr/bin/env python3
"""Compares the pixels of two PNG files: png_compare.py EXPECTED ACTUAL.

Exit status 0 when both have the same size and every pixel is equal, 1 when
they differ (one line says how: the size, or how many pixels differ, by how
much at most and where the first one is), 2 when a file cannot be read.
Only what gdk-pixbuf writes is decoded: 8 bits per channel, RGB or RGBA, no
interlacing; pixels are compared as RGBA (RGB gets an opaque alpha).
"""
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
CHANNELS = {2: 3, 6: 4}  # colour type: RGB, RGBA


class Unreadable(Exception):
    pass


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode(path):
    """(width, height, rows of RGBA bytes)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise Unreadable(f"{path}: {e.strerror}")
    if not data.startswith(SIGNATURE):
        raise Unreadable(f"{path}: not a PNG file")
    at, header, idat = len(SIGNATURE), None, bytearray()
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if header is None:
        raise Unreadable(f"{path}: no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in CHANNELS or interlace != 0:
        raise Unreadable(f"{path}: depth {depth}, colour type {colour}, interlace {interlace}: not decoded here")
    channels = CHANNELS[colour]
    stride = width * channels
    try:
        raw = zlib.decompress(bytes(idat))
    except zlib.error as e:
        raise Unreadable(f"{path}: {e}")
    if len(raw) != height * (stride + 1):
        raise Unreadable(f"{path}: {len(raw)} bytes of image data for {width}x{height}")
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = row[i - channels] if i >= channels else 0
            up = previous[i]
            upper_left = previous[i - channels] if i >= channels else 0
            if kind == 1:
                row[i] = (row[i] + left) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + up) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                row[i] = (row[i] + paeth(left, up, upper_left)) & 0xFF
            elif kind != 0:
                raise Unreadable(f"{path}: filter {kind} in row {y}")
        previous = row
        if channels == 3:
            rgba = bytearray()
            for x in range(width):
                rgba += row[x * 3:x * 3 + 3] + b"\xff"
            row = rgba
        rows.append(bytes(row))
    return width, height, rows


def main():
    if len(sys.argv) != 3:
        print("usage: png_compare.py EXPECTED ACTUAL", file=sys.stderr)
        return 2
    try:
        expected, actual = decode(sys.argv[1]), decode(sys.argv[2])
    except Unreadable as e:
        print(e)
        return 2
    if expected[:2] != actual[:2]:
        print(f"size {actual[0]}x{actual[1]}, expected {expected[0]}x{expected[1]}")
        return 1
    width, height = expected[:2]
    differing, largest, first = 0, 0, None
    for y in range(height):
        if expected[2][y] == actual[2][y]:
            continue
        for x in range(width):
            a, b = expected[2][y][x * 4:x * 4 + 4], actual[2][y][x * 4:x * 4 + 4]
            if a != b:
                differing += 1
                largest = max(largest, *(abs(p - q) for p, q in zip(a, b)))
                first = first or (x, y)
    if differing:
        print(f"{differing} of {width * height} pixels differ, by up to {largest} in a channel; "
              f"the first at ({first[0]}, {first[1]})")
        return 1
    print("same pixels")
    return 0


if __name__ == "__main__":
    sys.exit(main())
