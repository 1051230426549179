#!/usr/bin/env python3
"""Writes object-distance files ("QUORBDS1") from the file layout."""

import hashlib
import struct

NONE = 0xFFFFFFFF


def counted(s):
    data = s.encode() if isinstance(s, str) else bytes(s)
    return struct.pack("<H", len(data)) + data


def build(digest, catalog_name, sources, entries, extra=b""):
    """entries: dicts with id, distance, lower, upper, notes (up to two texts or None), source,
    method, basis; `id`/notes may instead give raw offsets via id_offset / note_offsets.
    Entries are written in the order given."""
    table = bytearray()
    offsets = {}

    def intern(s):
        if s not in offsets:
            offsets[s] = len(table)
            table.extend(counted(s))
        return offsets[s]

    packed = bytearray()
    for e in entries:
        ident = e["id_offset"] if "id_offset" in e else intern(e["id"])
        notes = e.get("note_offsets")
        if notes is None:
            notes = [NONE if n is None else intern(n) for n in (e.get("notes") or [None, None])]
        packed += struct.pack("<IfffIIBBBx", ident, e["distance"], e.get("lower", float("nan")),
                              e.get("upper", float("nan")), notes[0], notes[1], e.get("source", 0),
                              e.get("method", 0), e.get("basis", 0))
    head = b"QUORBDS1" + struct.pack("<IB3xI", len(entries), len(sources), len(table)) + digest
    body = counted(catalog_name) + b"".join(b"".join(counted(t) for t in s) for s in sources)
    return head + body + bytes(packed) + bytes(table) + extra


FIXTURE_SOURCES = [("survey", "doi:10/abc", "2024", "mixed"), ("other", "", "", "")]
FIXTURE_ENTRIES = [
    {"id": "alias:bode", "distance": 3.6e6, "lower": 3.4e6, "upper": float("inf"), "source": 1,
     "method": 8, "basis": 2, "notes": ["host", None]},
    {"id": "obj:ic2", "distance": 150.0, "method": 0, "basis": 0},
    {"id": "obj:ngc3034", "distance": 3.5e6, "lower": 3.0e6, "upper": 4.0e6, "method": 7,
     "basis": 1, "notes": ["a note", "second"]},
    {"id": "obj:sh2-1", "distance": 1000.0, "method": 11, "basis": 3},
]


def main():
    import pathlib
    import write_object_legacy as legacy
    import write_object_v3 as v3
    out = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "objects"
    out.mkdir(parents=True, exist_ok=True)
    digest = hashlib.sha256(v3.build(v3.FIXTURE_OBJECTS)).digest()
    (out / "distances_v3.bin").write_bytes(
        build(digest, "fixture catalog", FIXTURE_SOURCES, FIXTURE_ENTRIES))
    (out / "distances_legacy.bin").write_bytes(
        build(legacy.identity([o for _, o in legacy.FIXTURE]), "", [], []))


if __name__ == "__main__":
    main()
