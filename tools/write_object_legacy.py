#!/usr/bin/env python3
"""Writes legacy object catalog streams ("QUORBOB1") from the file layout, and the canonical
object encoding whose SHA-256 is the identity of an in-memory catalog."""

import hashlib
import struct

NAN = float("nan")


def record(kind, ra, dec, magnitude=NAN, major=NAN, minor=NAN, pa=NAN, name="", common_name=""):
    out = struct.pack("<Bdd4f", kind, ra, dec, magnitude, major, minor, pa)
    for text in (name, common_name):
        data = text.encode() if isinstance(text, str) else bytes(text)
        out += struct.pack("<H", len(data)) + data
    return out


def build(records, count=None):
    """A stream of the given record bytes; `count` overrides the stored object count."""
    return b"QUORBOB1" + struct.pack("<I", len(records) if count is None else count) + b"".join(records)


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def text(s):
    data = s.encode()
    return varint(len(data)) + data


def canonical(obj):
    """Canonical encoding of an object given as a dict (None = absent optional value)."""
    out = bytearray(struct.pack("<Bdd", obj["kind"], obj["ra"], obj["dec"]))
    for key in ("magnitude", "major", "minor", "pa"):
        v = obj.get(key)
        out += b"\x00" if v is None else b"\x01" + struct.pack("<f", v)
    for key in ("name", "common_name", "id", "source"):
        out += text(obj.get(key, ""))
    for key in ("alternate_names", "related_ids", "aliases", "extra_texts"):
        items = obj.get(key, [])
        out += varint(len(items)) + b"".join(text(t) for t in items)
    return bytes(out)


def identity(objects):
    """SHA-256 over each object's 8-byte length and canonical encoding."""
    h = hashlib.sha256()
    for o in objects:
        enc = canonical(o)
        h.update(struct.pack("<Q", len(enc)) + enc)
    return h.digest()


# (stored record, object as it reads back) pairs of the fixture stream.
FIXTURE = [
    (dict(kind=3, ra=83.82, dec=-5.39, magnitude=4.0, major=85.0, minor=60.0, pa=NAN,
          name="M 42", common_name="Orion Nebula"),
     dict(kind=3, ra=83.82, dec=-5.39, magnitude=4.0, major=85.0, minor=60.0, name="M 42",
          common_name="Orion Nebula")),
    (dict(kind=200, ra=10.68, dec=41.27, magnitude=NAN, major=0.0, minor=-1.0, pa=10.0,
          name="NGC 224"),
     dict(kind=12, ra=10.68, dec=41.27, pa=10.0, name="NGC 224")),
    (dict(kind=13, ra=0.0, dec=90.0, name="", common_name=""),
     dict(kind=13, ra=0.0, dec=90.0)),
]


def main():
    import pathlib
    out = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "objects"
    out.mkdir(parents=True, exist_ok=True)
    (out / "catalog_legacy.bin").write_bytes(build([record(**r) for r, _ in FIXTURE]))


if __name__ == "__main__":
    main()
