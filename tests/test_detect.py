"""detect and Star: the detector against an independent NumPy/SciPy derivation, and the call surface."""
import math
import sys

import numpy as np
import pytest
from scipy import ndimage

import quorb


def star_field(rng, shape, n_stars, background=100.0, noise=3.0):
    h, w = shape
    img = rng.normal(background, noise, shape).astype(np.float32)
    yy, xx = np.mgrid[0:h, 0:w]
    for _ in range(n_stars):
        cx, cy = rng.uniform(5, w - 5), rng.uniform(5, h - 5)
        amp, s = rng.uniform(20, 600), rng.uniform(1.0, 2.0)
        img += (amp * np.exp(-((xx - cx) ** 2 + (yy - cy) ** 2) / (2 * s * s))).astype(np.float32)
    return img


def reference_detect(img, sigma=4.0, tile=64, min_area=3, max_area=20000, max_elong=2.5, border=0,
                     max_stars=500):
    """Per-tile median and 1.4826·MAD, strict threshold, 8-connected labels, measured in float64."""
    h, w = img.shape
    eight_bit = img.dtype == np.uint8
    excess = np.zeros(img.shape, np.uint8 if eight_bit else np.float32)
    sig = np.float32(sigma)
    for y0 in range(0, h, tile):
        for x0 in range(0, w, tile):
            t = img[y0:y0 + tile, x0:x0 + tile]
            flat = np.sort(t.ravel())
            if eight_bit:
                b = flat[flat.size // 2]
                dev = np.sort(np.abs(flat.astype(np.int32) - int(b)))
                noise = max(np.float32(dev[flat.size // 2]) * np.float32(1.4826), np.float32(2.55e-4))
                d = np.where(t > b, t - b, 0).astype(np.uint8)
                excess[y0:y0 + tile, x0:x0 + tile] = np.where(d.astype(np.float32) > sig * noise, d, 0)
            else:
                b = np.float32(np.median(t))
                noise = np.float32(np.median(np.abs(t - b))) * np.float32(1.4826)
                noise = max(noise, np.float32(1e-6))
                d = t - b
                excess[y0:y0 + tile, x0:x0 + tile] = np.where(d > sig * noise, d, np.float32(0))
    labels, n = ndimage.label(excess > 0, structure=np.ones((3, 3)))
    weights = excess.astype(np.float32) / np.float32(255) if eight_bit else excess
    stars = []
    for i, sl in enumerate(ndimage.find_objects(labels)):
        ys, xs = np.nonzero(labels[sl] == i + 1)
        ys, xs = ys + sl[0].start, xs + sl[1].start
        wts = weights[ys, xs].astype(np.float64)
        area, s = len(xs), wts.sum()
        if area < min_area or area > max_area or not s > 0:
            continue
        cx, cy = (wts * xs).sum() / s, (wts * ys).sum() / s
        if cx >= w - border or cx < border or cy < border or cy >= h - border:
            continue
        mxx = (wts * xs * xs).sum() / s - cx * cx
        myy = (wts * ys * ys).sum() / s - cy * cy
        mxy = (wts * xs * ys).sum() / s - cx * cy
        t, r = mxx + myy, math.sqrt(4 * mxy * mxy + (mxx - myy) ** 2)
        elong = math.sqrt(max((t + r) / 2, 0) / max((t - r) / 2, 1e-12))
        if elong > max_elong:
            continue
        stars.append((cx, cy, s, float(weights[ys, xs].max()), area))
    stars.sort(key=lambda st: -st[2])  # stable: label order is the raster order of first pixels
    return stars[:max_stars]


def assert_same(ours, ref):
    assert len(ours) == len(ref)
    for s, (x, y, flux, peak, area) in zip(ours, ref):
        assert s.area == area
        assert s.flux == pytest.approx(flux, rel=1e-9)
        assert s.x == pytest.approx(x, abs=1e-9)
        assert s.y == pytest.approx(y, abs=1e-9)
        assert s.peak == np.float32(peak)


@pytest.mark.parametrize("seed, shape, tile", [(1, (300, 400), 64), (2, (257, 190), 50), (3, (128, 128), 32)])
def test_float_field_matches_reference(seed, shape, tile):
    rng = np.random.default_rng(seed)
    img = star_field(rng, shape, 80)
    ours = quorb.detect(img, tile_size=tile)
    ref = reference_detect(img, tile=tile)
    assert len(ref) > 20
    assert_same(ours, ref)


def test_float_field_options_match_reference():
    img = star_field(np.random.default_rng(9), (200, 300), 120)
    ours = quorb.detect(img, sigma=3.0, min_area=5, max_area=60, ignore_border=10, max_stars=25,
                        max_elongation=1.8, tile_size=40)
    assert_same(ours, reference_detect(img, sigma=3.0, min_area=5, max_area=60, border=10, max_stars=25,
                                       max_elong=1.8, tile=40))


def test_uint8_field_matches_reference():
    img = np.clip(star_field(np.random.default_rng(4), (220, 260), 70, background=40, noise=4) * 0.5,
                  0, 255).astype(np.uint8)
    ours = quorb.detect(img, tile_size=48)
    ref = reference_detect(img, tile=48)
    assert len(ref) > 10
    assert_same(ours, ref)


@pytest.mark.parametrize("image", [
    np.zeros((0, 10), np.float32), np.zeros((10, 0), np.float32), np.zeros((0, 10), np.uint8)])
def test_empty_images_give_no_stars(image):
    assert quorb.detect(image) == []


@pytest.mark.parametrize("image", [
    np.zeros((10, 10), np.float64), np.zeros((10, 10, 1), np.float32), np.zeros((10,), np.float32),
    np.zeros((10, 10), np.int16), np.zeros((10, 10), ">f4"), [[0.0, 1.0]], None])
def test_unsupported_images(image):
    with pytest.raises(ValueError, match=r"^image must be a 2D numpy array of float32 or uint8$"):
        quorb.detect(image)


def test_non_contiguous_images():
    for image in (np.zeros((10, 10), np.float32, order="F"), np.zeros((10, 20), np.uint8)[:, ::2]):
        with pytest.raises(ValueError, match=r"^image array is not contiguous$"):
            quorb.detect(image)


def test_tile_size_zero_is_refused():
    with pytest.raises(ValueError, match="tile_size"):
        quorb.detect(np.zeros((10, 10), np.float32), tile_size=0)


@pytest.mark.parametrize("dtype", [np.uint8, np.float32])
def test_images_of_2_to_the_32_pixels_are_refused(dtype):
    try:
        image = np.zeros((65536, 65536), dtype)  # lazily zeroed: never touched
    except MemoryError:
        pytest.skip("cannot reserve the address space")
    with pytest.raises(ValueError, match="too large"):
        quorb.detect(image)


@pytest.mark.parametrize("sigma", [float("nan"), float("inf"), float("-inf"), 1e300])
def test_thresholds_that_are_not_finite_are_refused(sigma):
    # 1e300 becomes infinite once rounded to the detector's 32-bit threshold.
    img = star_field(np.random.default_rng(6), (100, 100), 10)
    with pytest.raises(ValueError, match=r"^sigma must be finite$"):
        quorb.detect(img, sigma=sigma)
    with pytest.raises(ValueError, match=r"^sigma must be finite$"):
        quorb.detect(img.astype(np.uint8), sigma=sigma)


def test_defaults_decide_on_a_constructed_field():
    # Each default decides something here: 505 small stars and four brighter components (a
    # 32 x 32 square of raised background, lit only with tiles of 64 pixels; a blob of 3000
    # pixels, below max_area; an L of three pixels, the smallest area accepted; a star whose
    # centroid lies half a pixel from the right edge), of which the 500 brightest come back.
    img = np.zeros((300, 300), np.float32)
    img[0:32, 0:32] = 10.0
    img[100:160, 40:90] = 1.0
    img[200, 10] = img[200, 11] = img[201, 10] = 100.0
    img[150:152, 298:300] = 100.0
    spots = [(x, y) for y in range(36, 296, 5) for x in range(100, 295, 5)][:505]
    for k, (x, y) in enumerate(spots):
        img[y:y + 2, x:x + 2] = 1.0 + 0.001 * k
    stars = quorb.detect(img)
    assert len(stars) == 500
    assert {1024, 3000, 3} <= {s.area for s in stars}
    assert max(s.x for s in stars) == 298.5
    assert_same(stars, reference_detect(img))


def test_option_conversion_and_defaults():
    img = star_field(np.random.default_rng(6), (100, 100), 10)
    assert quorb.detect(img, max_stars=0) == []
    quorb.detect(img, sigma=-1)  # not refused
    with pytest.raises(TypeError, match=r"^argument 'sigma': "):
        quorb.detect(img, sigma="4")
    with pytest.raises(OverflowError, match="^can't convert negative int to unsigned$"):
        quorb.detect(img, max_stars=-1)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        quorb.detect(img, tile_size=2**32)
    with pytest.raises(TypeError, match=r"^detect\(\) takes 1 positional argument but 2 were given$"):
        quorb.detect(img, 4.0)  # options are keyword-only
    assert quorb.detect.__text_signature__ == (
        "(image, *, sigma=4.0, max_stars=500, tile_size=64, min_area=3, max_area=20000, "
        "max_elongation=2.5, ignore_border=0)")
    assert quorb.detect.__doc__ == ("Detect stars in a 2D image array (rows are `y`). Accepts `float32`\n"
                                    "(linear luma in any scale) or `uint8` arrays; returns brightest-first.")
    stars = quorb.detect(img)
    assert all(isinstance(s, quorb.Star) for s in stars)
    assert [s.flux for s in stars] == sorted((s.flux for s in stars), reverse=True)


def test_star_construction():
    s = quorb.Star(1, 2, 3)
    assert (s.x, s.y, s.flux, s.peak, s.area) == (1.0, 2.0, 3.0, 3.0, 1)
    s = quorb.Star(x=1, y=2, flux=3, peak=None, area=7)
    assert (s.peak, s.area) == (3.0, 7)
    assert quorb.Star(0, 0, 0.1).peak == 0.10000000149011612
    assert quorb.Star(0, 0, 0.1).flux == 0.1
    assert quorb.Star(0, 0, 1, 0.1).peak == 0.10000000149011612
    with pytest.raises(TypeError, match=r"^argument 'area': "):
        quorb.Star(0, 0, 1, area=None)
    with pytest.raises(OverflowError, match="^can't convert negative int to unsigned$"):
        quorb.Star(0, 0, 1, area=-1)
    with pytest.raises(TypeError, match=r"^argument 'flux': "):
        quorb.Star(0, 0, "bright")
    with pytest.raises(AttributeError, match=r"^attribute 'x' of 'quorb\.Star' objects is not writable$"):
        s.x = 5.0


def test_star_surface():
    assert repr(quorb.Star(12.3456, 8, 1500)) == "Star(x=12.35, y=8.00, flux=1500.0)"
    assert repr(quorb.Star(0, 0, float("nan"))).endswith("flux=NaN)")
    assert repr(quorb.Star(float("inf"), float("-inf"), 1)) == "Star(x=inf, y=-inf, flux=1.0)"
    assert quorb.Star.__module__ == "quorb"
    if sys.version_info >= (3, 10):  # CPython 3.9 drops the signature of a heap type's docstring
        assert quorb.Star.__text_signature__ == "(x, y, flux, peak=None, area=1)"
    assert quorb.Star.__doc__.endswith("A detected or externally supplied star in 0-indexed pixel coordinates.")
    a, b = quorb.Star(1, 2, 3), quorb.Star(1, 2, 3)
    assert a != b and a == a
