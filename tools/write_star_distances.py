"""Writes quorb star-distance tile files ("QUORBDI1") from NumPy arrays.

Independent of quorb: the layout is built here from the file format (34-byte header, header
text padded to a multiple of 8, a tile index of (u64 offset, u32 count) entries, per-tile
column data: ra u32, dec u32, magnitude u16, distance code u16, flags u8, faintest last).

    python tools/write_star_distances.py out.bin --random 10000 --bands 180
"""

from __future__ import annotations

import argparse
import struct
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from write_star_tiles import band_tiles, encode, tile_numbers  # noqa: E402

MAGIC = b"QUORBDI1"


def distance_code(distance_pc: np.ndarray) -> np.ndarray:
    """The u16 code of each distance (0 for NaN: no distance), rounded to the nearest step."""
    d = np.asarray(distance_pc, dtype=np.float64)
    code = np.rint(np.log10(np.clip(d, 1.0, 1e5)) / 5.0 * 65534.0) + 1.0
    return np.where(np.isnan(d), 0, code).astype(np.uint16)


def decode_distance(code: np.ndarray) -> np.ndarray:
    """Distances in parsecs as a reader decodes the codes (NaN for code 0)."""
    c = np.asarray(code, dtype=np.float64)
    return np.where(c == 0, np.nan, 10.0 ** ((c - 1.0) / 65534.0 * 5.0))


def star_distance_bytes(ra_code, dec_code, mag_code, dist_code, flags, band_count=180,
                        max_mag=16.0, header_text="", reserved=b"\0" * 16, tiles=None) -> bytes:
    """The whole file for stars given by their stored codes. Each star goes into the tile of its
    decoded position unless `tiles` gives the tile numbers; tiles are written in index order,
    each sorted by magnitude code (stable)."""
    ra_code = np.asarray(ra_code, dtype=np.uint32)
    dec_code = np.asarray(dec_code, dtype=np.uint32)
    mag_code = np.asarray(mag_code, dtype=np.uint16)
    dist_code = np.asarray(dist_code, dtype=np.uint16)
    flags = np.asarray(flags, dtype=np.uint8)
    n_tiles = sum(band_tiles(band_count))
    if tiles is None:
        ra = ra_code.astype(np.float64) / 4294967295.0 * 360.0
        dec = dec_code.astype(np.float64) / 4294967295.0 * 180.0 - 90.0
        tiles = tile_numbers(ra, dec, band_count)
    tiles = np.asarray(tiles, dtype=np.int64)
    text = header_text.encode("utf-8") if isinstance(header_text, str) else bytes(header_text)
    assert len(reserved) == 16
    head = MAGIC + struct.pack("<I", band_count) + bytes(reserved) + struct.pack("<f", max_mag)
    head += struct.pack("<H", len(text)) + text
    index_at = -(-len(head) // 8) * 8
    head += b"\0" * (index_at - len(head))
    data_at = index_at + 12 * n_tiles
    index = bytearray()
    data = bytearray()
    for t in range(n_tiles):
        members = np.nonzero(tiles == t)[0]
        members = members[np.argsort(mag_code[members], kind="stable")]
        index += struct.pack("<QI", data_at + len(data), len(members))
        for column in (ra_code, dec_code, mag_code, dist_code, flags):
            data += column[members].astype(column.dtype.newbyteorder("<")).tobytes()
    return bytes(head) + bytes(index) + bytes(data)


def write_star_distances(path, ra, dec, mag, distance_pc, hipparcos, **kwargs) -> None:
    """Writes stars given in degrees, G magnitudes, parsecs (NaN: none) and Hipparcos flags."""
    ra_code, dec_code, mag_code = encode(np.asarray(ra), np.asarray(dec), np.asarray(mag))
    flags = np.asarray(hipparcos, dtype=np.uint8) & 1
    Path(path).write_bytes(star_distance_bytes(ra_code, dec_code, mag_code,
                                               distance_code(distance_pc), flags, **kwargs))


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("output")
    p.add_argument("--random", type=int, default=1000, help="number of random stars")
    p.add_argument("--bands", type=int, default=180)
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args()
    rng = np.random.default_rng(a.seed)
    n = a.random
    ra = rng.uniform(0.0, 360.0, n)
    dec = np.degrees(np.arcsin(rng.uniform(-1.0, 1.0, n)))
    mag = rng.uniform(2.0, 16.0, n)
    dist = np.where(rng.random(n) < 0.1, np.nan, 10.0 ** rng.uniform(0.5, 4.5, n))
    write_star_distances(a.output, ra, dec, mag, dist, rng.random(n) < 0.05, band_count=a.bands,
                         max_mag=16.0, header_text=f"random {n}")


if __name__ == "__main__":
    main()
