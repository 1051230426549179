"""JSON forms of the frame records through the stacking test tool: generated records are read and
written back, and the texts are compared with a Python model of the writer (key order, nulls,
shortest float texts with the plain and exponent ranges of each width, string escapes)."""
import decimal
import json
import math

import numpy as np
import pytest

import _tools

TOOL = _tools.tool_path("quorb_stacking")
pytestmark = _tools.requires(TOOL)

SIGNATURE_KEYS = [
    ("camera", "text"), ("telescope", "text"), ("width", "int"), ("height", "int"),
    ("channels", "int"), ("binning_x", "int"), ("binning_y", "int"), ("gain", "int"),
    ("offset", "int"), ("readout_mode", "int"), ("bayer_pattern", "text"), ("filter", "text"),
    ("focal_length_mm", "f64"), ("rotation_deg", "f64"), ("exposure_seconds", "f64"),
    ("camera_temp_c", "f64"), ("captured_at_unix", "int")]


def record_text(kind, text):
    return _tools.run_tool(TOOL, "record", kind, text, check=False)


def record(kind, value):
    return record_text(kind, json.dumps(value))


# The model of the writer.

def shortest_digits(x, width):
    """Digits and decimal exponent of the leading digit of the shortest round-trip text."""
    if width == 64:
        parts = decimal.Decimal(repr(float(x))).as_tuple()
        digits = "".join(map(str, parts.digits))
        return digits.rstrip("0") or "0", len(digits) - 1 + parts.exponent
    mantissa, exp = np.format_float_scientific(np.float32(x), unique=True).split("e")
    return mantissa.lstrip("-").replace(".", "").rstrip("0") or "0", int(exp)


def float_text(x, width):
    if not math.isfinite(x):
        return "null"
    if x == 0:
        return "-0.0" if math.copysign(1, x) < 0 else "0.0"
    digits, e = shortest_digits(abs(x), width)
    lo, hi = (-5, 15) if width == 64 else (-6, 12)
    sign = "-" if x < 0 else ""
    if lo <= e <= hi:
        if e >= 0:
            whole = digits[:e + 1].ljust(e + 1, "0")
            return f"{sign}{whole}.{digits[e + 1:] or '0'}"
        return f"{sign}0.{'0' * (-e - 1)}{digits}"
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return f"{sign}{mantissa}e{'-' if e < 0 else '+'}{abs(e)}"


def text(value):
    # The escapes of the records are exactly those of json.dumps without ASCII escaping.
    return json.dumps(value, ensure_ascii=False)


def signature_text(sig):
    parts = []
    for key, kind in SIGNATURE_KEYS:
        v = sig.get(key)
        if v is None:
            out = "null"
        elif kind == "f64":
            out = float_text(v, 64)
        elif kind == "int":
            out = str(v)
        else:
            out = text(v)
        parts.append(f'"{key}":{out}')
    return "{" + ",".join(parts) + "}"


def random_float(rng):
    kind = rng.integers(0, 4)
    if kind == 0:
        return float(rng.integers(-10**6, 10**6))
    if kind == 1:
        return float(rng.choice([1e-7, 0.00001, 9.999e-6, 3600.0, 1e16, 9999999999999998.0, 5e-324,
                                 -0.0, 1.7976931348623157e308, 0.1, 2.25e20]))
    while True:
        v = float(rng.integers(0, 2**63, dtype=np.uint64).view(np.float64) * rng.choice([-1.0, 1.0]))
        if math.isfinite(v):
            return v


def random_signature(rng):
    sig = {}
    for key, kind in SIGNATURE_KEYS:
        if rng.random() < 0.3:
            continue
        if kind == "int":
            sig[key] = int(rng.integers(-2**63, 2**63, dtype=np.int64))
        elif kind == "f64":
            sig[key] = random_float(rng)
        else:
            sig[key] = "".join(rng.choice(list("Ab \"\\/\b\t\n\f\r\x01\x1f\x7fé—星"), rng.integers(0, 8)))
    return sig


def test_signatures_round_trip_in_the_writer_form():
    rng = np.random.default_rng(21)
    for _ in range(60):
        sig = random_signature(rng)
        out = record("signature", sig)
        assert out["json"] == signature_text(sig), sig
        back = json.loads(out["json"])
        assert {k: v for k, v in back.items() if v is not None} == sig
        # The array form in key order reads the same.
        assert record("signature", [sig.get(k) for k, _ in SIGNATURE_KEYS]) == out
    assert record("signature", None) == {"json": "null"}


