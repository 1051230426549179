#!/usr/bin/env python3
"""Writes v4 object catalog containers from the file layout: a header, a section directory and
sections, with detail records in the compact binary serialisation."""

import hashlib
import struct

from write_object_legacy import varint

HEADER_SIZE = 64
ENTRY_SIZE = 96


def tag16(name):
    data = name.encode() if isinstance(name, str) else bytes(name)
    return data.ljust(16, b"\x00")


class Section:
    def __init__(self, tag, data, schema=1, schema_revision=0, flags=0, instance=0,
                 item_count=0, record_size=0, offset=None, length=None, digest=None):
        self.tag, self.data = tag, bytes(data)
        self.schema, self.schema_revision, self.flags = schema, schema_revision, flags
        self.instance, self.item_count, self.record_size = instance, item_count, record_size
        self.offset, self.length, self.digest = offset, length, digest


def build(sections, revision=0, reserved=b"", file_length=None):
    """Lays sections out in order, each at the next multiple of 8 after the directory unless
    it gives its own offset."""
    n = len(sections)
    pos = HEADER_SIZE + ENTRY_SIZE * n
    body = {}
    for s in sections:
        if s.offset is None:
            pos = (pos + 7) // 8 * 8
            s.offset = pos
        pos = max(pos, s.offset + len(s.data))
        body[id(s)] = s.offset
    size = max([HEADER_SIZE + ENTRY_SIZE * n] + [s.offset + len(s.data) for s in sections])
    out = bytearray(size)
    struct.pack_into("<8sHHIQIIQ", out, 0, b"QUORBOB\x00", 1, revision, HEADER_SIZE, HEADER_SIZE,
                     n, ENTRY_SIZE, size if file_length is None else file_length)
    out[40:40 + len(reserved)] = reserved
    for i, s in enumerate(sections):
        digest = s.digest if s.digest is not None else hashlib.sha256(s.data).digest()
        length = len(s.data) if s.length is None else s.length
        struct.pack_into("<16sHHIIIQQQII32s", out, HEADER_SIZE + ENTRY_SIZE * i, tag16(s.tag),
                         s.schema, s.schema_revision, s.flags, 0, s.instance, s.offset, length,
                         s.item_count, s.record_size, 0, digest)
    for s in sections:
        out[s.offset:s.offset + len(s.data)] = s.data
    return bytes(out)


# Compact binary encoding of detail records.

def text(s):
    data = s.encode() if isinstance(s, str) else bytes(s)
    return varint(len(data)) + data


def opt(v, enc):
    return b"\x00" if v is None else b"\x01" + enc(v)


def f32(v):
    return struct.pack("<f", v)


def f64(v):
    return struct.pack("<d", v)


def texts(items):
    return varint(len(items)) + b"".join(text(t) for t in items)


def sky_object(o):
    return (varint(o["kind"]) + f64(o["ra"]) + f64(o["dec"]) +
            b"".join(opt(o.get(k), f32) for k in ("magnitude", "major", "minor", "pa")) +
            b"".join(text(o.get(k, "")) for k in ("name", "common_name", "id", "source")) +
            b"".join(texts(o.get(k, [])) for k in
                     ("alternate_names", "related_ids", "aliases", "extra_texts")))


def geometry(g):
    out = (text(g["id"]) + text(g["record_id"]) + varint(g["kind"]) + varint(g["subkind"]) +
           text(g.get("label", "")) + text(g.get("note", "")))
    shape = g["shape"]
    if shape[0] == "point":
        return out + varint(0) + f64(shape[1]) + f64(shape[2])
    if shape[0] == "ellipse":
        _, ra, dec, major, minor, pa = shape
        return out + varint(1) + f64(ra) + f64(dec) + f32(major) + opt(minor, f32) + opt(pa, f32)
    _, label, contours = shape
    out += varint(2) + opt(label, text) + varint(len(contours))
    for closed, first, count in contours:
        out += bytes([1 if closed else 0]) + varint(first) + varint(count)
    return out


def details(d):
    out = text(d["id"]) + varint(len(d["sources"]))
    for s in d["sources"]:
        out += text(s["record_id"]) + text(s["source"]) + sky_object(s["object"])
        out += varint(len(s["properties"]))
        for key, value, note in s["properties"]:
            out += text(key) + text(value) + opt(note, text)
    out += varint(len(d["relations"]))
    for kind, related, record, note in d["relations"]:
        out += varint(kind) + text(related) + text(record) + text(note)
    out += varint(len(d["selections"]))
    for kind, record, geometry_id, label in d["selections"]:
        out += varint(kind) + opt(record, text) + opt(geometry_id, text) + text(label)
    out += varint(len(d["geometries"])) + b"".join(geometry(g) for g in d["geometries"])
    return out


