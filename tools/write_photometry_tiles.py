"""Writes quorb photometry tile files ("QUORBPH1") from NumPy arrays.

Independent of quorb: the layout is built here from the file format (header with band count,
reserved bytes and header text, tile index of (offset, count) entries, per-tile columns of
right ascension, declination, G magnitude, BP-RP colour and flags, brightest first).

    python tools/write_photometry_tiles.py out.bin --random 10000 --bands 180
"""

from __future__ import annotations

import argparse
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from write_star_tiles import RA_SCALE, band_tiles, tile_numbers  # noqa: E402

MISSING_COLOR = -32768


def encode(ra, dec, g, bp_rp):
    """The stored codes of each star (rounded to the nearest code); a NaN colour is missing."""
    ra_code = np.clip(np.rint(np.mod(ra, 360.0) / 360.0 * RA_SCALE), 0, RA_SCALE).astype(np.uint32)
    dec_code = np.clip(np.rint((dec + 90.0) / 180.0 * RA_SCALE), 0, RA_SCALE).astype(np.uint32)
    g_code = np.clip(np.rint((g + 3.0) * 1000.0), 0, 65535).astype(np.uint16)
    c = np.where(np.isnan(bp_rp), 0.0, bp_rp)
    color_code = np.clip(np.rint(c * 1000.0), -32767, 32767).astype(np.int16)
    color_code[np.isnan(bp_rp)] = MISSING_COLOR
    return ra_code, dec_code, g_code, color_code


def decode(ra_code, dec_code, g_code, color_code):
    """Positions, magnitudes and colours (NaN when missing) as a reader decodes the codes."""
    ra = ra_code.astype(np.float64) / RA_SCALE * 360.0
    dec = dec_code.astype(np.float64) / RA_SCALE * 180.0 - 90.0
    g = g_code.astype(np.float32) / np.float32(1000.0) - np.float32(3.0)
    c = color_code.astype(np.float32) / np.float32(1000.0)
    c[color_code == MISSING_COLOR] = np.nan
    return ra, dec, g, c


def index_start(header_text: bytes) -> int:
    """Offset of the tile index: 30 + the text length, rounded up to a multiple of 8."""
    n = 30 + len(header_text)
    return n + (-n % 8)


def photometry_file_bytes(ra, dec, g, bp_rp=None, flags=None, band_count=180,
                          header_text=b"written by tools/write_photometry_tiles.py",
                          reserved=b"\0" * 16) -> bytes:
    """The whole file for the given stars; empty tiles point at the end of the index."""
    ra = np.asarray(ra, dtype=np.float64)
    dec = np.asarray(dec, dtype=np.float64)
    g = np.asarray(g, dtype=np.float64)
    n = len(ra)
    bp_rp = np.full(n, np.nan) if bp_rp is None else np.asarray(bp_rp, dtype=np.float64)
    flags = np.zeros(n, np.uint8) if flags is None else np.asarray(flags, dtype=np.uint8)
    if isinstance(header_text, str):
        header_text = header_text.encode("utf-8")
    ra_code, dec_code, g_code, color_code = encode(ra, dec, g, bp_rp)
    # Stars are stored in the tile of their stored (decoded) position.
    dra, ddec, _, _ = decode(ra_code, dec_code, g_code, color_code)
    tile = tile_numbers(dra, ddec, band_count)
    n_tiles = sum(band_tiles(band_count))

    head = bytearray(b"QUORBPH1")
    head += struct.pack("<I", band_count)
    head += bytes(reserved)[:16].ljust(16, b"\0")
    head += struct.pack("<H", len(header_text)) + header_text
    head += b"\0" * (index_start(header_text) - len(head))
    data_at = len(head) + 12 * n_tiles

    order = np.lexsort((g_code, tile))
    tile_sorted = tile[order]
    starts = np.searchsorted(tile_sorted, np.arange(n_tiles), side="left")
    ends = np.searchsorted(tile_sorted, np.arange(n_tiles), side="right")
    index = bytearray()
    data = bytearray()
    for t in range(n_tiles):
        sel = order[starts[t]:ends[t]]
        index += struct.pack("<QI", data_at + len(data), len(sel))
        if len(sel) == 0:
            continue
        data += ra_code[sel].astype("<u4").tobytes()
        data += dec_code[sel].astype("<u4").tobytes()
        data += g_code[sel].astype("<u2").tobytes()
        data += color_code[sel].astype("<i2").tobytes()
        data += flags[sel].astype("u1").tobytes()
    return bytes(head) + bytes(index) + bytes(data)


def write_photometry_tiles(path, ra, dec, g, bp_rp=None, flags=None, **kwargs) -> None:
    with open(path, "wb") as f:
        f.write(photometry_file_bytes(ra, dec, g, bp_rp, flags, **kwargs))


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("output")
    p.add_argument("--random", type=int, default=1000, help="number of random stars")
    p.add_argument("--bands", type=int, default=180)
    p.add_argument("--seed", type=int, default=0)
    a = p.parse_args()
    rng = np.random.default_rng(a.seed)
    ra = rng.uniform(0, 360, a.random)
    dec = np.degrees(np.arcsin(rng.uniform(-1, 1, a.random)))
    g = rng.uniform(2, 16, a.random)
    bp_rp = rng.uniform(-0.3, 3.0, a.random)
    write_photometry_tiles(a.output, ra, dec, g, bp_rp, band_count=a.bands)


if __name__ == "__main__":
    main()
