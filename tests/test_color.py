"""Python colour composition: crop_report, combine_rgb, combine_lrgb and combine_narrowband,
against brute-force NumPy extents, NumPy float32 renderings of the normalisation and the pixel
formulas, and quorb.stretch for the Foraxx display curves."""
import inspect
import os

import numpy as np
import pytest
from scipy import ndimage

import quorb
from _tools import random_f32, run_python

NAN = np.float32(np.nan)
PREFIX = "color composition error: "


def plane(w, h, box=None, value=1.0):
    """An (h, w) float32 plane covered with `value` inside box (x, y, width, height), NaN out."""
    if box is None:
        return np.full((h, w), value, np.float32)
    p = np.full((h, w), NAN, np.float32)
    x, y, bw, bh = box
    p[y:y + bh, x:x + bw] = value
    return p


# --- NumPy float32 renderings of the engine's normalisation ----------------------------------

def f32_index(p, n):
    """round half away from zero of f32(p) * f32(n - 1), clipped to [0, n - 1]."""
    product = float(np.float32(p) * np.float32(n - 1))
    return min(max(int(np.floor(abs(product) + 0.5)) * (1 if product >= 0 else 0), 0), n - 1)


def black_scale(region, black_p=0.001, white_p=0.995, budget=1_000_000):
    """The engine's black point and scale of a channel's output region, in float32."""
    flat = region.reshape(-1)
    n = flat.size
    m = max(budget, 1)
    stride = max(-(-n // m), 1)
    s = flat[::stride]
    s = np.sort(s[np.isfinite(s)])
    black = s[f32_index(black_p, len(s))]
    white = s[f32_index(white_p, len(s))]
    return black, np.float32(1) / np.float32(white - black)


def normalised(region, black, scale):
    with np.errstate(invalid="ignore"):
        v = (region - black) * scale
    return np.minimum(np.float32(1), np.maximum(np.float32(0), v)).astype(np.float32)


def fma32(a, b, c):
    """A fused multiply-add of float32 arrays through float64 (exact product, one f64 sum)."""
    return (np.float64(a) * np.float64(b) + np.float64(c)).astype(np.float32)


def luma(r, g, b):
    return fma32(r, np.float32(0.2126), fma32(g, np.float32(0.7152), b * np.float32(0.0722)))


def rescaled(r, g, b, t):
    y = luma(r, g, b)
    ok = (y > np.float32(1e-8)) & np.isfinite(t)
    with np.errstate(divide="ignore", invalid="ignore"):
        k = t / y
    out = np.stack([np.where(ok, c * k, t) for c in (r, g, b)], axis=-1)
    return out.astype(np.float32)


def assert_bits(got, expected):
    assert got.dtype == np.float32 and got.shape == expected.shape
    assert np.array_equal(got.view(np.uint32), expected.astype(np.float32).view(np.uint32))


# --- crop_report ------------------------------------------------------------------------------

def test_signatures_and_docstrings():
    assert str(inspect.signature(quorb.crop_report)) == "(channels, *, crop='inscribed')"
    assert str(inspect.signature(quorb.combine_rgb)) == (
        "(red, green, blue, *, luminance_mode='native', normalization='percentile', "
        "black_percentile=0.001, white_percentile=0.995, normalization_samples=1000000, "
        "crop='none')")
    assert str(inspect.signature(quorb.combine_lrgb)) == (
        "(luminance, red, green, blue, *, luminance_weight=1.0, luminance_mode='replace', "
        "normalization='percentile', black_percentile=0.001, white_percentile=0.995, "
        "normalization_samples=1000000, crop='none')")
    assert str(inspect.signature(quorb.combine_narrowband)) == (
        "(ha, oiii, sii=None, *, palette='sho', normalization='percentile', "
        "black_percentile=0.001, white_percentile=0.995, normalization_samples=1000000, "
        "foraxx_target_median=0.2, foraxx_shadows_clip=Ellipsis, crop='none')")
    assert quorb.combine_rgb.__doc__.startswith(
        "Combine mono red, green, and blue stacks into one RGB image.\n")
    assert quorb.combine_lrgb.__doc__.startswith(
        "Combine a luminance stack with RGB channels into an LRGB image.\n")
    assert quorb.combine_narrowband.__doc__ == (
        "Map narrowband stacks (Ha/OIII, optionally SII) onto an RGB palette.")
    assert quorb.crop_report.__doc__.startswith(
        "Measure what each aligned mono channel covers, and the region a crop keeps.\n")


def test_crop_report_one_full_channel_in_every_mode():
    for crop in ("none", "bounds", "inscribed", "INSCRIBED", "Bounds"):
        r = quorb.crop_report({"L": plane(7, 5)}, crop=crop)
        assert list(r) == ["grid", "region", "retained_fraction", "channels"]
        assert r["grid"] == (7, 5) and r["region"] == (0, 0, 7, 5)
        assert r["retained_fraction"] == 1.0
        (c,) = r["channels"]
        assert list(c) == ["name", "region", "covered_pixels", "center_offset",
                           "center_offset_pixels", "off_center"]
        assert c == {"name": "L", "region": (0, 0, 7, 5), "covered_pixels": 35,
                     "center_offset": (0.0, 0.0), "center_offset_pixels": 0.0,
                     "off_center": False}


def test_bounds_mode_matches_numpy_extents():
    rng = np.random.default_rng(5)
    for _ in range(20):
        h, w = rng.integers(5, 40, 2)
        channels = {}
        for name in ("red", "green", "blue"):
            p = random_f32((h, w), int(rng.integers(1 << 30)))
            p[rng.random((h, w)) < 0.3] = NAN
            channels[name] = p
        common = np.logical_and.reduce([np.isfinite(p) for p in channels.values()])
        if not common.any():
            continue
        ys, xs = np.nonzero(common)
        r = quorb.crop_report(channels, crop="bounds")
        assert r["region"] == (xs.min(), ys.min(), xs.max() - xs.min() + 1,
                               ys.max() - ys.min() + 1)
        assert r["retained_fraction"] == (r["region"][2] * r["region"][3]) / float(w * h)
        for c, p in zip(r["channels"], channels.values()):
            cy, cx = np.nonzero(np.isfinite(p))
            assert c["region"] == (cx.min(), cy.min(), cx.max() - cx.min() + 1,
                                   cy.max() - cy.min() + 1)
            assert c["covered_pixels"] == int(np.isfinite(p).sum())


def test_shifted_channels_and_an_l_shaped_common_area():
    shifted = {"red": plane(60, 40, (0, 0, 55, 38)), "green": plane(60, 40, (3, 1, 55, 38)),
               "blue": plane(60, 40, (5, 2, 55, 38))}
    for crop in ("bounds", "inscribed"):
        assert quorb.crop_report(shifted, crop=crop)["region"] == (5, 2, 50, 36)
    a = plane(10, 8)
    a[:5, 3:] = NAN
    l_shape = {"a": a, "b": plane(10, 8)}
    assert quorb.crop_report(l_shape, crop="bounds")["region"] == (0, 0, 10, 8)
    assert quorb.crop_report(l_shape, crop="inscribed")["region"] == (0, 5, 10, 3)
    disjoint = {"a": plane(10, 8, (0, 0, 4, 8)), "b": plane(10, 8, (5, 0, 4, 8))}
    r = quorb.crop_report(disjoint, crop="none")
    assert r["region"] == (0, 0, 10, 8)
    for crop in ("bounds", "inscribed"):
        with pytest.raises(quorb.EngineError,
                           match=f"^{PREFIX}no pixel is covered by every channel$"):
            quorb.crop_report(disjoint, crop=crop)


# The threshold is max(0.02 x the longer grid side, 32) px, and an offset must exceed it.
@pytest.mark.parametrize("w, h, shift, off", [
    (1000, 800, 40, True), (3000, 2000, 40, False),
    (1800, 1000, 40, True), (2000, 1000, 40, False),  # 36 and exactly 40
    (1000, 800, 32, False), (1000, 800, 33, True),
])
def test_off_centre_threshold(w, h, shift, off):
    box = (200, 150, 500, 400)
    shifted = (200 + shift, 150, 500, 400)
    r = quorb.crop_report({"red": plane(w, h, box), "green": plane(w, h, box),
                           "blue": plane(w, h, shifted)}, crop="none")
    blue = r["channels"][2]
    assert blue["center_offset"] == (float(shift), 0.0)
    assert blue["center_offset_pixels"] == float(shift)
    assert blue["off_center"] is off
    assert [c["off_center"] for c in r["channels"][:2]] == [False, False]


def test_two_channels_have_opposite_offsets_and_dict_order_rules():
    a, b = plane(200, 100, (0, 0, 50, 50)), plane(200, 100, (30, 10, 50, 50))
    r = quorb.crop_report({"b": b, "a": a})
    assert [c["name"] for c in r["channels"]] == ["b", "a"]
    assert r["channels"][0]["center_offset"] == (15.0, 5.0)
    assert r["channels"][1]["center_offset"] == (-15.0, -5.0)
    # The first entry defines the grid.
    with pytest.raises(quorb.EngineError,
                       match=f"^{PREFIX}b dimensions 20x10 do not match 200x100$"):
        quorb.crop_report({"a": a, "b": plane(20, 10)})


def test_crop_report_failures():
    good = plane(4, 3)
    rgb = np.ones((3, 4, 3), np.float32)
    rgb[0, 3, 1] = NAN
    r = quorb.crop_report({"rgb": rgb})
    assert r["channels"][0]["covered_pixels"] == 11
    cases = [
        ({}, "at least one channel is required"),
        ({"red": plane(4, 3, value=NAN), "green": good}, "red covers no pixel of the grid"),
        # Every channel is validated before coverage is measured.
        ({"red": plane(4, 3, value=NAN), "green": plane(5, 3)},
         "green dimensions 5x3 do not match 4x3"),
    ]
    for channels, message in cases:
        with pytest.raises(quorb.EngineError, match=f"^{PREFIX}{message}$"):
            quorb.crop_report(channels)
    with pytest.raises(ValueError, match="^crop must be 'none', 'bounds', or 'inscribed'$"):
        quorb.crop_report({"a": good}, crop="inscribed ")
    with pytest.raises(TypeError, match="channels"):
        quorb.crop_report([good])
    with pytest.raises(TypeError, match="channels"):
        quorb.crop_report({1: good})
    with pytest.raises(TypeError, match="channels"):
        quorb.crop_report({"a": good.astype(np.float64)})
    with pytest.raises(ValueError, match="^image arrays must be C-contiguous$"):
        quorb.crop_report({"a": np.ones((4, 6), np.float32)[:, ::2]})


# --- normalisation and RGB / LRGB -------------------------------------------------------------

def test_percentile_normalisation_bit_for_bit():
    rng = np.random.default_rng(11)
    red, green, blue = ((rng.gamma(2.0, 300.0, (97, 131)) + 100 * i).astype(np.float32)
                        for i in range(3))
    red[rng.random(red.shape) < 0.05] = NAN
    for kwargs in ({}, {"black_percentile": 0.05, "white_percentile": 0.9,
                        "normalization_samples": 777}, {"black_percentile": 0,
                                                        "white_percentile": 1}):
        out = quorb.combine_rgb(red, green, blue, **kwargs)
        budget = kwargs.get("normalization_samples", 1_000_000)
        expected = []
        for c in (red, green, blue):
            black, scale = black_scale(c, kwargs.get("black_percentile", 0.001),
                                       kwargs.get("white_percentile", 0.995), budget)
            expected.append(normalised(c, black, scale))
        exp = np.stack(expected, axis=-1)
        exp[~np.isfinite(red)] = NAN
        assert_bits(out, exp)


def test_percentiles_come_from_the_cropped_region():
    chans = [random_f32((50, 70), s, 1000.0) for s in (1, 2, 3)]
    chans[1][:, :6] = NAN
    chans[2][45:, :] = NAN
    out = quorb.combine_rgb(*chans, crop="bounds", normalization_samples=300)
    assert out.shape == (45, 64, 3)
    exp = np.stack([normalised(c[:45, 6:], *black_scale(c[:45, 6:], budget=300))
                    for c in chans], axis=-1)
    assert_bits(out, exp)


def test_lrgb_and_super_pixels_within_one_ulp():
    rng = np.random.default_rng(8)
    lum, red, green, blue = (rng.random((64, 80), dtype=np.float32) for _ in range(4))
    red[3, 4] = NAN
    lum[5, 6] = NAN
    ln, rn, gn, bn = (normalised(c, *black_scale(c)) for c in (lum, red, green, blue))
    w = np.float32(0.6)
    cases = [
        (quorb.combine_lrgb(lum, red, green, blue, luminance_weight=0.6),
         fma32(np.float32(1) - w, luma(rn, gn, bn), ln * w), True),
        (quorb.combine_lrgb(lum, red, green, blue, luminance_mode="super"),
         ((ln + rn) + gn) + bn, True),
        (quorb.combine_rgb(red, green, blue, luminance_mode="Super"), (rn + gn) + bn, False),
    ]
    for out, target, uses_l in cases:
        exp = rescaled(rn, gn, bn, target)
        bad = ~np.isfinite(red) | (~np.isfinite(lum) if uses_l else False)
        exp[bad] = NAN
        assert np.array_equal(np.isnan(out), np.isnan(exp))
        np.testing.assert_array_max_ulp(out[~bad], exp[~bad], maxulp=1)


def test_lrgb_keeps_the_luminance_detail():
    rng = np.random.default_rng(2)
    sharp = ndimage.gaussian_filter(rng.random((128, 128)), 1.0)
    sharp[rng.random(sharp.shape) < 0.01] = 3.0  # point-like stars
    lum = sharp.astype(np.float32)
    colour = [ndimage.gaussian_filter(lum * f, 4.0).astype(np.float32) for f in (1.0, 0.8, 0.6)]
    out = quorb.combine_lrgb(lum, *colour, normalization="none")
    y = luma(out[..., 0], out[..., 1], out[..., 2])
    np.testing.assert_allclose(y, lum, rtol=2e-6, atol=1e-7)

    def detail(img):
        return float(np.abs(img - ndimage.gaussian_filter(img, 2.0)).mean())

    assert detail(y) > 0.9 * detail(lum)
    assert detail(y) > 5 * detail(colour[1])


def test_rgb_argument_rules():
    good = random_f32((6, 5), 1)
    with pytest.raises(quorb.EngineError, match=f"^{PREFIX}red input must be one-channel$"):
        quorb.combine_rgb(np.ones((6, 5, 3), np.float32), good, good)
    with pytest.raises(ValueError, match="^luminance_mode must be 'native' or 'super'$"):
        quorb.combine_rgb(good, good, np.ones((6, 5, 2), np.float32), luminance_mode="super ")
    assert quorb.combine_rgb(good, good, good, luminance_mode="NATIVE").shape == (6, 5, 3)
    with pytest.raises(ValueError, match="^normalization must be 'none' or 'percentile'$"):
        quorb.combine_rgb(good, good, good, normalization="linear")
    with pytest.raises(TypeError, match="green"):
        quorb.combine_rgb(good, good.astype(np.float64), good)
    with pytest.raises(TypeError, match="black_percentile"):
        quorb.combine_rgb(good, good, good, black_percentile="low")
    with pytest.raises(OverflowError):
        quorb.combine_rgb(good, good, good, normalization_samples=-1)
    # Any budget: the sample never holds more than the pixels visited.
    huge = quorb.combine_rgb(good, good, good, normalization_samples=2**64 - 1)
    assert_bits(huge, quorb.combine_rgb(good, good, good))
    assert_bits(quorb.combine_rgb(good, good, good, white_percentile=1),
                quorb.combine_rgb(good, good, good, white_percentile=1.0))
    with pytest.raises(quorb.EngineError, match=f"^{PREFIX}normalization percentiles must "
                       r"satisfy 0 <= black < white <= 1 and max_samples > 0$"):
        quorb.combine_rgb(good, good, good, black_percentile=2)
    raw = quorb.combine_rgb(good, -good, good, normalization="NONE", black_percentile=2,
                            normalization_samples=0)
    assert_bits(raw, np.stack([good, -good, good], axis=-1))
    with pytest.raises(ValueError, match="^crop must be 'none', 'bounds', or 'inscribed'$"):
        quorb.combine_rgb(good, good, good, crop="box")


def test_lrgb_argument_rules():
    good = random_f32((6, 5), 1)
    assert quorb.combine_lrgb(good, good, good, good, luminance_mode="super").shape == (6, 5, 3)
    with pytest.raises(ValueError,
                       match="^luminance_weight only applies when luminance_mode='replace'$"):
        quorb.combine_lrgb(good, good, good, good, luminance_mode="super", luminance_weight=0.5)
    with pytest.raises(ValueError, match="^luminance_mode must be 'replace' or 'super'$"):
        quorb.combine_lrgb(good, good, good, good, luminance_mode="native")
    with pytest.raises(quorb.EngineError, match=f"^{PREFIX}luminance weight must be finite and "
                       "between 0 and 1$"):
        quorb.combine_lrgb(good, good, good, good, luminance_weight=1.5)
    with pytest.raises(quorb.EngineError,
                       match=f"^{PREFIX}luminance input must be one-channel$"):
        quorb.combine_lrgb(np.ones((6, 5, 3), np.float32), good, good, good)
    assert_bits(quorb.combine_lrgb(good, good, good, good, luminance_weight=0.0),
                quorb.combine_rgb(good, good, good))


# --- narrowband -------------------------------------------------------------------------------

def nebula():
    """Three emission regions on a dark sky: H-alpha left, OIII centre, SII right; each line's
    plane holds 1 inside its region and 0 elsewhere."""
    h, w = 30, 90
    ha, oiii, sii = (np.zeros((h, w), np.float32) for _ in range(3))
    ha[:, 0:30] = 1
    oiii[:, 30:60] = 1
    sii[:, 60:90] = 1
    return ha, oiii, sii


PALETTES = {  # colour of an H-alpha, an OIII and an SII region
    "SHO": ((0, 1, 0), (0, 0, 1), (1, 0, 0)),
    "SOH": ((0, 0, 1), (0, 1, 0), (1, 0, 0)),
    "HSO": ((1, 0, 0), (0, 0, 1), (0, 1, 0)),
    "HOS": ((1, 0, 0), (0, 1, 0), (0, 0, 1)),
    "OSH": ((0, 0, 1), (1, 0, 0), (0, 1, 0)),
    "OHS": ((0, 1, 0), (1, 0, 0), (0, 0, 1)),
    "HOO": ((1, 0, 0), (0, 1, 1), (0, 0, 0)),
    # Each plane's median and deviation are 0, so the display curves are the identity: (h, o)
    # = (1, 0) gives (1, 0, 0), (0, 1) gives green t h + (1 - t) o = 1 with t = 0, and in
    # FORAXX-SHO red leans to SII only where OIII is bright.
    "FORAXX-HOO": ((1, 0, 0), (0, 1, 1), (0, 0, 0)),
    "FORAXX-SHO": ((1, 0, 0), (0, 1, 1), (0, 0, 0)),
}


@pytest.mark.parametrize("palette", sorted(PALETTES))
def test_static_palettes_on_a_three_line_nebula(palette):
    ha, oiii, sii = nebula()
    sii_arg = None if palette.endswith("HOO") else sii
    for normalization in ("none", "percentile"):
        out = quorb.combine_narrowband(ha, oiii, sii_arg, palette=palette.lower(),
                                       normalization=normalization)
        for column, colour in zip((15, 45, 75), PALETTES[palette]):
            assert np.array_equal(out[:, column], np.tile(np.float32(colour), (30, 1))), column


@pytest.mark.parametrize("palette", sorted(p for p in PALETTES if len(p) == 3))
def test_static_palettes_copy_lines_exactly(palette):
    lines = {"H": random_f32((20, 30), 1), "O": random_f32((20, 30), 2, 5.0),
             "S": -random_f32((20, 30), 3)}
    lines["O"][4, 5] = NAN
    sii = None if palette == "HOO" else lines["S"]
    out = quorb.combine_narrowband(lines["H"], lines["O"], sii, palette=palette,
                                   normalization="none")
    exp = np.stack([lines[letter] for letter in palette], axis=-1)
    exp[4, 5] = NAN
    assert_bits(out, exp)


def test_foraxx_against_stretch_curves():
    rng = np.random.default_rng(4)
    ha, oiii, sii = (ndimage.gaussian_filter(rng.random((60, 50)), 3).astype(np.float32)
                     for _ in range(3))
    ha[2, 3] = NAN
    norm = [normalised(c, *black_scale(c)) for c in (ha, oiii, sii)]
    # Every pixel is analysed (stride 1); the stretch analysis skips the NaN as the engine's
    # sample does. The Foraxx settings are 32-bit floats widened for the stretch request.
    def curve(n):
        return quorb.stretch(n, model="auto-mtf", max_analysis_samples=n.size,
                             target_median=float(np.float32(0.2)),
                             shadows_clip=float(np.float32(-2.8)))

    h, o, s = (curve(n) for n in norm)
    p = np.minimum(np.float32(1), np.maximum(np.float32(0), h * o))
    t = np.power(p, np.float32(1) - p)
    green = fma32(t, h, (np.float32(1) - t) * o)
    b = np.power(o, np.float32(1) - o)
    red = fma32(b, s, h * (np.float32(1) - b))
    # Without normalisation the curves are fitted on the raw lines, up to 1,000,000 samples of
    # them whatever normalization_samples says.
    hr, orr = curve(ha), curve(oiii)
    pr = np.minimum(np.float32(1), np.maximum(np.float32(0), hr * orr))
    tr = np.power(pr, np.float32(1) - pr)
    raw = np.stack([hr, fma32(tr, hr, (np.float32(1) - tr) * orr), orr], -1)
    for palette, exp, kwargs in (
            ("foraxx_hoo", np.stack([h, green, o], -1), {}),
            ("FORAXXSHO", np.stack([red, green, o], -1), {}),
            ("foraxx-hoo", raw, dict(normalization="none", normalization_samples=10))):
        sii_arg = sii if "sho" in palette.lower() else None
        out = quorb.combine_narrowband(ha, oiii, sii_arg, palette=palette, **kwargs)
        assert np.isnan(out[2, 3]).all()
        exp[2, 3] = NAN
        ok = np.isfinite(exp)
        assert np.array_equal(np.isfinite(out), ok)
        # NumPy's float32 power may differ from the C library's by one ulp, which the blend
        # can carry one step further.
        np.testing.assert_array_max_ulp(out[ok], exp[ok], maxulp=2)


def test_narrowband_argument_rules():
    ha, oiii, sii = nebula()
    with pytest.raises(ValueError, match="^SHO requires an SII channel$"):
        quorb.combine_narrowband(ha, oiii)
    with pytest.raises(ValueError, match="^FORAXX-SHO requires an SII channel$"):
        quorb.combine_narrowband(ha, oiii, palette="Foraxx-SHO")
    quorb.combine_narrowband(ha, oiii, palette="hoo")
    with pytest.raises(ValueError, match="^HOO does not use an SII channel$"):
        quorb.combine_narrowband(ha, oiii, sii, palette="hoo")
    with pytest.raises(ValueError, match="^FORAXX-HOO does not use an SII channel$"):
        quorb.combine_narrowband(ha, oiii, sii, palette="FORAXX_hoo")
    with pytest.raises(ValueError, match="^palette must be SHO, SOH, HSO, HOS, OSH, OHS, HOO, "
                       "Foraxx-SHO, or Foraxx-HOO$"):
        quorb.combine_narrowband(ha, oiii, sii, palette="sho ")
    # A bad normalization is reported before a malformed array.
    with pytest.raises(ValueError, match="^normalization must be 'none' or 'percentile'$"):
        quorb.combine_narrowband(ha[:, ::2], oiii, palette="hoo", normalization="x")
    with pytest.raises(quorb.EngineError, match=f"^{PREFIX}Foraxx shadows clip must be finite "
                       "and zero or negative$"):
        quorb.combine_narrowband(ha, oiii, palette="foraxx-hoo", foraxx_shadows_clip=1e-40)
    out = quorb.combine_narrowband(ha, oiii, palette="foraxx-hoo", foraxx_target_median=0,
                                   foraxx_shadows_clip=-0.0)
    assert out.shape == (30, 90, 3) and out.dtype == np.float32 and out.flags.c_contiguous
    bright = ha.copy()
    bright[0, 0] = 1.5
    with pytest.raises(quorb.EngineError, match=r"requires finite samples in \[0, 1\]; use "
                       "percentile normalization for sensor-unit inputs$"):
        quorb.combine_narrowband(bright, oiii, palette="foraxx-hoo", normalization="none")
    static = quorb.combine_narrowband(bright, oiii, palette="hoo", normalization="none")
    assert static[0, 0, 0] == np.float32(1.5)


def test_crop_shapes_the_result():
    ha, oiii, sii = (random_f32((40, 50), s) for s in (1, 2, 3))
    oiii[:, :7] = NAN
    sii[30:, :] = NAN
    out = quorb.combine_narrowband(ha, oiii, sii, crop="bounds")
    assert out.shape == (30, 43, 3)
    assert np.isfinite(out).all()
    # HOO leaves the SII channel out of the crop.
    assert quorb.combine_narrowband(ha, oiii, palette="hoo", crop="inscribed").shape == (40, 43, 3)


def test_same_bits_with_one_and_three_pool_threads():
    code = """
        import hashlib
        import numpy as np
        import quorb
        rng = np.random.default_rng(9)
        a, b, c, d = (rng.random((300, 500), dtype=np.float32) for _ in range(4))
        a[:, :20] = np.nan
        d[290:, :] = np.nan
        outs = [quorb.combine_rgb(a, b, c, crop="inscribed"),
                quorb.combine_lrgb(d, a, b, c, luminance_weight=0.7, crop="bounds"),
                quorb.combine_narrowband(a, b, c, palette="foraxx-sho", crop="inscribed")]
        for out in outs:
            print(hashlib.sha256(out.tobytes()).hexdigest())
        print(quorb.crop_report({"a": a, "d": d})["region"])
    """
    runs = []
    for threads in ("1", "3"):
        done = run_python(code, env=dict(os.environ, QUORB_NUM_THREADS=threads))
        assert done.returncode == 0, done.stderr
        runs.append(done.stdout.split("\n"))
    assert runs[0] == runs[1] and len(runs[0]) == 5