def detail_sections(records):
    """DETAIL_INDEX and DETAIL_DATA sections for a list of encoded records."""
    index, data = bytearray(), bytearray()
    for r in records:
        index += struct.pack("<QI4x", len(data), len(r))
        data += r
    return (Section("DETAIL_INDEX", index, item_count=len(records), record_size=16),
            Section("DETAIL_DATA", data, item_count=len(records)))


def vertex_section(vertices):
    return Section("OUTLINE_VERTICES", b"".join(f64(a) + f64(b) for a, b in vertices),
                   item_count=len(vertices), record_size=16)


def canonical_section(v3_bytes, object_count):
    return Section("CANONICAL_V3", v3_bytes, schema=3, flags=1, item_count=object_count)


FIXTURE_VERTICES = [(150.0, 30.0), (150.1, 30.0), (150.1, 30.1), (150.0, 30.1), (149.0, 29.0)]


def fixture_details(objects):
    """One detail record per fixture object; object 0 has an outline and a property."""
    records = []
    for i, o in enumerate(objects):
        rid = o["id"]
        geometries = [{"id": rid + "#catalog-point", "record_id": rid, "kind": 0, "subkind": 0,
                       "shape": ("point", o["ra"], o["dec"])}]
        props = []
        if i == 0:
            geometries.append({"id": rid + "#outline", "record_id": rid, "kind": 3, "subkind": 2,
                               "label": "outline", "note": "n",
                               "shape": ("contours", "ring", [(True, 0, 4), (False, 4, 1),
                                                              (False, 0, 0)])})
            geometries.append({"id": rid + "#ellipse", "record_id": rid, "kind": 4, "subkind": 3,
                               "shape": ("ellipse", 150.0, 30.0, 12.0, None, 35.0)})
            props = [("type", "SA(s)ab", None), ("dist", "3.6", "Mpc")]
        plain = dict(o)
        plain.pop("raw_kind", None)
        if "raw_kind" in o:
            plain["kind"] = 12
        records.append(details({
            "id": rid,
            "sources": [{"record_id": rid, "source": "fixture", "object": plain,
                         "properties": props}],
            "relations": [(1, r, rid, "") for r in o.get("related_ids", [])],
            "selections": [(0, rid, None, ""), (2, rid, rid + "#catalog-point", "label")],
            "geometries": geometries}))
    return records


def main():
    import pathlib
    import write_object_v3 as v3
    out = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "objects"
    out.mkdir(parents=True, exist_ok=True)
    section = v3.build(v3.FIXTURE_OBJECTS)
    n = len(v3.FIXTURE_OBJECTS)
    index, data = detail_sections(fixture_details(v3.FIXTURE_OBJECTS))
    full = build([canonical_section(section, n), index, data, vertex_section(FIXTURE_VERTICES),
                  Section("PROVENANCE_JSON", b'{"built":"fixture"}'),
                  Section("CAPABILITIES", struct.pack("<Q", 0x5), item_count=1, record_size=8),
                  Section("FUTURE_THING", b"opaque!!")])
    (out / "catalog_v4.bin").write_bytes(full)
    (out / "catalog_v4_canonical_only.bin").write_bytes(build([canonical_section(section, n)]))
    # Object 0: a contour whose first vertex overflows a byte offset; object 1: a range past the
    # outline section; object 2: an empty contour (converts without vertices).
    def contour_record(o, contours):
        return details({"id": o["id"], "sources": [], "relations": [], "selections": [],
                        "geometries": [{"id": "g", "record_id": o["id"], "kind": 0, "subkind": 0,
                                        "shape": ("contours", None, contours)}]})
    bad = [contour_record(v3.FIXTURE_OBJECTS[0], [(True, 1 << 60, 0)]),
           contour_record(v3.FIXTURE_OBJECTS[1], [(True, 3, 3)]),
           contour_record(v3.FIXTURE_OBJECTS[2], [(False, 0, 0)]),
           b"", b"\x01\xff"]
    index, data = detail_sections(bad)
    (out / "catalog_v4_bad_details.bin").write_bytes(
        build([canonical_section(section, n), index, data, vertex_section(FIXTURE_VERTICES[:4])]))


if __name__ == "__main__":
    main()
