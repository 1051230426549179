"""Writes the small hostile pictures of tests/fixtures/pictures/, built from the file layouts.

Independent of quorb: each file is a minimal form of an input that once broke a reader (an EXIF
field of no values, TIFF strips and tiles missing or declared far larger than the file, PNG and
JPEG headers declaring huge pictures, truncated data). The arithmetic-coded JPEGs come from
libjpeg-turbo's jpegtran.

    python tools/write_hostile_pictures.py tests/fixtures/pictures
"""

from __future__ import annotations

import io
import struct
import subprocess
import sys
import zlib
from pathlib import Path

from PIL import Image

sys.path.insert(0, str(Path(__file__).resolve().parent))
from write_exif_containers import heif_with_exif  # noqa: E402

SHORT, LONG, ASCII = 3, 4, 2


def exif_block_with_empty_field() -> bytes:
    """Little-endian TIFF block: IFD0 with Make as an ASCII field of count 0 and Orientation 6."""
    entries = [(0x010F, ASCII, 0, b"\0\0\0\0"), (0x0112, SHORT, 1, struct.pack("<HH", 6, 0))]
    body = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        body += struct.pack("<HHI", tag, kind, count) + value
    return b"II*\0" + struct.pack("<I", 8) + body + struct.pack("<I", 0)


def tiff(width: int, height: int, entries: list[tuple[int, int, list[int]]], data: bytes,
         offsets_tag: int = 273) -> bytes:
    """A little-endian TIFF: image data at offset 8, then one IFD of the given (tag, type,
    values) entries; strip or tile offsets (given relative to the data) are made absolute."""
    head = 8
    entries = sorted([(256, LONG, [width]), (257, LONG, [height])] + entries)
    ifd_at = head + len(data) + (len(data) & 1)
    extra = b""
    table = b""
    extra_at = ifd_at + 2 + 12 * len(entries) + 4
    for tag, kind, values in entries:
        if tag == offsets_tag:
            values = [v + head for v in values]
        fmt = "<" + ("H" if kind == SHORT else "I") * len(values)
        raw = struct.pack(fmt, *values)
        if len(raw) <= 4:
            table += struct.pack("<HHI", tag, kind, len(values)) + raw.ljust(4, b"\0")
        else:
            table += struct.pack("<HHII", tag, kind, len(values), extra_at + len(extra))
            extra += raw
    ifd = struct.pack("<H", len(entries)) + table + struct.pack("<I", 0)
    return (b"II*\0" + struct.pack("<I", ifd_at) + data + b"\0" * (len(data) & 1) + ifd +
            extra)


def png_chunk(kind: bytes, payload: bytes) -> bytes:
    return (struct.pack(">I", len(payload)) + kind + payload +
            struct.pack(">I", zlib.crc32(kind + payload)))


def jpeg_with_size(jpeg: bytes, width: int, height: int) -> bytes:
    """The JPEG with the picture size in its SOF segment replaced."""
    at = 2
    while True:
        marker, length = jpeg[at + 1], struct.unpack(">H", jpeg[at + 2:at + 4])[0]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):  # any SOF
            return (jpeg[:at + 5] + struct.pack(">HH", height, width) + jpeg[at + 9:])
        at += 2 + length


def gradient(w: int, h: int) -> Image.Image:
    return Image.frombytes("RGB", (w, h),
                           bytes((x * 37 + y * 11 + c * 70) % 256 for y in range(h)
                                 for x in range(w) for c in range(3)))


