"""Wcs and Solution: transforms against astropy.wcs, FITS keywords, header reading, class surface."""
import math
import warnings

import numpy as np
import pytest
from astropy.io import fits
from astropy.wcs import WCS, FITSFixedWarning

import quorb


def forward_terms(order):
    return [(p, q) for p in range(order + 1) for q in range(order + 1 - p) if p + q >= 2]


def inverse_terms(order):
    return [(p, q) for p in range(order + 1) for q in range(order + 1 - p)]


def random_header(rng, order, flipped):
    """A TAN (order 0) or TAN-SIP header with a rotated, possibly mirrored CD matrix."""
    h = fits.Header()
    sip = order >= 2
    h["CTYPE1"] = "RA---TAN-SIP" if sip else "RA---TAN"
    h["CTYPE2"] = "DEC--TAN-SIP" if sip else "DEC--TAN"
    h["CRVAL1"] = rng.uniform(0, 360)
    h["CRVAL2"] = rng.uniform(-85, 85)
    h["CRPIX1"] = rng.uniform(500, 1500)
    h["CRPIX2"] = rng.uniform(400, 1100)
    s = rng.uniform(0.5, 5.0) / 3600
    theta = rng.uniform(-math.pi, math.pi)
    t = s if flipped else -s
    h["CD1_1"] = t * math.cos(theta)
    h["CD1_2"] = s * math.sin(theta)
    h["CD2_1"] = t * math.sin(theta)
    h["CD2_2"] = -s * math.cos(theta)
    if sip:
        h["A_ORDER"] = order
        h["B_ORDER"] = order
        for prefix in ("A", "B"):
            for p, q in forward_terms(order):
                h[f"{prefix}_{p}_{q}"] = rng.normal() * 2.0 / 1000.0 ** (p + q)
        h["AP_ORDER"] = order
        h["BP_ORDER"] = order
        for prefix in ("AP", "BP"):
            for p, q in inverse_terms(order):
                h[f"{prefix}_{p}_{q}"] = rng.normal() * (2.0 if p + q >= 2 else 0.01) / 1000.0 ** (p + q)
    return h


def astropy_wcs(header):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FITSFixedWarning)
        return WCS(header)


def ra_diff(a, b):
    return abs((a - b + 180.0) % 360.0 - 180.0)


@pytest.mark.parametrize("order", [0, 2, 3, 4, 5])
@pytest.mark.parametrize("flipped", [False, True])
def test_transforms_match_astropy(order, flipped):
    rng = np.random.default_rng(100 * order + flipped)
    for _ in range(4):
        header = random_header(rng, order, flipped)
        ours = quorb.Wcs.from_header(header)
        ref = astropy_wcs(header)
        assert ours is not None
        assert ours.sip_order == (order if order else None)
        assert ours.flipped == flipped
        xs = rng.uniform(-200, 2200, 50)
        ys = rng.uniform(-200, 1700, 50)
        ra_ref, dec_ref = ref.all_pix2world(xs, ys, 0)
        # The linear core gives pixels; the inverse polynomial works on offsets from CRPIX.
        foc = ref.wcs_world2pix(np.column_stack([ra_ref, dec_ref]), 0)
        crpix0 = np.array(ref.wcs.crpix) - 1.0
        pix_ref = ref.sip_foc2pix(foc - crpix0, 1) - 1.0 if order else foc
        for i in range(len(xs)):
            ra, dec = ours.pixel_to_world(xs[i], ys[i])
            assert ra_diff(ra, ra_ref[i]) * math.cos(math.radians(dec)) < 1e-10
            assert abs(dec - dec_ref[i]) < 1e-10
            x, y = ours.world_to_pixel(ra_ref[i], dec_ref[i])
            assert abs(x - pix_ref[i, 0]) < 1e-8
            assert abs(y - pix_ref[i, 1]) < 1e-8


