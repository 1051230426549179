"""LiveStacker.reintegrate_drizzled and DrizzleResult: the argument rules, the writer with the
reference WCS scaled to the drizzle grid (checked with astropy.wcs, SIP included), the written
cards and planes read back by astropy and the xisf package, and the class surface."""
import math
import pathlib

import numpy as np
import pytest

import quorb

import _star_field as field

fits = pytest.importorskip("astropy.io.fits")
wcs_mod = pytest.importorskip("astropy.wcs")
xisf = pytest.importorskip("xisf")
t = pytest.importorskip("_quorb_selftest")

SIP_REFERENCE = {
    "CTYPE1": "RA---TAN-SIP", "CTYPE2": "DEC--TAN-SIP", "CRPIX1": 40.25, "CRPIX2": 30.5,
    "CRVAL1": 83.8, "CRVAL2": -5.4, "CD1_1": -2.1e-4, "CD1_2": 3.0e-6, "CD2_1": -2.5e-6,
    "CD2_2": 2.0e-4, "A_ORDER": 3, "B_ORDER": 3, "A_2_0": 2.0e-6, "A_1_1": -1.5e-6,
    "A_0_2": 8.0e-7, "A_3_0": 4.0e-9, "A_1_2": -3.0e-9, "B_2_0": -1.0e-6, "B_0_2": 1.2e-6,
    "B_1_1": 6.0e-7, "B_0_3": 5.0e-9, "B_2_1": 2.0e-9, "AP_ORDER": 1, "BP_ORDER": 1,
    "AP_1_0": 1.0e-5, "BP_0_1": -1.0e-5, "AP_0_0": 2.0e-3, "A_DMAX": 1.25, "B_DMAX": 0.75,
}


def cards_of(mapping):
    return [(k, v) for k, v in mapping.items()]


def write(path, image, scale, cards, accepted=12, rejected=2):
    t.drizzle_write_fits(str(path), np.ascontiguousarray(image, np.float32), scale, cards,
                         accepted, rejected)
    return path


@pytest.mark.parametrize("scale", [1, 2, 3, 4])
def test_output_wcs_maps_drizzled_pixels_to_the_references_sky(tmp_path, scale):
    h, w = 24, 32
    image = np.arange(h * scale * w * scale, dtype=np.float32).reshape(h * scale, w * scale)
    out = write(tmp_path / "d.fits", image, scale, cards_of(SIP_REFERENCE))
    ref = wcs_mod.WCS(fits.Header(SIP_REFERENCE))
    assert ref.sip is not None
    with fits.open(out) as hdul:
        hdul.verify("exception")
        header = hdul[0].header
        np.testing.assert_array_equal(hdul[0].data, image)
    got = wcs_mod.WCS(header)
    assert got.sip is not None
    rng = np.random.default_rng(scale)
    p = np.column_stack([rng.uniform(-0.5, w - 0.5, 200), rng.uniform(-0.5, h - 0.5, 200)])
    p = np.vstack([p, [[-0.5, -0.5], [w - 0.5, h - 0.5], [0, 0]]])
    want = ref.all_pix2world(p, 0)
    have = got.all_pix2world((p + 0.5) * scale - 0.5, 0)
    dra = (have[:, 0] - want[:, 0]) * np.cos(np.deg2rad(want[:, 1]))
    assert np.max(np.abs(dra)) < 1e-9 and np.max(np.abs(have[:, 1] - want[:, 1])) < 1e-9
    # Every SIP coefficient A_p_q scales by s^(1 - p - q); the orders, CRVAL and CTYPE stay.
    for key, value in SIP_REFERENCE.items():
        parts = key.split("_")
        if key in ("A_DMAX", "B_DMAX"):
            assert header[key] == pytest.approx(value * scale, rel=1e-15)
        elif len(parts) == 3 and parts[0] in ("A", "B", "AP", "BP"):
            power = 1 - int(parts[1]) - int(parts[2])
            assert header[key] == pytest.approx(value * float(scale) ** power, rel=1e-15), key
        elif key.startswith("CD"):
            assert header[key] == pytest.approx(value * (1 / scale), rel=1e-15)
        elif key.startswith("CRPIX"):
            assert header[key] == (value - 0.5) * scale + 0.5
        else:
            assert header[key] == value, key