def pictures() -> dict[str, bytes]:
    out: dict[str, bytes] = {}
    block = exif_block_with_empty_field()
    for name, fmt in (("exif_empty_field.jpg", "JPEG"), ("exif_empty_field.png", "PNG"),
                      ("exif_empty_field.webp", "WEBP")):
        buf = io.BytesIO()
        gradient(4, 2).save(buf, format=fmt, exif=b"Exif\0\0" + block)
        out[name] = buf.getvalue()
    out["exif_empty_field.heic"] = heif_with_exif(block)
    # A 4 × 2 gray TIFF whose own IFD carries the empty field.
    out["exif_empty_field.tif"] = tiff(4, 2, [
        (0x010F, ASCII, []), (258, SHORT, [8]), (259, SHORT, [1]), (262, SHORT, [1]),
        (273, LONG, [0]), (278, LONG, [2]), (279, LONG, [8]), (0x0112, SHORT, [6])],
        bytes(range(8)))

    # 16-bit RGB, tiled, with tiles of 65536 × 65536 declared for a 32 × 32 picture.
    out["tiff_huge_tile.tif"] = tiff(32, 32, [
        (258, SHORT, [16, 16, 16]), (259, SHORT, [1]), (262, SHORT, [2]), (277, SHORT, [3]),
        (322, LONG, [65536]), (323, LONG, [65536]), (324, LONG, [0]), (325, LONG, [96])],
        bytes(96), offsets_tag=324)
    # 60000 × 60000 16-bit gray declared, one uncompressed strip of 64 bytes.
    out["tiff_huge_strip.tif"] = tiff(60000, 60000, [
        (258, SHORT, [16]), (259, SHORT, [1]), (262, SHORT, [1]), (273, LONG, [0]),
        (278, LONG, [60000]), (279, LONG, [64])], bytes(64))
    # The same size, deflate-compressed: 8 bytes of data could never hold 7.2 GB.
    out["tiff_huge_deflate.tif"] = tiff(60000, 60000, [
        (258, SHORT, [16]), (259, SHORT, [8]), (262, SHORT, [1]), (273, LONG, [0]),
        (278, LONG, [60000]), (279, LONG, [8])], zlib.compress(bytes(64))[:8])
    # 8 × 4 gray in four one-row strips; strip 2 has no bytes.
    for name, photometric, extra in (("tiff_missing_strip.tif", 1, []),
                                     ("tiff_missing_strip_rgba.tif", 3,
                                      [(320, SHORT, list(range(0, 65536, 256)) * 3)])):
        out[name] = tiff(8, 4, [
            (258, SHORT, [8]), (259, SHORT, [1]), (262, SHORT, [photometric]),
            (273, LONG, [0, 8, 0, 16]), (278, LONG, [1]), (279, LONG, [8, 8, 0, 8])] + extra,
            bytes(range(24)))
    # A palette picture (libtiff's RGBA path) whose only deflate strip is cut short.
    packed = zlib.compress(bytes(range(64)) * 4)
    out["tiff_rgba_truncated.tif"] = tiff(16, 16, [
        (258, SHORT, [8]), (259, SHORT, [8]), (262, SHORT, [3]), (273, LONG, [0]),
        (278, LONG, [16]), (279, LONG, [len(packed) // 2]),
        (320, SHORT, list(range(0, 65536, 256)) * 3)], packed[:len(packed) // 2])

    buf = io.BytesIO()
    gradient(64, 48).save(buf, format="JPEG", quality=90)
    jpeg = buf.getvalue()
    out["jpeg_truncated.jpg"] = jpeg[:len(jpeg) * 2 // 3]
    out["jpeg_huge_header.jpg"] = jpeg_with_size(jpeg, 65500, 65500)
    buf = io.BytesIO()
    gradient(64, 48).save(buf, format="JPEG", quality=90, progressive=True)
    out["jpeg_huge_progressive.jpg"] = jpeg_with_size(buf.getvalue(), 65500, 65500)

    # Arithmetic coding has no floor on the coded size: a blank 4000 × 3000 picture takes a few
    # hundred bytes and must still decode; cut short, it must fail.
    buf = io.BytesIO()
    Image.new("L", (4000, 3000)).save(buf, format="JPEG")
    out["jpeg_arith_blank.jpg"] = subprocess.run(["jpegtran", "-arithmetic"], input=buf.getvalue(),
                                                 capture_output=True, check=True).stdout
    arith = subprocess.run(["jpegtran", "-arithmetic"], input=jpeg, capture_output=True,
                           check=True).stdout
    out["jpeg_arith_truncated.jpg"] = arith[:len(arith) * 2 // 3]

    ihdr = struct.pack(">IIBBBBB", 40000, 40000, 8, 6, 0, 0, 0)
    out["png_huge_header.png"] = (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) +
                                  png_chunk(b"IDAT", zlib.compress(bytes(16))) +
                                  png_chunk(b"IEND", b""))
    # A 1 × 1 picture whose text chunk declares 2 GiB in a file of 41 bytes.
    ihdr = struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0)
    out["png_huge_chunk.png"] = (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) +
                                 struct.pack(">I", 0x7FFFFFF0) + b"tEXtk\0abc")
    return out


def main() -> None:
    target = Path(sys.argv[1])
    target.mkdir(parents=True, exist_ok=True)
    for name, data in pictures().items():
        (target / name).write_bytes(data)


if __name__ == "__main__":
    main()
