"""Wraps a TIFF-structured EXIF block in a HEIF (ISO base media) file, built from the box layout.

Independent of quorb: ftyp, then a meta box with hdlr, iinf (one infe item of type "Exif"),
and iloc pointing at the item payload in an mdat box. The payload is a 4-byte big-endian offset
to the TIFF header followed by that many padding bytes and the block.

    python tools/write_exif_containers.py exif.bin out.heic [--iloc-version 1] [--pad 6]
"""

from __future__ import annotations

import argparse
import struct


def box(kind: bytes, payload: bytes) -> bytes:
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def full_box(kind: bytes, version: int, flags: int, payload: bytes) -> bytes:
    return box(kind, struct.pack(">I", (version << 24) | flags) + payload)


def heif_with_exif(tiff_block: bytes, iloc_version: int = 0, pad: int = 0) -> bytes:
    """A HEIF file whose item 2 (type Exif) holds `tiff_block` behind `pad` bytes."""
    item = struct.pack(">I", pad) + (b"Exif\0\0"[:pad] if pad <= 6 else b"\0" * pad) + tiff_block
    ftyp = box(b"ftyp", b"heic" + struct.pack(">I", 0) + b"mif1heic")
    hdlr = full_box(b"hdlr", 0, 0, b"\0\0\0\0pict" + b"\0" * 12 + b"\0")
    infe_image = full_box(b"infe", 2, 0, struct.pack(">HH", 1, 0) + b"hvc1" + b"\0")
    infe_exif = full_box(b"infe", 2, 0, struct.pack(">HH", 2, 0) + b"Exif" + b"\0")
    iinf = full_box(b"iinf", 0, 0, struct.pack(">H", 2) + infe_image + infe_exif)

    def iloc(offset: int) -> bytes:
        # offset_size 4, length_size 4, base_offset_size 0, index_size 0.
        body = struct.pack(">BB", 0x44, 0x00) + struct.pack(">H", 2)
        for item_id, off, length in ((1, offset, 0), (2, offset, len(item))):
            body += struct.pack(">H", item_id)
            if iloc_version >= 1:
                body += struct.pack(">H", 0)  # construction method 0: file offset
            body += struct.pack(">H", 0) + struct.pack(">H", 1) + struct.pack(">II", off, length)
        return full_box(b"iloc", iloc_version, 0, body)

    # The iloc size does not depend on the offset, so lay out once and patch in the real one.
    meta_len = len(full_box(b"meta", 0, 0, hdlr + iinf + iloc(0)))
    data_offset = len(ftyp) + meta_len + 8
    meta = full_box(b"meta", 0, 0, hdlr + iinf + iloc(data_offset))
    return ftyp + meta + box(b"mdat", item)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("exif")
    parser.add_argument("out")
    parser.add_argument("--iloc-version", type=int, default=0)
    parser.add_argument("--pad", type=int, default=0)
    args = parser.parse_args()
    with open(args.exif, "rb") as f:
        block = f.read()
    with open(args.out, "wb") as f:
        f.write(heif_with_exif(block, args.iloc_version, args.pad))


if __name__ == "__main__":
    main()