def test_cards_of_the_drizzled_file(tmp_path):
    ref = {"OBJECT": "M42", "EXPTIME": 60.0, "CRPIX1": "512.5", "CRPIX2": 100, "CRVAL1": 83.8,
           "CRVAL2": -5.4, "CTYPE1": "RA---TAN", "CTYPE2": "DEC--TAN", "CDELT1": "n/a",
           "CDELT2": 2.0e-4, "PC1_1": 1.0, "PC2_2": 1.0, "A_ORDER": 2}
    out = write(tmp_path / "d.fits", np.ones((4, 6), np.float32), 2, cards_of(ref), 7, 3)
    header = fits.getheader(out)
    assert [(k, header[k], header.comments[k]) for k in ("STACKCNT", "STACKREJ", "DRIZSCL")] == [
        ("STACKCNT", 7, "accepted input frames"), ("STACKREJ", 3, "rejected input frames"),
        ("DRIZSCL", 2, "drizzle output pixels per reference pixel")]
    keys = list(header.keys())
    start = keys.index("STACKCNT")
    assert keys[start:start + 4] == ["STACKCNT", "STACKREJ", "DRIZSCL", "CRPIX1"]
    # A numeric text is parsed and written back as a number; a non-numeric one is copied.
    assert header["CRPIX1"] == 1024.5 and header["CRPIX2"] == 199.5
    assert isinstance(header["CRPIX2"], float)
    assert header["CDELT1"] == "n/a" and header["CDELT2"] == 1.0e-4
    assert header["PC1_1"] == 1.0 and header["A_ORDER"] == 2 and header["CRVAL1"] == 83.8
    assert "OBJECT" not in header and "EXPTIME" not in header
    # At scale 1 the values stay, though an integer pixel comes back as a float.
    header = fits.getheader(write(tmp_path / "one.fits", np.ones((2, 3), np.float32), 1,
                                  cards_of(ref)))
    assert header["CRPIX2"] == 100.0 and isinstance(header["CRPIX2"], float)
    assert header["DRIZSCL"] == 1


def test_without_a_complete_reference_set_no_world_coordinates(tmp_path):
    partial = {k: v for k, v in SIP_REFERENCE.items() if k != "CTYPE2"}
    header = fits.getheader(write(tmp_path / "d.fits", np.ones((4, 4), np.float32), 2,
                                  cards_of(partial)))
    assert [k for k in header if k in SIP_REFERENCE] == []
    assert header["STACKCNT"] == 12 and header["DRIZSCL"] == 2


def test_colour_planes_and_xisf_by_extension(tmp_path):
    cube = np.random.default_rng(4).random((8, 10, 3), dtype=np.float32)
    cube[0, 0, 1] = np.nan
    out = write(tmp_path / "d.xisf", cube, 2, cards_of(SIP_REFERENCE))
    image = xisf.XISF(str(out))
    np.testing.assert_array_equal(image.read_image(0), cube)
    keywords = image.get_images_metadata()[0]["FITSKeywords"]
    assert float(keywords["CRPIX1"][0]["value"]) == (40.25 - 0.5) * 2 + 0.5
    assert keywords["DRIZSCL"][0]["value"] == "2"
    with fits.open(write(tmp_path / "d.fits", cube, 2, [])) as hdul:
        np.testing.assert_array_equal(np.moveaxis(hdul[0].data, 0, -1), cube)


def test_write_failure_is_reported(tmp_path):
    out = tmp_path / "missing" / "d.fits"
    with pytest.raises(RuntimeError, match=f"^failed to write FITS frame {out}: "):
        write(out, np.ones((2, 2), np.float32), 2, [])
    assert not out.parent.exists()


