"""Writes quorb star tile files ("QUORBST1" row records, "QUORBST2" columns) from NumPy arrays.

Independent of quorb: the layout is built here from the file format (header, tile index of
(offset, count) entries, per-tile star data sorted brightest first).

    python tools/write_star_tiles.py out.bin --random 10000 --bands 180 --version 2
"""

from __future__ import annotations

import argparse
import math
import struct

import numpy as np

RA_SCALE = 4294967295.0


def band_tiles(band_count: int) -> list[int]:
    """Tiles per declination band, band 0 at the south pole."""
    h = 180.0 / band_count
    tiles = []
    for i in range(band_count):
        c = (i + 0.5) * h - 90.0
        x = max(math.cos(c * 0.017453292519943295), 1e-6)
        tiles.append(max(int(math.ceil(x * 360.0 / h)), 1))
    return tiles


def tile_numbers(ra: np.ndarray, dec: np.ndarray, band_count: int) -> np.ndarray:
    """The tile of each position."""
    tiles = np.array(band_tiles(band_count), dtype=np.int64)
    first = np.concatenate([[0], np.cumsum(tiles)[:-1]])
    band = np.clip(np.floor((dec + 90.0) / 180.0 * band_count), 0, band_count - 1).astype(np.int64)
    per = tiles[band]
    width = 360.0 / per
    col = np.floor(np.mod(ra, 360.0) / width).astype(np.int64) % per
    return first[band] + col


def encode(ra: np.ndarray, dec: np.ndarray, mag: np.ndarray):
    """The stored codes of each star (rounded to the nearest code)."""
    ra_code = np.clip(np.rint(np.mod(ra, 360.0) / 360.0 * RA_SCALE), 0, RA_SCALE).astype(np.uint32)
    dec_code = np.clip(np.rint((dec + 90.0) / 180.0 * RA_SCALE), 0, RA_SCALE).astype(np.uint32)
    mag_code = np.clip(np.rint((mag + 3.0) * 1000.0), 0, 65535).astype(np.uint16)
    return ra_code, dec_code, mag_code


def decode(ra_code, dec_code, mag_code):
    """Positions and magnitudes as a reader decodes the codes."""
    ra = ra_code.astype(np.float64) / RA_SCALE * 360.0
    dec = dec_code.astype(np.float64) / RA_SCALE * 180.0 - 90.0
    mag = mag_code.astype(np.float32) / np.float32(1000.0) - np.float32(3.0)
    return ra, dec, mag


def tile_file_bytes(ra, dec, mag, band_count=180, version=1, total=None, header_text="",
                    reserved=b"\0" * 8) -> bytes:
    """The whole file for the given stars."""
    ra = np.asarray(ra, dtype=np.float64)
    dec = np.asarray(dec, dtype=np.float64)
    mag = np.asarray(mag, dtype=np.float64)
    ra_code, dec_code, mag_code = encode(ra, dec, mag)
    # Stars are stored in the tile of their stored (decoded) position.
    dra, ddec, _ = decode(ra_code, dec_code, mag_code)
    tile = tile_numbers(dra, ddec, band_count)
    n_tiles = sum(band_tiles(band_count))

    head = bytearray(b"QUORBST1" if version == 1 else b"QUORBST2")
    head += struct.pack("<I", band_count)
    head += bytes(reserved)[:8].ljust(8, b"\0")
    head += struct.pack("<Q", len(ra) if total is None else total)
    if version == 2:
        text = header_text.encode("utf-8") if isinstance(header_text, str) else bytes(header_text)
        head += struct.pack("<H", len(text)) + text
        head += b"\0" * (-len(head) % 8)
    index_at = len(head)
    data_at = index_at + 12 * n_tiles

    order = np.lexsort((mag_code, tile))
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
        if version == 1:
            rec = np.zeros(len(sel), dtype=[("ra", "<u4"), ("dec", "<u4"), ("mag", "<u2")])
            rec["ra"], rec["dec"], rec["mag"] = ra_code[sel], dec_code[sel], mag_code[sel]
            data += rec.tobytes()
        else:
            data += ra_code[sel].astype("<u4").tobytes()
            data += dec_code[sel].astype("<u4").tobytes()
            data += mag_code[sel].astype("<u2").tobytes()
    return bytes(head) + bytes(index) + bytes(data)


def write_star_tiles(path, ra, dec, mag, **kwargs) -> None:
    with open(path, "wb") as f:
        f.write(tile_file_bytes(ra, dec, mag, **kwargs))


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("output")
    p.add_argument("--random", type=int, default=1000, help="number of random stars")
    p.add_argument("--bands", type=int, default=180)
    p.add_argument("--version", type=int, choices=(1, 2), default=1)
    p.add_argument("--seed", type=int, default=0)
    a = p.parse_args()
    rng = np.random.default_rng(a.seed)
    ra = rng.uniform(0, 360, a.random)
    dec = np.degrees(np.arcsin(rng.uniform(-1, 1, a.random)))
    mag = rng.uniform(2, 16, a.random)
    write_star_tiles(a.output, ra, dec, mag, band_count=a.bands, version=a.version)


if __name__ == "__main__":
    main()
