#!/usr/bin/env python3
"""Writes mapped v3 object catalog sections ("QUORBOB3") from the file layout, and the
designation key used by their name index. Used to make test fixtures."""

import math
import struct

HEADER_SIZE = 104
RECORD_SIZE = 84


def band_tiles(bands):
    """Tile count of each declination band of a grid of `bands` bands."""
    h = 180.0 / bands
    counts = []
    for i in range(bands):
        c = max(math.cos(math.radians((i + 0.5) * h - 90.0)), 1e-6)
        counts.append(max(int(math.ceil(c * 360.0 / h)), 1))
    return counts


def tile_of(bands, ra, dec):
    """The tile holding (ra, dec) in degrees."""
    counts = band_tiles(bands)
    band = min(max(int(math.floor((dec + 90.0) / 180.0 * bands)), 0), bands - 1)
    first = sum(counts[:band])
    m = counts[band]
    k = int(math.floor((ra % 360.0) / (360.0 / m))) % m
    return first + k


def normalize_name(text):
    """Alphanumeric characters, upper-cased, with the first ASCII digit run's zeros stripped."""
    k = "".join(c.upper() for c in text if c.isalnum())
    if not k:
        return k
    if k.startswith("SH2"):
        if k == "SH2":
            return k
        start = 3
    else:
        start = next((i for i, c in enumerate(k) if c in "0123456789"), None)
        if start is None:
            return k
    end = start
    while end < len(k) and k[end] in "0123456789":
        end += 1
    run = k[start:end].lstrip("0") or "0"
    return k[:start] + run + k[end:]


def align8(v):
    return (v + 7) // 8 * 8


NAN = float("nan")


def build(objects, bands=8, tiles=None, names=None):
    """Bytes of a v3 section.

    objects: list of dicts with kind, ra, dec, and optional magnitude, major, minor, pa (None or
    missing = NaN), name, common_name, id, source, alternate_names, related_ids, aliases,
    extra_texts, and raw_kind (stored byte, overrides kind).
    tiles: optional {tile: [object index, ...]}; default registers each object in its centre tile.
    names: optional list of (key, display, object index); default one entry per name and
    alternate name and id, keyed by normalize_name, sorted by key bytes.
    """
    counts = band_tiles(bands)
    n_tiles = sum(counts)
    if tiles is None:
        tiles = {}
        for i, o in enumerate(objects):
            tiles.setdefault(tile_of(bands, o["ra"], o["dec"]), []).append(i)
    if names is None:
        names = []
        for i, o in enumerate(objects):
            for n in [o.get("name", "")] + list(o.get("alternate_names", [])) + [o.get("id", "")]:
                key = normalize_name(n)
                if key:
                    names.append((key, n, i))
        names.sort(key=lambda e: e[0].encode())

    strings = bytearray()

    def ref(text):
        data = text.encode() if isinstance(text, str) else bytes(text)
        off = len(strings)
        strings.extend(data)
        return struct.pack("<IH", off, len(data))

    refs = bytearray()
    n_refs = 0

    def list_ref(texts):
        nonlocal n_refs
        first = n_refs
        for t in texts:
            refs.extend(ref(t))
            n_refs += 1
        return struct.pack("<IH", first, len(texts))

    records = bytearray()
    for o in objects:
        def f(key):
            v = o.get(key)
            return NAN if v is None else v
        kind = o.get("raw_kind", o["kind"])
        records.extend(struct.pack("<B3xdd4f", kind, o["ra"], o["dec"], f("magnitude"), f("major"),
                                   f("minor"), f("pa")))
        for key in ("name", "common_name", "id", "source"):
            records.extend(ref(o.get(key, "")))
        for key in ("alternate_names", "related_ids", "aliases", "extra_texts"):
            records.extend(list_ref(o.get(key, [])))
        assert len(records) % RECORD_SIZE == 0

    tile_table = bytearray()
    candidates = []
    for t in range(n_tiles):
        members = tiles.get(t, [])
        tile_table.extend(struct.pack("<II", len(candidates), len(members)))
        candidates.extend(members)

    name_table = bytearray()
    for key, display, index in names:
        name_table.extend(ref(key) + ref(display) + struct.pack("<I", index))

    o_count, c_count, n_count = len(objects), len(candidates), len(names)
    tiles_off = align8(HEADER_SIZE + RECORD_SIZE * o_count)
    cand_off = tiles_off + 8 * n_tiles
    names_off = align8(cand_off + 4 * c_count)
    refs_off = names_off + 16 * n_count
    strings_off = align8(refs_off + 6 * n_refs)
    total = strings_off + len(strings)

    out = bytearray(total)
    struct.pack_into("<8sIIIIIIIIQQQQQQQQ", out, 0, b"QUORBOB3", HEADER_SIZE, bands, o_count,
                     n_tiles, c_count, n_count, n_refs, 0, len(strings), HEADER_SIZE, tiles_off,
                     cand_off, names_off, refs_off, strings_off, total)
    out[HEADER_SIZE:HEADER_SIZE + len(records)] = records
    out[tiles_off:tiles_off + len(tile_table)] = tile_table
    out[cand_off:cand_off + 4 * c_count] = struct.pack(f"<{c_count}I", *candidates)
    out[names_off:names_off + len(name_table)] = name_table
    out[refs_off:refs_off + len(refs)] = refs
    out[strings_off:] = strings
    return bytes(out)