def test_fits_cards_read_back_by_astropy():
    rng = np.random.default_rng(5)
    header = random_header(rng, 3, True)
    ours = quorb.Wcs.from_header(header)
    cards = ours.fits_header_cards()
    assert list(cards)[:13] == ["CTYPE1", "CTYPE2", "CUNIT1", "CUNIT2", "EQUINOX", "CRVAL1", "CRVAL2",
                                "CRPIX1", "CRPIX2", "CD1_1", "CD1_2", "CD2_1", "CD2_2"]
    assert cards["CTYPE1"] == "RA---TAN-SIP" and cards["A_ORDER"] == 3 and type(cards["A_ORDER"]) is int
    assert cards["CRPIX1"] == pytest.approx(header["CRPIX1"], abs=1e-12)
    again = astropy_wcs(fits.Header(cards))
    xs, ys = np.array([0.0, 900.0, 2000.0]), np.array([0.0, 700.0, 1500.0])
    ra_a, dec_a = astropy_wcs(header).all_pix2world(xs, ys, 0)
    ra_b, dec_b = again.all_pix2world(xs, ys, 0)
    np.testing.assert_allclose(dec_a, dec_b, atol=1e-10)
    assert max(ra_diff(a, b) for a, b in zip(ra_a, ra_b)) < 1e-10


def test_plain_dict_header_and_crpix_convention():
    h = {"CTYPE1": "RA---TAN", "CTYPE2": "DEC--TAN", "CRVAL1": 10.0, "CRVAL2": 20.0,
         "CRPIX1": 1, "CRPIX2": 1, "CD1_1": 0.001, "CD2_2": 0.001}
    w = quorb.Wcs.from_header(h)
    assert w.crpix == (0.0, 0.0)
    assert w.crval == (10.0, 20.0)
    assert w.cd == ((0.001, 0.0), (0.0, 0.001))
    cards = w.fits_header_cards()
    assert len(cards) == 13 and cards["CRPIX1"] == 1.0 and cards["CTYPE1"] == "RA---TAN"
    assert w.sip_order is None and w.sip_coefficients() is None
    assert w.pixel_to_world(0, 0) == (10.0, 20.0)
    assert w.world_to_pixel(190.0, -20.0) is None


BASE = {"CTYPE1": "RA---TAN", "CTYPE2": "DEC--TAN", "CRVAL1": 83.82, "CRVAL2": -5.39,
        "CRPIX1": 1.0, "CRPIX2": 1.0, "CD1_1": 1e-4, "CD2_2": 1e-4}


@pytest.mark.parametrize("key, value, expected", [
    ("CRVAL1", " 83.82 ", 83.82),
    ("CRVAL1", "\t+8.382E1\n", 83.82),
    ("CRVAL1", "83.82 deg", None),
    ("CRVAL1", "8.382D1", None),
    ("CRVAL1", "inf", None),          # parses, but the position must be finite
    ("CRVAL1", np.float32(2.5), 2.5),
    ("CRVAL1", True, 1.0),
    ("CRVAL1", None, None),
    ("CRVAL1", [1.0], None),
    ("CTYPE1", b"RA---TAN", None),    # text keywords must be str
    ("CTYPE1", "  RA---TAN  ", 83.82),
    ("CTYPE1", "RA---TPV", None),
])
def test_header_value_rules(key, value, expected):
    h = dict(BASE)
    h[key] = value
    w = quorb.Wcs.from_header(h)
    if expected is None:
        assert w is None
    else:
        assert w.crval[0] == pytest.approx(expected, rel=1e-15)


def test_number_text_forms():
    for text, value in [(".5", 0.5), ("5.", 5.0), ("-1e-3", -1e-3), ("INFINITY", math.inf)]:
        h = dict(BASE, CRPIX1=text)
        assert quorb.Wcs.from_header(h).crpix[0] == value - 1.0
    for text in ["nan", "NaN"]:
        assert math.isnan(quorb.Wcs.from_header(dict(BASE, CRPIX1=text)).crpix[0])
    for text in ["", ".", "e5", "1e", "0x10", "1_000", "--1"]:
        assert quorb.Wcs.from_header(dict(BASE, CRPIX1=text)) is None, text


class Raising:
    def __init__(self, exc):
        self.exc = exc

    def __getitem__(self, key):
        raise self.exc