def test_class_surface():
    cls = quorb.DrizzleResult
    assert cls.__doc__ == "A drizzled stack from :meth:`LiveStacker.reintegrate_drizzled`."
    assert cls.__module__ == "quorb"
    with pytest.raises(TypeError):
        cls()
    names = ["width", "height", "channels", "scale", "accepted_frames", "rejected_frames",
             "image", "weight"]
    assert [n for n in vars(cls) if n in names] == names
    assert cls.scale.__doc__ == "Output pixels per reference pixel along each axis."
    assert cls.image.__doc__ == ("Return a copy of the drizzled linear mean as a 2D mono or HWC "
                                 "RGB\narray; samples no drop reached are NaN.")
    assert cls.weight.__doc__ == ("Return a copy of the total weight behind each output sample: "
                                  "drop\narea in output pixels times frame weight.")
    assert cls.write_fits.__text_signature__ == "($self, path)"
    assert cls.write_fits.__doc__ == (
        "Write the drizzled image as linear FITS (or XISF for a ``.xisf``\n"
        "path), with the reference WCS scaled to the drizzle grid.")


# --- reintegrate_drizzled --------------------------------------------------------------------

SCALE = "^stacking error: drizzle scale must be 1 to 4$"
SHRINK = "^stacking error: drizzle drop shrink must be greater than 0 and at most 1$"
SIGMA = "^rejection sigmas must be positive$"
FINISHED = "^live stack has already been finished$"


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    d = tmp_path_factory.mktemp("pair")
    paths, _ = field.lights(d, 2)
    return paths


# Each row: arguments, the error a live stack gives. The order is sigmas, scale, drop shrink.
DRIZZLE_ARGUMENTS = [
    (dict(scale=0), SCALE),
    (dict(scale=5), SCALE),
    (dict(drop_shrink=0.0), SHRINK),
    (dict(drop_shrink=-0.5), SHRINK),
    (dict(drop_shrink=1.5), SHRINK),
    (dict(drop_shrink=float("nan")), SHRINK),
    (dict(drop_shrink=float("inf")), SHRINK),
    (dict(drop_shrink=1e-50), SHRINK),
    (dict(drop_shrink=1.0000001), SHRINK),
    (dict(sigma_low=0.0, scale=9, drop_shrink=2.0), SIGMA),
    (dict(sigma_high=float("nan"), scale=0), SIGMA),
    (dict(scale=5, drop_shrink=0.0), SCALE),
]


@pytest.mark.parametrize("kwargs, message", DRIZZLE_ARGUMENTS)
def test_drizzle_argument_checks_and_their_order(pair, kwargs, message):
    stack = field.live_stack(pair)
    with pytest.raises(ValueError, match=message):
        stack.reintegrate_drizzled(**kwargs)
    stack.finish()
    with pytest.raises(RuntimeError, match=FINISHED):
        stack.reintegrate_drizzled(**kwargs)


def test_drizzle_argument_conversion(pair):
    stack = field.live_stack(pair)
    with pytest.raises(OverflowError):
        stack.reintegrate_drizzled(scale=-1)
    with pytest.raises(OverflowError):
        stack.reintegrate_drizzled(scale=2**32)
    with pytest.raises(TypeError, match="^argument 'scale': "):
        stack.reintegrate_drizzled(scale=2.0)
    with pytest.raises(TypeError, match="^argument 'drop_shrink': "):
        stack.reintegrate_drizzled(drop_shrink="0.5")
    with pytest.raises(TypeError, match="^argument 'sigma_high': "):
        stack.reintegrate_drizzled(sigma_high=None)
    with pytest.raises(TypeError, match="^argument 'scratch_directory': "):
        stack.reintegrate_drizzled(scratch_directory=1.0)
    with pytest.raises(TypeError):
        stack.reintegrate_drizzled(2)
    # A conversion failure comes before the finished check.
    stack.finish()
    with pytest.raises(TypeError, match="^argument 'scale': "):
        stack.reintegrate_drizzled(scale="2")


def test_drizzled_signature_and_docstring():
    method = quorb.LiveStacker.reintegrate_drizzled
    assert method.__text_signature__ == ("($self, *, scale=1, drop_shrink=None, sigma_low=3.0, "
                                         "sigma_high=3.0, scratch_directory=None)")
    assert method.__doc__.splitlines() == [
        ":meth:`reintegrate`, also drizzling every admitted frame onto a grid",
        "``scale`` (1 to 4) times finer than the reference.",
        "A pixel the integration rejected is left",
        "out; Bayer frames drop each photosite into its own colour.",
        "``drop_shrink`` is each drop's side in source pixels, by default 0.9",
        "for monochrome and 1.0 for Bayer frames. Returns the reintegrated",
        "stack and the drizzled one."]