# The fixture catalog: a small field around (150, 30) plus objects elsewhere on the sky.
FIXTURE_OBJECTS = [
    {"kind": 0, "ra": 150.0, "dec": 30.0, "magnitude": 9.5, "major": 12.0, "minor": 6.0, "pa": 35.0,
     "name": "NGC 3031", "common_name": "Test Galaxy", "id": "obj:ngc3031", "source": "fixture",
     "alternate_names": ["M 081"], "related_ids": ["obj:ngc3034"], "aliases": ["alias:bode"],
     "extra_texts": ["extra one"]},
    {"kind": 7, "ra": 150.2, "dec": 30.1, "magnitude": 11.0, "major": 3.0, "name": "NGC 3034",
     "id": "obj:ngc3034", "source": "fixture"},
    {"kind": 3, "ra": 149.9, "dec": 29.95, "name": "IC 0002", "id": "obj:ic2", "source": "fixture",
     "raw_kind": 200},
    {"kind": 1, "ra": 10.0, "dec": -45.0, "magnitude": 5.0, "major": 0.0, "name": "Sh2-001",
     "common_name": "Звезда", "id": "obj:sh2-1", "source": "fixture", "alternate_names": ["Σίγμα 1"]},
    {"kind": 9, "ra": 359.95, "dec": 0.0, "name": "NGC 7814", "id": "obj:ngc7814",
     "source": "fixture", "alternate_names": ["ngc 7814"]},
]


# Designations in Latin, Greek and Cyrillic script whose keys the fixture records.
NAME_SAMPLES = [
    "NGC 224", "m 031", "Sh2-001", "IC 0", "M 31 b", "SH2", "SH2-0", "SH2 X", "--", "",
    "ngc0224", "Straße 7", "ß", "ﬁeld 010", "Ωμέγα Κενταύρου 05", "ς σ 3", "Плеяды 045",
    "туманность Ориона", "Ǆemal 01", "café №9", "½ 001", "Ⅻ 02", "ǰ", "ΐ 1", "Ⅿ 0a",
]


def main():
    import pathlib
    out = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "objects"
    out.mkdir(parents=True, exist_ok=True)
    (out / "catalog_v3.bin").write_bytes(build(FIXTURE_OBJECTS))
    import json
    (out / "name_keys.json").write_text(json.dumps(
        [[n, normalize_name(n)] for n in NAME_SAMPLES], ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