class FloatRaising:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


class RaisingAt(dict):
    def __init__(self, key, exc, items):
        super().__init__(items)
        self.key, self.exc = key, exc

    def __getitem__(self, key):
        if key == self.key:
            raise self.exc
        return super().__getitem__(key)


def test_failing_lookups_count_as_absent():
    assert quorb.Wcs.from_header(None) is None
    assert quorb.Wcs.from_header(42) is None
    assert quorb.Wcs.from_header(Raising(RuntimeError("no"))) is None
    assert quorb.Wcs.from_header(Raising(KeyError("x"))) is None
    assert quorb.Wcs.from_header(dict(BASE, CRVAL1=FloatRaising(ValueError("bad")))) is None
    assert quorb.Wcs.from_header(RaisingAt("CRPIX2", LookupError("x"), BASE)) is None
    assert quorb.Wcs.from_header(RaisingAt("CD2_1", TypeError("x"), BASE)) is not None


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, MemoryError])
def test_interrupts_and_memory_errors_propagate(exc):
    # The lookup's own exception (raised without a message) comes through unchanged.
    with pytest.raises(exc, match="^$"):
        quorb.Wcs.from_header(Raising(exc()))
    with pytest.raises(exc, match="^$"):
        quorb.Wcs.from_header(dict(BASE, CD1_1=FloatRaising(exc())))
    with pytest.raises(exc, match="^$"):
        quorb.Wcs.from_header(RaisingAt("CRPIX2", exc(), BASE))


def test_sip_header_gives_coefficients_in_term_order():
    h = dict(BASE, CTYPE1="RA---TAN-SIP", CTYPE2="DEC--TAN-SIP", A_ORDER=2, A_1_1=1e-6,
             B_0_2=-2e-6, AP_ORDER=3, AP_0_0=0.5)
    w = quorb.Wcs.from_header(h)
    assert w.sip_order == 3
    c = w.sip_coefficients()
    assert list(c) == ["A", "B", "AP", "BP"]
    assert list(c["A"]) == forward_terms(3)
    assert list(c["AP"]) == inverse_terms(3)
    assert c["A"][(1, 1)] == 1e-6 and c["B"][(0, 2)] == -2e-6 and c["A"][(3, 0)] == 0.0
    assert c["AP"][(0, 0)] == 0.5
    cards = w.fits_header_cards()
    assert len(cards) == 13 + 2 + 7 + 7 + 2 + 10 + 10
    assert cards["A_ORDER"] == 3 and cards["AP_0_0"] == 0.5
    assert w.world_to_pixel(83.82, -5.39) == (0.5, 0.0)


def test_from_center_scale_rotation():
    w = quorb.Wcs.from_center_scale_rotation((10.0, 20.0), (512.0, 384.0), 1.5)
    s = 1.5 / 3600
    assert w.cd == ((-s, 0.0), (-0.0, -s))
    assert w.crval == (10.0, 20.0) and w.crpix == (512.0, 384.0)
    assert (w.flipped, w.rotation_deg, w.scale_arcsec_px) == (False, 0.0, 1.5)
    f = quorb.Wcs.from_center_scale_rotation(center=(10.0, 20.0), crpix=(0, 0), scale_arcsec_px=1.5,
                                             flipped=True)
    assert f.cd[0][0] == s and f.flipped is True
    assert quorb.Wcs.from_center_scale_rotation((0, 0), (0, 0), 2, 180).rotation_deg == 180.0
    assert quorb.Wcs.from_center_scale_rotation((0, 0), (0, 0), 2, 270).rotation_deg == pytest.approx(-90)
    r = quorb.Wcs.from_center_scale_rotation((0, 0), (0, 0), -2.0, 33.0)
    assert r.scale_arcsec_px == pytest.approx(2.0)
    # North up, east left: a step to smaller y increases dec, a step to smaller x increases ra.
    ra, dec = w.pixel_to_world(512, 383)
    assert dec > 20.0
    ra, dec = w.pixel_to_world(511, 384)
    assert ra > 10.0


