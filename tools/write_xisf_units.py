"""Independent writers of XISF 1.0 test units, built from the file layouts alone.

Monolithic units: "XISF0100", the little-endian header length, a zero reserved word, the XML
header (NUL-padded) and the attached blocks. Distributed units: a .xish XML header file and
XISB data-blocks files ("XISB0100", 8 reserved bytes, then linked index nodes of 40-byte
elements: id, position, length and two unused words).
"""
import hashlib
import struct
import zlib
from pathlib import Path

HEADER_ROOM = 4096


def monolithic(path, image_xml_attrs, blocks, children="", header_room=HEADER_ROOM):
    """Writes a unit with one Image; `blocks` maps a name used as {name} in attribute texts to
    the stored bytes, which are attached after the header in order."""
    data_start = 16 + header_room
    positions = {}
    payload = b""
    for name, stored in blocks.items():
        positions[name] = f"attachment:{data_start + len(payload)}:{len(stored)}"
        payload += stored
    attrs = image_xml_attrs.format(**positions)
    kids = children.format(**positions)
    xml = (f'<?xml version="1.0" encoding="UTF-8"?><xisf version="1.0" '
           f'xmlns="http://www.pixinsight.com/xisf"><Image {attrs}>{kids}</Image></xisf>').encode()
    assert len(xml) <= header_room
    xml = xml.ljust(header_room, b"\0")
    Path(path).write_bytes(b"XISF0100" + struct.pack("<II", header_room, 0) + xml + payload)


def xisb(path, nodes, tail=b""):
    """Writes a data-blocks file. `nodes` is a list of (next_offset or None for "the node after
    this one" or 0 for none, [(id, data bytes or (position, length))]); block data follow the
    index. Returns the file's bytes positions of each block id."""
    header = b"XISB0100" + b"\0" * 8
    sizes = [16 + 40 * len(elements) for _, elements in nodes]
    offsets = []
    at = 16
    for size in sizes:
        offsets.append(at)
        at += size
    data = b""
    index = b""
    for k, (next_offset, elements) in enumerate(nodes):
        if next_offset is None:
            next_offset = offsets[k + 1] if k + 1 < len(offsets) else 0
        body = b""
        for ident, content in elements:
            if isinstance(content, tuple):
                pos, length = content
            else:
                pos, length = at + len(data), len(content)
                data += content
            body += struct.pack("<QQQQQ", ident, pos, length, 0, 0)
        index += struct.pack("<IIQ", len(elements), 0, next_offset) + body
    Path(path).write_bytes(header + index + data + tail)


def distributed(path, image_attrs, children=""):
    xml = (f'<?xml version="1.0" encoding="UTF-8"?>\n<xisf version="1.0"><Image {image_attrs}>'
           f'{children}</Image></xisf>')
    Path(path).write_text(xml)


def digest(algorithm, data):
    return hashlib.new(algorithm, data).hexdigest()


def zlib_bytes(data):
    return zlib.compress(data, 6)
