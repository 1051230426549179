"""Writes live-stack context files from the published layout, without quorb: the 8-byte magic
"DAVEVIVO", the u32 little-endian container version and one zstd frame (content checksum on)
holding the u64 metadata length, the metadata JSON and the little-endian element runs in the
order the version and the metadata decide. Used by the tests to build version 1 to 4 fixtures
and damaged files; importable, or run as a script to write a small version-1 file."""
import json
import struct
import sys

import numpy as np
import zstandard

MAGIC = b"DAVEVIVO"


def shape(width, height, channels):
    return {"width": width, "height": height, "channels": channels}


def metadata(version, reference, *, options=None, calibration=None, headers=(), accepted=1,
             rejected=0, inputs=(), reference_metadata=True, **extra):
    """The metadata object of the layout; `extra` adds or replaces top-level keys."""
    doc = {
        "schema_version": version,
        "options": options if options is not None else {},
        "calibration": calibration if calibration is not None else {},
        "reference": reference,
        "reference_headers": [{"name": n, "value": v} for n, v in headers],
        "accepted_frames": accepted,
        "rejected_frames": rejected,
        "input_paths": list(inputs),
    }
    if reference_metadata:
        doc["reference_metadata"] = {
            "role": "light", "signature": {}, "is_master": False,
            "calibration_state": {"bias_subtracted": False, "dark_subtracted": False,
                                  "flat_normalized": False}}
    doc.update(extra)
    return doc


def float_bits(value):
    """The header-card form of a 64-bit float: its IEEE 754 bit pattern."""
    return {"float-bits": struct.unpack("<Q", struct.pack("<d", value))[0]}


def section(data):
    return struct.pack("<Q", len(data)) + bytes(data)


def payload(doc, reference, mean, m2, coverage, rejection, *, weights=None, noise=None,
            masters=(), ledger=None, weight_records=None, warps=None, alignment=None,
            metadata_text=None):
    """The decompressed stream: every item given is written, in the layout's order."""
    text = metadata_text if metadata_text is not None else json.dumps(doc, separators=(",", ":"))
    raw = text.encode() if isinstance(text, str) else text
    parts = [struct.pack("<Q", len(raw)), raw]
    for plane, dtype in ((reference, "<f4"), (mean, "<f4"), (m2, "<f4"), (coverage, "<u4"),
                         (rejection, "<u4")):
        parts.append(np.asarray(plane, dtype=dtype).tobytes())
    if weights is not None:
        parts.append(np.asarray(weights, dtype="<f4").tobytes())
        parts.append(np.asarray(noise, dtype="<f4").tobytes())
    for m in masters:
        parts.append(np.asarray(m, dtype="<f4").tobytes())
    for s in (ledger, weight_records, warps):
        if s is not None:
            parts.append(section(s))
    if alignment is not None:
        parts.append(np.asarray(alignment, dtype="<f4").tobytes())
    return b"".join(parts)


def container(version, stream, *, checksum=True, content_size=True, level=1):
    frame = zstandard.ZstdCompressor(level=level, write_checksum=checksum,
                                     write_content_size=content_size).compress(stream)
    return MAGIC + struct.pack("<I", version) + frame


def small_v1():
    """A 2 x 2 one-channel version-1 context without reference metadata."""
    ref = shape(2, 2, 1)
    doc = metadata(1, ref, reference_metadata=False, accepted=1)
    return container(1, payload(doc, [1, 2, 3, 4], [1, 2, 3, 4], [0] * 4, [1] * 4, [0] * 4))


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(small_v1())