def test_float_texts_of_both_widths():
    rng = np.random.default_rng(8)
    values = [1e-7, 0.00001, 3600.0, 1e16, 2.25e20, -0.0, 123456789012345.6] + [random_float(rng) for _ in range(40)]
    sig = {"focal_length_mm": None}
    for v in values:
        sig["focal_length_mm"] = v
        got = json.loads(record("signature", sig)["json"])
        assert record("signature", sig)["json"].split('"focal_length_mm":')[1].split(",")[0] == float_text(v, 64)
        assert got["focal_length_mm"] == v
    for v in [3.0, 0.1, 1e-6, 9e-7, 1e12, 1e13, 16777216.0, 3.4028234663852886e38, 1.401298464324817e-45,
              -2.5, 0.3333333432674408]:
        out = record("impulse", {"low_sigma": v, "high_sigma": 1})["json"]
        assert out == '{"low_sigma":' + float_text(np.float32(v), 32) + ',"high_sigma":1.0}'
        assert np.float32(json.loads(out)["low_sigma"]) == np.float32(v)


def test_every_record_round_trips():
    state = {"bias_subtracted": True, "dark_subtracted": False, "flat_normalized": True}
    rng = np.random.default_rng(4)
    for role in ["bias", "dark", "dark-flat", "flat", "light", "unknown"]:
        sig = random_signature(rng)
        meta = {"role": role, "signature": sig, "is_master": role == "flat", "calibration_state": state}
        out = record("metadata", meta)["json"]
        assert out == (f'{{"role":"{role}","signature":{signature_text(sig)},"is_master":'
                       f'{"true" if role == "flat" else "false"},"calibration_state":{text(state).replace(" ", "")}}}')
        assert record_text("metadata", out)["json"] == out
        assert record("role", {role: None}) == {"json": f'"{role}"'}
    assert record("calibration_state", list(state.values())) == {"json": text(state).replace(" ", "")}
    for name in ["vng", "mhc", "bilinear"]:
        assert record("demosaic", name) == {"json": f'"{name}"'}
    assert record("bayer", {"pattern": " gbrg", "x_offset": 3, "y_offset": 18446744073709551615}) == {
        "json": '{"pattern":" gbrg","x_offset":3,"y_offset":18446744073709551615}',
        "layout": ["GBRG", 3, 18446744073709551615]}
    assert record("bayer", None) == {"json": "null"}
    assert record("impulse", None) == {"json": "null"}


@pytest.mark.parametrize("members, written", [
    ({}, '{"cosmetic":null}'),
    ({"cosmetic": None, "demosaic": "vng"}, '{"cosmetic":null}'),
    ({"demosaic": "bilinear"}, '{"cosmetic":null,"demosaic":"bilinear"}'),
    ({"cosmetic": {"low_sigma": 3, "high_sigma": 5.5}, "demosaic": "mhc"},
     '{"cosmetic":{"low_sigma":3.0,"high_sigma":5.5},"demosaic":"mhc"}'),
])
def test_stack_option_members(members, written):
    assert record("options-members", members) == {"json": written}


@pytest.mark.parametrize("kind, value, message", [
    ("signature", {"width": 1.5}, "invalid type: floating point `1.5`, expected i64"),
    ("signature", '{"gain":1,"gain":2}', "duplicate field `gain`"),
    ("signature", [None] * 16, "invalid length 16, expected struct FrameSignature with 17 elements"),
    ("metadata", {"is_master": True}, "missing field `signature`"),
    ("metadata", {"signature": {}, "role": "LIGHT"},
     "unknown variant `LIGHT`, expected one of `bias`, `dark`, `dark-flat`, `flat`, `light`, `unknown`"),
    ("metadata", ["light", {}, True], "invalid length 3, expected struct FrameMetadata with 4 elements"),
    ("calibration_state", [True, True], "invalid length 2, expected struct FrameCalibrationState with 3 elements"),
    ("impulse", {"high_sigma": 1}, "missing field `low_sigma`"),
    ("impulse", [1], "invalid length 1, expected struct ImpulseFilterOptions with 2 elements"),
    ("impulse", {"low_sigma": "3", "high_sigma": 1}, 'invalid type: string "3", expected f32'),
    ("demosaic", '"ahd"', "unknown variant `ahd`, expected one of `vng`, `mhc`, `bilinear`"),
    ("bayer", {"pattern": "RGGB", "x_offset": 0, "y_offset": 0, "z": 1},
     "unknown field `z`, expected one of `pattern`, `x_offset`, `y_offset`"),
    ("bayer", ["RGGB", 0], "invalid length 2, expected struct BayerMetadata with 3 elements"),
])
def test_reader_messages(kind, value, message):
    error = (record_text(kind, value) if isinstance(value, str) else record(kind, value))["error"]
    assert error.startswith(message + " at line 1 column "), error


def test_unknown_keys_and_invalid_patterns():
    assert json.loads(record("signature", {"camera": "A", "lens": {"x": [1, {"y": None}]}})["json"])["camera"] == "A"
    assert record("bayer", {"pattern": "RGB", "x_offset": 0, "y_offset": 0})["layout"] == 'invalid Bayer pattern "RGB"'
    assert record("bayer", {"pattern": "XY\"\\", "x_offset": 0, "y_offset": 0})["layout"] == (
        'invalid Bayer pattern "XY\\"\\\\"')
    assert record("bayer", ["grbg", 1, 0])["layout"] == ["GRBG", 1, 0]
