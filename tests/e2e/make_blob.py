#!/usr/bin/env python3
"""Hand-made payload blobs, encoded by the zstd command-line tool instead of
zirven, so that the launcher is tried on data that the project did not write.

usage: make_blob.py OUT [options] ENTRY...
  ENTRY is  file:NAME=PATH  (content from PATH), exec:NAME=PATH (executable),
            link:NAME=TARGET,  data:NAME=TEXT,  raw:HEX (bytes put as they are)
  --no-terminator   leave out the empty name that ends the stream
  --window-log N    encode with a window of 2^N bytes (zstd --long=N)
  --truncate N      drop the last N bytes of the frame
  --flip N          flip the bits of the frame's byte N (counted from its start)
  --stream-only     write the decoded entry stream instead of a blob
"""
import argparse
import struct
import subprocess
import sys


def entry_stream(entries, terminator):
    out = bytearray()
    for spec in entries:
        kind, _, rest = spec.partition(":")
        if kind == "raw":
            out += bytes.fromhex(rest)
            continue
        name, _, value = rest.partition("=")
        out += name.encode() + b"\0"
        if kind == "link":
            out += b"\x02" + value.encode() + b"\0"
            continue
        if kind == "data":
            content = value.encode()
        else:
            with open(value, "rb") as f:
                content = f.read()
        out += (b"\x01" if kind == "exec" else b"\x00")
        out += struct.pack("<Q", len(content)) + content
    if terminator:
        out += b"\0"
    return bytes(out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("entries", nargs="*")
    p.add_argument("--no-terminator", action="store_true")
    p.add_argument("--window-log", type=int)
    p.add_argument("--truncate", type=int, default=0)
    p.add_argument("--flip", type=int)
    p.add_argument("--stream-only", action="store_true")
    a = p.parse_args()
    stream = entry_stream(a.entries, not a.no_terminator)
    if a.stream_only:
        with open(a.out, "wb") as f:
            f.write(stream)
        return 0
    cmd = ["zstd", "-q", "-c", "-3", "--no-check"]
    if a.window_log:
        cmd.append(f"--long={a.window_log}")
    frame = subprocess.run(cmd, input=stream, stdout=subprocess.PIPE, check=True).stdout
    if a.truncate:
        frame = frame[: len(frame) - a.truncate]
    if a.flip is not None:
        frame = bytearray(frame)
        frame[a.flip] ^= 0xFF
        frame = bytes(frame)
    body = b"QZY" + frame
    with open(a.out, "wb") as f:
        f.write(body + struct.pack("<Q", len(body)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
