"""The admitted-frame ledger's context sections against bytes built independently with struct
and a LEB128 encoder: decoded fields, the encoder's bytes, and the fixed failure texts."""
import struct

import pytest

from _tools import requires, run_tool, tool_path

TOOL = tool_path("quorb_stacking", "quorb_replay_tool")
pytestmark = requires(TOOL)

END = "Hit the end of buffer, expected more data"
OPTION = "Found an Option discriminant that wasn't 0 or 1"
UTF8 = "Tried to parse invalid utf-8"


def leb(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def text(s):
    raw = s.encode() if isinstance(s, str) else s
    return leb(len(raw)) + raw


def f32s(values):
    return leb(len(values)) + b"".join(struct.pack("<f", v) for v in values)


def f64s(values):
    return leb(len(values)) + b"".join(struct.pack("<d", v) for v in values)


def frame(source=None, calibration=0, width=8, height=6, transform=(1.0, 0.0, 0.0, 0.0), channels=1):
    out = b""
    if source is None:
        out += b"\x00"
    else:
        path, scale, stamp = source
        out += b"\x01" + text(path)
        out += b"\x00" if scale is None else b"\x01" + struct.pack("<f", scale)
        out += b"\x00" if stamp is None else b"\x01" + leb(stamp[0]) + leb(stamp[1]) + leb(stamp[2])
    out += leb(calibration) + leb(1) + leb(width) + leb(height)
    out += struct.pack("<4d", *transform)
    out += leb(1) + b"".join(leb(v) for v in (width, height, channels, max(width, height), 1, 1))
    out += f32s([1.0] * channels) + f32s([0.0] * channels)
    return out


def opt_path(p):
    return b"\x00" if p is None else b"\x01" + text(p)


def cal_set(bias=None, dark=None, flat=None, exposure=None):
    out = b"\x01" + opt_path(bias) + opt_path(dark) + opt_path(flat)
    return out + (b"\x00" if exposure is None else b"\x01" + struct.pack("<d", exposure))


def decode(tmp_path, kind, data):
    path = tmp_path / f"{kind}.bin"
    path.write_bytes(data)
    return run_tool(TOOL, kind, path)


def ledger_bytes():
    frames = [
        frame(),
        frame(("/lights/é-2.fits", 65535.0, (123456789012, 1700000000, 999999999)), 1,
              transform=(1.0005, -0.0125, 3.25, -1.5)),
        frame(("/lights/3.xisf", None, None), 1),
    ]
    sets = [b"\x00", cal_set("/m/bias.fits", None, "/m/flat.xisf", 2.5)]
    return leb(len(frames)) + b"".join(frames) + leb(len(sets)) + b"".join(sets)


def test_ledger_section_decodes_and_encodes_the_same_bytes(tmp_path):
    data = ledger_bytes()
    out = decode(tmp_path, "ledger", data)
    assert out["ok"], out
    assert bytes.fromhex(out["encoded"]) == data
    first, second, third = out["frames"]
    assert "path" not in first and first["calibration"] == 0
    assert second["path"] == "/lights/é-2.fits"
    assert second["full_scale"] == 65535.0
    assert second["stamp"] == [123456789012, 1700000000, 999999999]
    assert second["transform"] == [1.0005, -0.0125, 3.25, -1.5]
    assert second["reference"] == [8, 6]
    assert "full_scale" not in third and "stamp" not in third
    assert out["calibrations"] == [None, {"bias": "/m/bias.fits", "flat": "/m/flat.xisf",
                                          "dark_exposure": 2.5}]


@pytest.mark.parametrize("data", [b"\x00\x01\x00", b"\x00\x01" + cal_set("b")])
def test_smallest_ledger_sections(tmp_path, data):
    out = decode(tmp_path, "ledger", data)
    assert out["ok"] and bytes.fromhex(out["encoded"]) == data


def test_weight_and_warp_sections_match_struct_bytes(tmp_path):
    weights = leb(2) + f32s([0.5, 0.25, -0.0]) + f32s([1.0, 1.0, 1.0]) + f32s([0.0]) + f32s([2.0])
    out = decode(tmp_path, "weights", weights)
    assert out["ok"] and bytes.fromhex(out["encoded"]) == weights
    assert out["records"][1] == {"noise": [0.0], "weights": [2.0]}

    warp = b"\x01" + bytes([2]) + struct.pack("<3d", 4.0, 3.0, 4.0) + f64s([1, 2, 3, 4, 5, 6]) + f64s([0.5] * 6)
    warps = leb(3) + b"\x00" + warp + b"\x00"
    out = decode(tmp_path, "warps", warps)
    assert out["ok"] and bytes.fromhex(out["encoded"]) == warps
    assert out["warps"][0] is None and out["warps"][1]["order"] == 2
    assert out["warps"][1]["x"] == [1, 2, 3, 4, 5, 6]


def test_malformed_sections_give_the_fixed_texts(tmp_path):
    data = ledger_bytes()
    # Cut anywhere, including right after the frames (no set count).
    frames_end = len(data) - len(b"\x02\x00" + cal_set("/m/bias.fits", None, "/m/flat.xisf", 2.5))
    for cut in (0, 1, 5, 40, frames_end, len(data) - 1):
        assert decode(tmp_path, "ledger", data[:cut]) == {"ok": False, "error": END}, cut
    overlong = decode(tmp_path, "ledger", b"\x80" * 9 + b"\x02")
    assert not overlong["ok"] and overlong["error"] not in (END, OPTION)
    # A u32 (the calibration index) whose fifth byte is 16.
    assert decode(tmp_path, "ledger", b"\x01\x00" + b"\x80" * 4 + b"\x10" + bytes(60))["error"] == overlong["error"]
    cases = [
        ("ledger", b"\x00\x01\x02", OPTION),
        ("ledger", b"\x01\x02" + bytes(60), OPTION),
        ("ledger", b"\x00\x01\x01\x01" + text(b"\xff\xfe") + b"\x00\x00\x00", UTF8),
        ("ledger", leb(1 << 40) + b"\x00" * 30, END),  # count beyond the bytes left
        ("weights", leb(1) + leb(1 << 30) + b"\x00" * 8, END),
        ("warps", leb(1) + b"\x03", OPTION),
        ("warps", leb(1) + b"\x01\x01" + b"\x00" * 24 + leb(10) + b"\x00" * 16, END),
    ]
    for kind, raw, message in cases:
        assert decode(tmp_path, kind, raw) == {"ok": False, "error": message}, (kind, raw)