# --- drizzled reintegration of live stacks -------------------------------------------------------

TAN = {"CTYPE1": "RA---TAN", "CTYPE2": "DEC--TAN", "CRPIX1": 80.5, "CRPIX2": 60.5,
       "CRVAL1": 83.8, "CRVAL2": -5.4, "CD1_1": -2.0e-4, "CD1_2": 1.0e-6, "CD2_1": -1.0e-6,
       "CD2_2": 2.0e-4, "A_ORDER": 2, "B_ORDER": 2, "A_2_0": 1.0e-6, "B_0_2": -2.0e-6,
       "A_1_1": 5.0e-7}


@pytest.fixture(scope="module")
def night(tmp_path_factory):
    d = tmp_path_factory.mktemp("drizzle-night")
    sip = {**TAN, "CTYPE1": "RA---TAN-SIP", "CTYPE2": "DEC--TAN-SIP"}
    paths, truth = field.lights(d, 8, first_header=sip)
    return paths, truth, sip


def test_drizzled_reintegration_returns_the_stack_and_the_drizzle(tmp_path, night):
    paths, _, sip = night
    stack = field.live_stack(paths)
    plain = stack.reintegrate()
    snap, drizzled = stack.reintegrate_drizzled()
    np.testing.assert_array_equal(snap.image, plain.image)
    np.testing.assert_array_equal(snap.coverage, plain.coverage)
    h, w = field.SHAPE
    assert (drizzled.width, drizzled.height, drizzled.channels, drizzled.scale) == (w, h, 1, 1)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    snap2, drizzled = stack.reintegrate_drizzled(scale=2, drop_shrink=0.8,
                                                 scratch_directory=scratch)
    assert list(scratch.iterdir()) == []
    np.testing.assert_array_equal(snap2.image, plain.image)
    assert (drizzled.width, drizzled.height, drizzled.channels, drizzled.scale) == (
        2 * w, 2 * h, 1, 2)
    assert (drizzled.accepted_frames, drizzled.rejected_frames) == (8, 0)
    assert repr(drizzled) == f"DrizzleResult(shape={2 * w}x{2 * h}x1, scale=2, accepted_frames=8)"
    image, weight = drizzled.image, drizzled.weight
    assert image.shape == weight.shape == (2 * h, 2 * w) and image.dtype == np.float32
    assert np.array_equal(np.isnan(image), weight == 0)
    assert np.isfinite(image[10:-10, 10:-10]).all()
    # The drizzle keeps the sky level of the reference (the frames are normalized to it).
    assert abs(float(np.nanmedian(image)) - float(np.nanmedian(plain.image))) < 1.0
    image[:] = 0
    assert not np.array_equal(drizzled.image, image)
    # The output's WCS maps drizzled pixel (p + 0.5)·2 − 0.5 to the reference's sky of p.
    out = tmp_path / "drizzled.fits"
    assert drizzled.write_fits(out) is None
    with fits.open(out) as hdul:
        np.testing.assert_array_equal(hdul[0].data, drizzled.image)
        header = hdul[0].header
    assert (header["STACKCNT"], header["STACKREJ"], header["DRIZSCL"]) == (8, 0, 2)
    ref = wcs_mod.WCS(fits.Header(sip))
    got = wcs_mod.WCS(header)
    p = np.random.default_rng(1).uniform(0, [w - 1, h - 1], (100, 2))
    want, have = ref.all_pix2world(p, 0), got.all_pix2world((p + 0.5) * 2 - 0.5, 0)
    assert np.max(np.abs(have - want)) < 1e-9
    assert header["A_2_0"] == pytest.approx(sip["A_2_0"] / 2, rel=1e-15)
    # Stack inputs are protected; XISF by extension.
    before = pathlib.Path(paths[3]).read_bytes()
    with pytest.raises(ValueError, match="^output path must not refer to a stack input or "
                                         "calibration master$"):
        drizzled.write_fits(paths[3])
    assert pathlib.Path(paths[3]).read_bytes() == before
    drizzled.write_fits(tmp_path / "drizzled.xisf")
    np.testing.assert_array_equal(xisf.XISF(str(tmp_path / "drizzled.xisf")).read_image(0)[..., 0],
                                  drizzled.image)
    # The result outlives the stack.
    stack.finish()
    drizzled.write_fits(tmp_path / "later.fits")
    assert fits.getheader(tmp_path / "later.fits")["DRIZSCL"] == 2


