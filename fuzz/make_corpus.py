#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: small archives crafted byte by byte,
well formed and damaged in each way that keslo's loader, list, extract and
append must survive. Run from anywhere; rewrites fuzz/corpus/."""
import os
import struct

HEADER = b"XQ\x01\x00"


def descriptor(name: bytes, size: int, offset: int) -> bytes:
    return name[:256].ljust(256, b"\0") + struct.pack("<II", size & 0xFFFFFFFF, offset & 0xFFFFFFFF)


def archive(entries) -> bytes:
    out = HEADER
    for name, data in entries:
        out += descriptor(name, len(data), len(out) + 264) + data
    return out


three = archive([(b"a", b"first entry"), (b"b.txt", bytes(range(256))), (b"dir/c", b"3")])


def with_first_size(data: bytes, size: int) -> bytes:
    return data[:4 + 256] + struct.pack("<I", size) + data[4 + 260:]


# The last entry holds text, so that its final bytes pass for the start of a name.
text_last = archive([(b"a", b"0123456789"), (b"b", b"stored after a"), (b"c", b"t" * 300)])

SEEDS = {
    "empty": b"",
    "header-only": HEADER,
    "header-cut": HEADER[:3],
    "foreign-magic": b"PK\x03\x04",
    "version-2": b"XQ\x02\x00",
    "one-entry": archive([(b"one", b"hello")]),
    "three-entries": three,
    "stray-bytes": HEADER + b"0123456789",
    "descriptor-cut": three[:4 + 264 + 11 + 100],
    "data-cut": three[:-1],
    "torn-in-name": three + descriptor(b"interrupted", 5, len(three) + 264)[:6],
    "torn-in-offset": three + descriptor(b"interrupted", 5, len(three) + 264)[:262],
    "nul-tail": three + bytes(300),
    "nuls-before-data": three + bytes(264) + b"data of an append cut off",
    "descriptor-second-sector": archive([(b"one", b"o" * 132)])
    + bytes(112)
    + descriptor(b"cut", 5, 664)[112:]
    + b"fives",
    "nuls-before-an-entry": archive([(b"one", b"first")])
    + bytes(600)
    + descriptor(b"two", 6, len(archive([(b"one", b"first")])) + 600 + 264)
    + b"second",
    "torn-fragment-wrong-offset": three + descriptor(b"interrupted", 5, len(three) + 999)[:262],
    "first-size-past-end": with_first_size(text_last, 10 ^ (1 << 20)),
    "first-size-into-last-data": with_first_size(text_last, len(text_last) - 100 - 268),
    "size-past-end": HEADER + descriptor(b"long", 1000, 268) + b"short",
    "size-zero": HEADER + descriptor(b"nothing", 0, 268),
    "offset-points-back": HEADER + descriptor(b"back", 4, 10) + b"data",
    "offset-past-end": HEADER + descriptor(b"far", 4, 0xFFFFFF00) + b"data",
    "size-wraps-32-bits": HEADER + descriptor(b"loop", 0xFFFFFFFF - 263, 268) + b"tiny",
    "name-without-nul": HEADER + descriptor(b"z" * 256, 3, 268) + b"abc",
    "bytes-after-nul": HEADER + descriptor(b"x\0junk", 2, 268) + b"xy",
    "duplicate-names": archive([(b"same", b"old"), (b"same", b"newer")]),
    "archive-itself": archive([(b"archive.bin", b"must not overwrite")]),
    "dot-names": archive([(b".", b"dot"), (b"..", b"dots"), (b"", b"empty name")]),
}

corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(corpus, exist_ok=True)
for old in os.listdir(corpus):
    os.remove(os.path.join(corpus, old))
for name, data in SEEDS.items():
    with open(os.path.join(corpus, name), "wb") as out:
        out.write(data)
