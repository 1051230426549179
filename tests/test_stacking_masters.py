"""Calibration master sets loaded from astropy-written bias, dark and flat FITS files through the
stacking test tool: the ordered refusals, the master-kind card, bias removal and the flat
normalization checked bit for bit against NumPy float32 arithmetic."""
import json

import numpy as np
import pytest

import _tools

TOOL = _tools.tool_path("quorb_stacking")
pytestmark = _tools.requires(TOOL)

write = _tools.write_fits


def load(tmp_path, bias=None, dark=None, flat=None, dark_exposure=None):
    job = tmp_path / "job.json"
    out = tmp_path / "set"
    job.write_text(json.dumps({"bias": bias and str(bias), "dark": dark and str(dark),
                               "flat": flat and str(flat), "dark_exposure": dark_exposure,
                               "out": str(out)}))
    result = _tools.run_tool(TOOL, "masters", job, check=False)
    for name, shape in result.get("images", {}).items():
        w, h, c = shape
        result[name] = np.fromfile(f"{out}.{name}.f32", "<f4").reshape(h, w, c)
    return result


def normalized_like_numpy(planes):
    """Each plane divided by the float32 median of every step-th positive finite sample."""
    out = []
    for plane in planes:
        flat = plane.reshape(-1)
        step = max(1, flat.size // 200000)
        taken = flat[::step]
        kept = taken[np.isfinite(taken) & (taken > 0)]
        median = np.float32(np.median(kept))
        assert median.dtype == np.float32
        out.append(plane / median)
    return np.stack(out, axis=-1)


def flat_field(shape, seed):
    rng = np.random.default_rng(seed)
    data = (rng.random(shape, dtype=np.float32) * 2000 + 100).astype(np.float32)
    flat = data.reshape(-1)
    flat[rng.integers(0, flat.size, 500)] = 0
    flat[rng.integers(0, flat.size, 500)] = -5
    flat[rng.integers(0, flat.size, 200)] = np.nan
    flat[rng.integers(0, flat.size, 200)] = np.inf
    return data


@pytest.mark.parametrize("shape", [(3, 133333), (400, 1000), (3, 300, 1400), (1, 399999)])
def test_flat_normalization_matches_numpy(tmp_path, shape):
    # 399999 samples a channel are used whole; 400000 and 420000 take every second one.
    data = flat_field(shape, sum(shape))
    out = load(tmp_path, flat=write(tmp_path / "flat.fits", data, ZOVURAZI="FLAT"))
    assert "error" not in out, out
    planes = data if data.ndim == 3 else data[np.newaxis]
    expected = normalized_like_numpy(planes)
    np.testing.assert_array_equal(out["flat"].view(np.uint32), expected.view(np.uint32))


def test_flat_with_bias_removed_first(tmp_path):
    bias = np.full((40, 30), 100.5, np.float32)
    data = flat_field((40, 30), 9) + np.float32(100.5)
    out = load(tmp_path, bias=write(tmp_path / "b.fits", bias, IMAGETYP="Bias"),
               flat=write(tmp_path / "f.fits", data, IMAGETYP="Flat"))
    expected = normalized_like_numpy([data - bias])
    np.testing.assert_array_equal(out["flat"].view(np.uint32), expected.view(np.uint32))
    # A flat declaring a removed dark keeps its pedestal.
    out = load(tmp_path, bias=tmp_path / "b.fits",
               flat=write(tmp_path / "f2.fits", data, IMAGETYP="Flat", DARKSUB=True))
    np.testing.assert_array_equal(out["flat"], normalized_like_numpy([data]))


def test_flat_channel_without_response(tmp_path):
    cube = np.ones((3, 4, 5), np.float32)
    cube[1] = -1
    cube[1, 0, 0] = 0
    out = load(tmp_path, flat=write(tmp_path / "f.fits", cube))
    assert out["error"] == "calibration error: flat master channel 1 has no positive finite response"


def test_bias_dark_flat_set(tmp_path):
    rng = np.random.default_rng(3)
    bias = (rng.random((6, 8), dtype=np.float32) + 500).astype(np.float32)
    dark = (bias + rng.random((6, 8), dtype=np.float32) * 40).astype(np.float32)
    flat = np.full((6, 8), 3000, np.float32)
    common = dict(INSTRUME="Cam", GAIN=120, BAYERPAT="RGGB", XBAYROFF=1)
    paths = dict(bias=write(tmp_path / "b.fits", bias, ZOVURAZI="BIAS", **common),
                 dark=write(tmp_path / "d.fits", dark, ZOVURAZI="dark", EXPTIME=300.0, **common),
                 flat=write(tmp_path / "f.fits", flat, ZOVURAZI="Flat", FILTER="Ha", **common))
    out = load(tmp_path, **paths)
    assert "error" not in out, out
    np.testing.assert_array_equal(out["dark"][..., 0], dark - bias)
    np.testing.assert_array_equal(out["bias"][..., 0], bias)
    assert out["dark_scaling_safe"] and out["dark_exposure_seconds"] == 300.0
    assert out["dark_bayer"] == out["flat_bayer"] == ["RGGB", 1, 0]
    assert out["dark_signature"]["camera"] == "Cam" and out["dark_signature"]["gain"] == 120
    assert out["flat_signature"]["filter"] == "Ha"
    assert out["dark_signature"]["exposure_seconds"] == 300.0
    # The override replaces the dark's exposure in its signature too.
    out = load(tmp_path, **paths, dark_exposure=120.0)
    assert out["dark_exposure_seconds"] == 120.0
    assert out["dark_signature"]["exposure_seconds"] == 120.0
    # Without a bias the dark keeps its pedestal and cannot be scaled.
    out = load(tmp_path, dark=paths["dark"])
    assert not out["dark_scaling_safe"] and out["dark_exposure_seconds"] is None
    np.testing.assert_array_equal(out["dark"][..., 0], dark)
    assert load(tmp_path) == {"images": {}, "dark_exposure_seconds": None, "dark_scaling_safe": False,
                              "dark_bayer": None, "flat_bayer": None, "bias_signature": None,
                              "dark_signature": None, "flat_signature": None}


def test_ordered_refusals(tmp_path):
    img = np.full((4, 6), 10, np.float32)
    f = lambda name, data=img, **cards: write(tmp_path / name, data, **cards)  # noqa: E731
    bias = f("bias.fits", IMAGETYP="Bias", INSTRUME="A")
    bias_b = f("bias_b.fits", IMAGETYP="Bias", INSTRUME="B")
    dark = f("dark.fits", IMAGETYP="Dark", INSTRUME="A", EXPTIME=60.0)
    dark_b = f("dark_b.fits", IMAGETYP="Dark", INSTRUME="B", EXPTIME=60.0)
    dark_sub = f("dark_sub.fits", IMAGETYP="Dark", BIASSUB=True)
    dark_rggb = f("dark_rggb.fits", IMAGETYP="Dark", BAYERPAT="RGGB")
    bright = img + np.float32(20)
    flat = f("flat.fits", bright, IMAGETYP="Flat", INSTRUME="A")
    flat_b = f("flat_b.fits", bright, IMAGETYP="Flat", INSTRUME="B")
    flat_shift = f("flat_shift.fits", bright, IMAGETYP="Flat", BAYERPAT="RGGB", XBAYROFF=1)
    flat_small = f("flat_small.fits", np.ones((4, 5), np.float32), IMAGETYP="Flat")
    flat_zero = f("flat_zero.fits", np.zeros((4, 6), np.float32), IMAGETYP="Flat")
    missing = tmp_path / "missing.fits"
    cases = [
        # Every file is read before the first check.
        (dict(bias=dark, flat=missing), f"failed to read FITS frame {missing}: io error: "),
        (dict(bias=dark, dark=bias), "calibration error: expected a BIAS master but frame metadata declares dark"),
        (dict(bias=f("b1.fits", ZOVURAZI="DARK")), "calibration error: expected a BIAS master but FITS declares DARK"),
        (dict(dark=f("d1.fits", ZOVURAZI="DARKFLAT")), "calibration error: expected a DARK master but FITS declares DARKFLAT"),
        (dict(dark=f("d2.fits", IMAGETYP="Light")), "calibration error: expected a DARK master but frame metadata declares light"),
        (dict(dark=dark, flat=f("f1.fits", ZOVURAZI="BIAS")), "calibration error: expected a FLAT master but FITS declares BIAS"),
        # The flat's kind is checked before the set is built, the set before the signatures.
        (dict(dark=dark, flat=f("f2.fits", IMAGETYP="Dark"), dark_exposure=0.0),
         "calibration error: expected a FLAT master but frame metadata declares dark"),
        (dict(dark=dark, dark_exposure=-1.0), "calibration error: master-dark exposure must be a positive finite number"),
        (dict(dark=dark_sub, flat=flat_small),
         "calibration error: a bias-subtracted master dark requires a master bias to remove the light frame's bias pedestal"),
        (dict(bias=bias, flat=flat_small), "calibration error: bias, dark, and flat masters must have matching dimensions and channels"),
        (dict(dark=dark_rggb, flat=flat_shift), "calibration error: master dark and flat have different Bayer layouts"),
        (dict(bias=bias_b, dark=dark, flat=flat_zero), "calibration error: flat master channel 0 has no positive finite response"),
        (dict(bias=bias, dark=dark_b, flat=flat_b),
         "calibration error: master bias and master dark have incompatible sensor or readout metadata"),
        (dict(bias=bias, dark=dark, flat=flat_b),
         "calibration error: master bias and master flat have incompatible sensor or readout metadata"),
        (dict(bias=bias_b, dark=dark, flat=flat),
         "calibration error: master bias and master dark have incompatible sensor or readout metadata"),
        (dict(dark=dark, flat=flat_b),
         "calibration error: master dark and master flat have incompatible sensor or readout metadata"),
    ]
    for kwargs, message in cases:
        out = load(tmp_path, **kwargs)
        assert "error" in out, (kwargs, out)
        assert out["error"].startswith(message) if message.endswith(": ") else out["error"] == message, out["error"]
    # Accepted: the master card in any letter case; a dark-flat or unknown role as a dark; a bias
    # pattern never compared; offsets differing where one side has no pattern.
    for kwargs in [dict(flat=f("ok1.fits", ZOVURAZI="fLaT")), dict(dark=f("ok2.fits", IMAGETYP="Dark Flat")),
                   dict(dark=f("ok3.fits")), dict(bias=f("ok4.fits", ZOVURAZI="BIAS", BAYERPAT="RGGB", XBAYROFF=1), dark=dark_rggb),
                   dict(dark=f("ok5.fits", IMAGETYP="Dark", XBAYROFF=1), flat=flat_shift),
                   dict(bias=bias, dark=dark_sub)]:
        out = load(tmp_path, **kwargs)
        assert "error" not in out, (kwargs, out)