def test_a_positive_subnormal_drop_passes_the_checks(night):
    paths, _, _ = night
    stack = field.live_stack(paths)
    _, drizzled = stack.reintegrate_drizzled(drop_shrink=1e-40)
    assert drizzled.scale == 1


def colour_truth(x, y):
    """A smooth colour field with detail near the photosite pitch, channels last."""
    r = 0.5 + 0.35 * np.sin(0.9 * x + 0.3) * np.cos(0.7 * y)
    g = 0.5 + 0.35 * np.cos(0.8 * x - 0.6 * y + 1.0)
    b = 0.5 + 0.35 * np.sin(0.5 * x + 1.1 * y + 2.0)
    return np.stack([r, g, b], axis=-1)


def psnr(estimate, truth, peak):
    return 10.0 * math.log10(peak**2 / float(np.mean((estimate - truth) ** 2)))


def test_bayer_drizzle_recovers_colour_better_than_demosaic_then_stack(tmp_path, capsys):
    rng = np.random.default_rng(11)
    h, w = 96, 128
    ref_xy = field.stars(seed=3, count=50, shape=(h, w))
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float64)
    paths = []
    for k in range(16):
        th = 0.0 if k == 0 else np.deg2rad(rng.uniform(-0.3, 0.3))
        tx, ty = (0.0, 0.0) if k == 0 else rng.uniform(-3, 3, 2)
        c, s = np.cos(th), np.sin(th)
        # Frame pixel (x, y) sees the reference position (c x − s y + tx, s x + c y + ty).
        rx, ry = c * xx - s * yy + tx, s * xx + c * yy + ty
        stars = field.render(field.to_frame(ref_xy, th, tx, ty), shape=(h, w), background=0.0)
        frame = 1000.0 * colour_truth(rx, ry) + stars[..., None]
        frame += rng.normal(0, 2.0, frame.shape)
        mosaic = np.empty((h, w), np.float32)
        mosaic[0::2, 0::2] = frame[0::2, 0::2, 0]
        mosaic[0::2, 1::2] = frame[0::2, 1::2, 1]
        mosaic[1::2, 0::2] = frame[1::2, 0::2, 1]
        mosaic[1::2, 1::2] = frame[1::2, 1::2, 2]
        paths.append(field.write(tmp_path / f"bayer{k:02d}.fits", mosaic,
                                 {"BAYERPAT": "RGGB", "ROWORDER": "TOP-DOWN"}))
    stack = field.live_stack(paths)
    snap, drizzled = stack.reintegrate_drizzled()
    assert snap.channels == drizzled.channels == 3
    truth = 1000.0 * colour_truth(xx, yy) + field.render(ref_xy, shape=(h, w),
                                                        background=0.0)[..., None]
    # The colour field away from the stars, which both routes blur alike.
    near_star = np.zeros((h, w), bool)
    for x, y in ref_xy:
        near_star[max(0, int(y) - 5):int(y) + 6, max(0, int(x) - 5):int(x) + 6] = True
    inner = np.zeros((h, w), bool)
    inner[6:-6, 6:-6] = True
    keep = inner & ~near_star
    p_drizzle = psnr(drizzled.image[keep], truth[keep], 1000.0)
    p_stack = psnr(snap.image[keep], truth[keep], 1000.0)
    with capsys.disabled():
        print(f"\nPSNR Bayer drizzle {p_drizzle:.2f} dB, demosaic then stack {p_stack:.2f} dB")
    assert p_drizzle > p_stack + 1.0