@pytest.mark.parametrize("args, exc, msg", [
    (([10.0, 20.0], (0.0, 0.0), 1.5), TypeError,
     "argument 'center': 'list' object cannot be converted to 'tuple'"),
    (((10.0, 20.0, 1.0), (0.0, 0.0), 1.5), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (((10.0, "a"), (0.0, 0.0), 1.5), TypeError, "argument 'center': "),
    (((10.0, 20.0), (0.0, 0.0), "1.5"), TypeError, "argument 'scale_arcsec_px': "),
    (((10.0, 20.0), (0.0, 0.0), 1.5, 0.0, 1), TypeError, "argument 'flipped': "),
])
def test_from_center_scale_rotation_argument_errors(args, exc, msg):
    with pytest.raises(exc) as info:
        quorb.Wcs.from_center_scale_rotation(*args)
    assert type(info.value) is exc
    assert str(info.value).startswith(msg)


def test_footprint_and_coordinate_arguments():
    w = quorb.Wcs.from_center_scale_rotation((10.0, 20.0), (50.0, 40.0), 3.0, 25.0)
    fp = w.footprint(101, 81)
    assert fp == [w.pixel_to_world(0, 0), w.pixel_to_world(100, 0), w.pixel_to_world(100, 80),
                  w.pixel_to_world(0, 80)]
    assert w.footprint(0, 0)[2] == w.pixel_to_world(-1, -1)
    with pytest.raises(OverflowError, match="^can't convert negative int to unsigned$"):
        w.footprint(-1, 5)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        w.footprint(2**32, 5)
    with pytest.raises(TypeError, match="^argument 'x': "):
        w.pixel_to_world(np.array([1.0, 2.0]), 1.0)
    assert w.pixel_to_world(np.float64(3), 4) == w.pixel_to_world(3.0, 4.0)
    assert w.world_to_pixel(dec=20.0, ra=10.0) == pytest.approx((50.0, 40.0))


def test_repr():
    w = quorb.Wcs.from_center_scale_rotation((83.822083, -5.391111), (0, 0), 1.2345, -12.345)
    assert repr(w) == 'Wcs(crval=(83.82208, -5.39111), scale=1.234"/px, rotation=-12.35\u00b0)'
    w = quorb.Wcs.from_center_scale_rotation((1.0, 2.0), (0, 0), 1.0)
    assert repr(w) == 'Wcs(crval=(1.00000, +2.00000), scale=1.000"/px, rotation=0.00\u00b0)'


def test_class_surface():
    assert quorb.Wcs.__module__ == "quorb" and quorb.Solution.__module__ == "quorb"
    for cls in (quorb.Wcs, quorb.Solution):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
    assert quorb.Wcs.__doc__ == ("A TAN-projection WCS. `crpix` is 0-indexed; FITS keyword output "
                                 "converts\nto the 1-indexed FITS convention.")
    assert quorb.Solution.__doc__ == "A successful plate solution."
    assert quorb.Wcs.from_header.__text_signature__ == "(header)"
    assert quorb.Wcs.from_center_scale_rotation.__text_signature__ == (
        "(center, crpix, scale_arcsec_px, rotation_deg=0.0, flipped=False)")
    assert quorb.Wcs.pixel_to_world.__text_signature__ == "($self, x, y)"
    assert quorb.Wcs.footprint.__doc__ == "The sky positions of the four image corners for `(width, height)`."
    assert quorb.Wcs.cd.__doc__ == "CD matrix in degrees per pixel: ((cd1_1, cd1_2), (cd2_1, cd2_2))."
    assert quorb.Solution.matched_stars.__doc__ == "Number of detected stars matched to catalog stars."
    assert quorb.Solution.fits_header_text.__doc__.startswith(
        "A minimal FITS header string (80-column cards ending with `END`)\ncarrying the WCS keywords, "
        "including SIP keywords when distortion\nwas fitted.")
    w = quorb.Wcs.from_center_scale_rotation((1.0, 2.0), (0, 0), 1.0)
    with pytest.raises(AttributeError,
                       match="^attribute 'crval' of 'quorb.Wcs' objects is not writable$"):
        w.crval = (0, 0)
