"""Image-processing functions against OpenCV and scipy, plus their argument rules."""
import numpy as np
import pytest

import quorb
from _tools import random_f32, random_u8

cv2 = pytest.importorskip("cv2")
cv2.ipp.setUseIPP(False)

SHAPE_MSG = r"^image arrays must have shape \(height, width\)$"
CONTIG_MSG = r"^image arrays must be C-contiguous$"

BLUR_BORDERS = {"replicate": cv2.BORDER_REPLICATE, "reflect": cv2.BORDER_REFLECT,
                "reflect101": cv2.BORDER_REFLECT101}
MORPH_BORDERS = {"ignore": None, **BLUR_BORDERS}
SHAPES = {"rect": cv2.MORPH_RECT, "ellipse": cv2.MORPH_ELLIPSE, "cross": cv2.MORPH_CROSS}

# 1 x N, N x 1, widths off the 4/16/32 grid, and images below and above 16384 samples.
SIZES = [(1, 1), (1, 37), (37, 1), (3, 3), (5, 33), (17, 31), (64, 65), (130, 131)]


def rand_u8(h, w, seed=0):
    return random_u8((h, w), seed + 7 * h + w)


def rand_f32(h, w, seed=0):
    return random_f32((h, w), seed + 7 * h + w, scale=255)


def smooth_u8(h, w, seed=0):
    return cv2.GaussianBlur(rand_u8(h, w, seed), (5, 5), 1.5)


# --- module surface ------------------------------------------------------------------------------

SIGNATURES = [
    ("gaussian_blur", '(image, sigma, *, ksize=0, border="reflect101")'),
    ("median_blur3", "(image)"),
    ("canny", "(image, low, high)"),
    ("otsu_threshold", "(image)"),
    ("otsu_binary", "(image)"),
    ("erode", '(image, *, shape="ellipse", ksize=3, border="ignore")'),
    ("dilate", '(image, *, shape="ellipse", ksize=3, border="ignore")'),
    ("find_contours", "(image)"),
    ("contour_area", "(contour)"),
    ("dt_filter", "(guide, src, sigma_spatial, sigma_color, *, num_iters=3)"),
    ("remove_structures", '(image, *, layers=4, method="filtered")'),
]


def test_functions_registered_in_order_with_signatures():
    names = [n for n, _ in SIGNATURES]
    listed = [n for n in quorb.__all__ if n in names]
    assert listed == names
    for name, sig in SIGNATURES:
        assert getattr(quorb, name).__text_signature__ == sig


# --- Gaussian blur -------------------------------------------------------------------------------

@pytest.mark.parametrize("h, w", SIZES)
@pytest.mark.parametrize("border", BLUR_BORDERS)
def test_gaussian_blur_u8_bit_exact(h, w, border):
    img = rand_u8(h, w)
    for sigma, ksize in [(1.0, 0), (1.25, 0), (0.6, 3), (2.0, 5), (3.2, 9), (0.8, 0)]:
        got = quorb.gaussian_blur(img, sigma, ksize=ksize, border=border)
        want = cv2.GaussianBlur(img, (ksize, ksize), sigma, borderType=BLUR_BORDERS[border])
        assert got.dtype == np.uint8 and got.shape == img.shape
        np.testing.assert_array_equal(got, want, err_msg=f"sigma={sigma} ksize={ksize}")


@pytest.mark.parametrize("h, w", SIZES)
@pytest.mark.parametrize("border", BLUR_BORDERS)
def test_gaussian_blur_f32_within_last_bits(h, w, border):
    img = rand_f32(h, w)
    for sigma, ksize in [(1.0, 0), (1.25, 0), (0.8, 3), (1.6, 5), (2.0, 7), (3.2, 9)]:
        got = quorb.gaussian_blur(img, sigma, ksize=ksize, border=border)
        want = cv2.GaussianBlur(img, (ksize, ksize), sigma, borderType=BLUR_BORDERS[border])
        assert got.dtype == np.float32 and got.flags.c_contiguous and got.flags.writeable
        np.testing.assert_allclose(got, want, rtol=4e-7, atol=1e-5)


def test_gaussian_blur_special_cases():
    img = rand_u8(6, 7)
    f = rand_f32(6, 7)
    np.testing.assert_array_equal(quorb.gaussian_blur(img, 2.0, ksize=1), img)
    np.testing.assert_array_equal(quorb.gaussian_blur(f, 2.0, ksize=1), f)
    const = np.full((5, 9), 77, np.uint8)
    for k in (0, 3, 9, 21):
        np.testing.assert_array_equal(quorb.gaussian_blur(const, 1.7, ksize=k), const)
    # A kernel wider than the image reflects back and forth.
    tiny = rand_u8(3, 3)
    for border, code in BLUR_BORDERS.items():
        np.testing.assert_array_equal(quorb.gaussian_blur(tiny, 2.0, ksize=9, border=border),
                                      cv2.GaussianBlur(tiny, (9, 9), 2.0, borderType=code))
    assert quorb.gaussian_blur(np.zeros((0, 4), np.uint8), 1.0).shape == (0, 4)
    np.testing.assert_array_equal(quorb.gaussian_blur(img, 1.0, border="Reflect101"),
                                  quorb.gaussian_blur(img, 1.0))


@pytest.mark.parametrize("kwargs, image, exc, msg", [
    (dict(sigma=1.0, border="reflect_101"), np.zeros((4, 4), np.uint8), ValueError,
     "^border must be replicate, reflect, or reflect101$"),
    (dict(sigma=1.0, ksize=4), None, ValueError, r"^ksize must be odd \(or 0 for auto\)$"),
    # Checked in order: the border, then the kernel size, then sigma.
    (dict(sigma=0.0, border="reflect_101", ksize=4), None, ValueError, "^border must be"),
    (dict(sigma=0.0, ksize=4), None, ValueError, r"^ksize must be odd \(or 0 for auto\)$"),
    (dict(sigma=1.0), np.zeros((4, 4), np.float64), ValueError,
     r"^image must be a uint8 or float32 array of shape \(height, width\)$"),
    (dict(sigma=1.0), [[1, 2], [3, 4]], ValueError, r"^image must be a uint8 or float32 array"),
    (dict(sigma=1.0), np.zeros((4, 5, 3), np.uint8), ValueError, SHAPE_MSG),
    (dict(sigma=1.0), np.asfortranarray(np.zeros((3, 4), np.float32)), ValueError, CONTIG_MSG),
    (dict(sigma=0.0), np.zeros((4, 4), np.uint8), ValueError, "^sigma must be greater than 0$"),
    (dict(sigma=float("nan")), np.zeros((4, 4), np.float32), ValueError, "^sigma must be"),
    (dict(sigma=-1.0, ksize=3), np.zeros((4, 4), np.float32), ValueError, "^sigma must be"),
    (dict(sigma=1e30), np.zeros((4, 4), np.uint8), ValueError, "^kernel size must be at most"),
    (dict(sigma=1.0, ksize=2**64 - 1), np.zeros((4, 4), np.float32), ValueError,
     "^kernel size must be at most"),
    (dict(sigma="x"), np.zeros((4, 4), np.uint8), TypeError, "^argument 'sigma'"),
    (dict(sigma=1.0, ksize=-1), np.zeros((4, 4), np.uint8), OverflowError, None),
])
def test_gaussian_blur_refusals(kwargs, image, exc, msg):
    with pytest.raises(exc, match=msg):
        quorb.gaussian_blur(image, **kwargs)


# --- median blur ---------------------------------------------------------------------------------

@pytest.mark.parametrize("h, w", SIZES)
def test_median_blur3_bit_exact(h, w):
    img = rand_u8(h, w)
    np.testing.assert_array_equal(quorb.median_blur3(img), cv2.medianBlur(img, 3))
    np.testing.assert_array_equal(quorb.median_blur3(image=img), cv2.medianBlur(img, 3))


# --- Canny ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("h, w", SIZES)
def test_canny_bit_exact(h, w):
    img = smooth_u8(h, w)
    for low, high in [(20, 60), (50, 150), (0, 30), (100, 100), (-5, 40)]:
        np.testing.assert_array_equal(quorb.canny(img, low, high),
                                      cv2.Canny(img, low, high, L2gradient=False),
                                      err_msg=f"{low} {high}")


# Patches whose Sobel gradient at (2, 2) lies just beyond a sector boundary in fixed point, so only
# the exact constants give OpenCV's sector: (239, -577), where 577 * 32768 exceeds 239 * 79109 by
# 85 (vertical), and (239, 99), where 99 * 32768 exceeds 239 * 13573 by 85 (diagonal).
@pytest.mark.parametrize("patch", [
    [[100, 152, 48, 42, 206], [191, 196, 242, 246, 30], [72, 62, 251, 239, 91],
     [100, 226, 31, 61, 126], [97, 6, 114, 43, 185]],
    [[164, 197, 218, 55, 151], [205, 66, 88, 215, 148], [130, 172, 130, 131, 192],
     [13, 37, 155, 209, 17], [174, 194, 201, 223, 49]],
])
def test_canny_sector_boundaries(patch):
    patch = np.array(patch, np.uint8)
    wide = np.zeros((5, 16), np.uint8)  # wide enough for the vector steps
    wide[:, :5] = patch
    for img in (patch, wide):
        np.testing.assert_array_equal(quorb.canny(img, 0, 0), cv2.Canny(img, 0, 0, L2gradient=False))


def test_canny_thresholds_used_as_given():
    img = np.zeros((4, 8), np.uint8)
    img[:, 4:] = 100  # magnitude 400 at the step
    col3 = np.zeros_like(img)
    col3[:, 3] = 255
    np.testing.assert_array_equal(quorb.canny(img, 300, 100), col3)
    np.testing.assert_array_equal(quorb.canny(img, 100, 300), col3)
    assert not quorb.canny(img, 500, 100).any()
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        quorb.canny(img, 2**31, 10)


# --- Otsu ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("h, w", SIZES)
def test_otsu_bit_exact(h, w):
    for img in (rand_u8(h, w), smooth_u8(h, w)):
        t, binary = cv2.threshold(img, 0, 255, cv2.THRESH_BINARY | cv2.THRESH_OTSU)
        got = quorb.otsu_threshold(img)
        assert isinstance(got, int) and got == int(t)
        np.testing.assert_array_equal(quorb.otsu_binary(img), binary)


def test_otsu_cases():
    halves = np.repeat(np.array([[100], [200]], np.uint8), 4, axis=1)
    assert quorb.otsu_threshold(halves) == 100
    assert quorb.otsu_threshold(np.full((3, 3), 90, np.uint8)) == 0
    assert quorb.otsu_threshold(np.zeros((0, 3), np.uint8)) == 0
    # One pixel in nine million is a class below the single-precision epsilon: no split counts.
    lone = np.full((3000, 3000), 100, np.uint8)
    lone[0, 0] = 50
    assert quorb.otsu_threshold(lone) == int(cv2.threshold(lone, 0, 255, cv2.THRESH_OTSU)[0]) == 0
    assert quorb.otsu_binary(np.zeros((0, 3), np.uint8)).shape == (0, 3)


# --- morphology ----------------------------------------------------------------------------------

@pytest.mark.parametrize("h, w", SIZES)
@pytest.mark.parametrize("shape", SHAPES)
def test_morphology_bit_exact(h, w, shape):
    gray = rand_u8(h, w)
    mask = ((rand_u8(h, w, 1) > 150) * 255).astype(np.uint8)
    for ksize in (1, 3, 5, 7, 9):
        element = cv2.getStructuringElement(SHAPES[shape], (ksize, ksize))
        for border, code in MORPH_BORDERS.items():
            extra = {} if code is None else {"borderType": code}
            for img in (gray, mask):
                np.testing.assert_array_equal(
                    quorb.erode(img, shape=shape, ksize=ksize, border=border),
                    cv2.erode(img, element, **extra), err_msg=f"erode {ksize} {border}")
                np.testing.assert_array_equal(
                    quorb.dilate(img, shape=shape, ksize=ksize, border=border),
                    cv2.dilate(img, element, **extra), err_msg=f"dilate {ksize} {border}")


def test_morphology_words_are_case_insensitive():
    img = rand_u8(9, 11)
    np.testing.assert_array_equal(quorb.erode(img, shape="RECT", border="REFLECT101"),
                                  quorb.erode(img, shape="rect", border="reflect101"))
    np.testing.assert_array_equal(quorb.dilate(img, shape="Ellipse"),
                                  quorb.dilate(img, shape="cross"))


@pytest.mark.parametrize("kwargs, exc, msg", [
    (dict(shape="rectangle"), ValueError, "^shape must be rect, ellipse, or cross$"),
    (dict(border="reflect-101"), ValueError,
     "^border must be ignore, replicate, reflect, or reflect101$"),
    (dict(border="constant"), ValueError, "^border must be ignore"),
    (dict(ksize=0), ValueError, "^ksize must be odd$"),
    (dict(ksize=4), ValueError, "^ksize must be odd$"),
    (dict(ksize=2**63 + 1), ValueError, "^ksize must be at most"),
    (dict(ksize=-3), OverflowError, None),
    # Checked in order: the shape, then the border, then the kernel size.
    (dict(shape="rectangle", border="constant", ksize=4), ValueError, "^shape must be"),
    (dict(border="constant", ksize=4), ValueError, "^border must be"),
])
@pytest.mark.parametrize("fn", [quorb.erode, quorb.dilate])
def test_morphology_refusals(fn, kwargs, exc, msg):
    with pytest.raises(exc, match=msg):
        fn(np.zeros((4, 4), np.uint8), **kwargs)


# --- shared image rules --------------------------------------------------------------------------

U8_FUNCTIONS = [
    lambda a: quorb.median_blur3(a),
    lambda a: quorb.canny(a, 1, 2),
    lambda a: quorb.otsu_threshold(a),
    lambda a: quorb.otsu_binary(a),
    lambda a: quorb.erode(a),
    lambda a: quorb.dilate(a),
    lambda a: quorb.find_contours(a),
    lambda a: quorb.gaussian_blur(a, 1.0),
]


@pytest.mark.parametrize("fn", U8_FUNCTIONS)
def test_gray_view_rules(fn):
    with pytest.raises(ValueError, match=SHAPE_MSG):
        fn(np.zeros((4, 5, 3), np.uint8))
    with pytest.raises(ValueError, match=SHAPE_MSG):  # the shape is checked before the layout
        fn(np.zeros((4, 5, 6), np.uint8)[:, :, ::2])
    with pytest.raises(ValueError, match=CONTIG_MSG):
        fn(np.asfortranarray(np.zeros((3, 4), np.uint8)))
    big = np.zeros((6, 8), np.uint8)
    fn(np.ascontiguousarray(np.asfortranarray(np.zeros((3, 4), np.uint8))))
    fn(big[2:3, :])
    with pytest.raises(ValueError, match=CONTIG_MSG):
        fn(big[:, 3:4])


@pytest.mark.parametrize("fn", U8_FUNCTIONS[:-1])
def test_uint8_functions_refuse_other_types(fn):
    with pytest.raises(TypeError, match="^argument 'image'"):
        fn(np.zeros((4, 4), np.float32))


# --- contours ------------------------------------------------------------------------------------

def contour_set(contours):
    return sorted(np.asarray(c, np.int32).reshape(-1, 2).tobytes() for c in contours)


@pytest.mark.parametrize("h, w", SIZES)
def test_find_contours_matches_opencv(h, w):
    for threshold in (100, 128, 160):
        img = (smooth_u8(h, w) > threshold).astype(np.uint8) * 255
        got = quorb.find_contours(img)
        want, _ = cv2.findContours(img, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
        assert contour_set(got) == contour_set(want)
        for c in got:
            assert c.dtype == np.int32 and c.ndim == 2 and c.shape[1] == 2
            assert quorb.contour_area(c) == cv2.contourArea(c)


def test_large_results_are_right_in_reused_buffers():
    # Above the large-buffer size the results and the contour planes live in huge-page mappings
    # that are kept when freed and handed out again uncleared; every sample must still be written.
    h, w = 1500, 3000
    img = rand_u8(h, w, seed=3)
    smooth = cv2.GaussianBlur(img, (31, 31), 6.0)
    mask = (smooth > 128).astype(np.uint8) * 255
    rect5 = cv2.getStructuringElement(cv2.MORPH_RECT, (5, 5))
    ellipse3 = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (3, 3))
    for _ in range(3):
        quorb.gaussian_blur(np.full((h, w), 255, np.uint8), 3.0)  # freed, dirty, reused below
        np.testing.assert_array_equal(quorb.gaussian_blur(img, 2.0),
                                      cv2.GaussianBlur(img, (13, 13), 2.0))
        np.testing.assert_array_equal(quorb.dilate(mask, shape="rect", ksize=5),
                                      cv2.dilate(mask, rect5))
        np.testing.assert_array_equal(quorb.erode(mask), cv2.erode(mask, ellipse3))
        got = quorb.find_contours(mask)
        want, _ = cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
        assert contour_set(got) == contour_set(want)
    f32 = rand_f32(h, w, seed=4)
    first = quorb.gaussian_blur(f32, 0.8, ksize=3)
    assert first.flags.owndata is False and first.base is not None
    del first
    again = quorb.gaussian_blur(f32, 0.8, ksize=3)
    np.testing.assert_allclose(again, cv2.GaussianBlur(f32, (3, 3), 0.8), rtol=4e-7, atol=1e-5)
    again[0, 0] = -1.0  # results are ordinary writable arrays
    assert again.flags.writeable and again[0, 0] == -1.0


def test_contour_examples():
    ring = np.zeros((6, 7), np.uint8)
    ring[[0, -1], :] = 1
    ring[:, [0, -1]] = 1
    ring[2:4, 2:5] = 1
    (outer,) = quorb.find_contours(ring)
    assert outer.tolist() == [[0, 0], [0, 5], [6, 5], [6, 0]]
    assert quorb.contour_area(outer) == 30.0
    ell = np.zeros((3, 3), np.uint8)
    ell[0:3, 0] = 1
    ell[2, 0:3] = 1
    (c,) = quorb.find_contours(ell)
    assert c.tolist() == [[0, 0], [0, 2], [2, 2], [1, 2], [0, 1]]
    assert quorb.contour_area(c) == 0.5
    two = np.array([[1, 0, 0, 0, 1]], np.uint8)
    assert [x.tolist() for x in quorb.find_contours(two)] == [[[0, 0]], [[4, 0]]]
    assert quorb.find_contours(np.zeros((0, 5), np.uint8)) == []


def test_contour_area_rules():
    square = np.array([[0, 0], [0, 3], [4, 3], [4, 0]], np.int32)
    assert quorb.contour_area(square) == 12.0
    assert quorb.contour_area(square[::-1].copy()) == 12.0
    assert quorb.contour_area(square[:2].copy()) == 0.0
    assert quorb.contour_area(np.zeros((0, 2), np.int32)) == 0.0
    with pytest.raises(TypeError, match="^argument 'contour'"):
        quorb.contour_area(square.astype(np.int64))
    # The shape is checked before the layout: a strided (4, 3) view reports its shape.
    strided = np.zeros((4, 6), np.int32)[:, ::2]
    for bad in (np.zeros((4, 3), np.int32), np.zeros(4, np.int32), strided):
        with pytest.raises(ValueError, match=r"^contour must be an int32 array of shape \(n, 2\)$"):
            quorb.contour_area(bad)
    with pytest.raises(ValueError, match="^contour arrays must be C-contiguous$"):
        quorb.contour_area(np.zeros((2, 5), np.int32).T)


# --- domain-transform filter ---------------------------------------------------------------------

@pytest.mark.parametrize("h, w", [(1, 1), (1, 37), (37, 1), (17, 31), (130, 131)])
def test_dt_filter_matches_opencv(h, w):
    rng = np.random.default_rng(h * w)
    guide = rng.random((h, w)).astype(np.float32)
    src = rng.random((h, w)).astype(np.float32)
    # None: num_iters left out, which means three iterations, as OpenCV's default.
    for sigma_s, sigma_c, iters in [(10.0, 0.2, 1), (3.0, 0.05, 3), (40.0, 1.0, 2),
                                    (6.0, 0.1, None)]:
        kwargs = {} if iters is None else dict(num_iters=iters)
        got = quorb.dt_filter(guide, src, sigma_s, sigma_c, **kwargs)
        want = cv2.ximgproc.dtFilter(guide, src, sigma_s, sigma_c, mode=cv2.ximgproc.DTF_NC,
                                     numIters=3 if iters is None else iters)
        assert got.dtype == np.float32 and got.shape == (h, w)
        # Domain coordinates are kept in double precision here; a window edge that falls on a
        # near-tie can then include one sample more or less than OpenCV's, so allow a handful.
        off = np.abs(got - want) > 1e-4
        assert off.mean() <= 1e-3, off.sum()


def test_dt_filter_constant_guide_is_a_box_average():
    # A constant guide spaces the domain coordinates by exactly 1; this sigma_spatial makes the
    # one-iteration radius exactly 2.0, so each window holds the samples up to 2 away, both
    # ends included and cut at the ends of the line: rows first, then columns.
    def box(a, axis):
        a = np.moveaxis(a, axis, 0)
        out = np.empty_like(a)
        for k in range(a.shape[0]):
            out[k] = a[max(0, k - 2):k + 3].mean(axis=0)
        return np.moveaxis(out, 0, axis)

    src = np.random.default_rng(3).random((9, 11)).astype(np.float32)
    got = quorb.dt_filter(np.ones_like(src), src, 1.1547005383792517, 1.0, num_iters=1)
    np.testing.assert_allclose(got, box(box(src.astype(np.float64), 1), 0), atol=1e-6)


@pytest.mark.parametrize("args, kwargs, exc, msg", [
    ((np.zeros((4, 5), np.float32), np.zeros((4, 5), np.float32), 1.0, 1.0), dict(num_iters=0),
     ValueError, "^num_iters must be at least 1$"),
    ((np.zeros((4, 5), np.float32), np.zeros((5, 4), np.float32), 1.0, 1.0), {}, ValueError,
     "^guide and src must have the same shape$"),
    ((np.zeros((4, 5)), np.zeros((4, 5), np.float32), 1.0, 1.0), {}, TypeError,
     "^argument 'guide'"),
    ((np.zeros((4, 5), np.float32), [[1.0]], 1.0, 1.0), {}, TypeError, "^argument 'src'"),
    ((np.zeros((4, 5), np.float32),) * 2 + (-1.0, 1.0), {}, ValueError,
     "^sigma_spatial must be non-negative$"),
    ((np.zeros((4, 5), np.float32),) * 2 + (float("nan"), 1.0), {}, ValueError,
     "^sigma_spatial must be non-negative$"),
    ((np.zeros((4, 5), np.float32),) * 2 + (1.0, 1.0), dict(num_iters=2**31), ValueError,
     "^num_iters must be at most 2147483647$"),
    ((np.zeros((4, 5, 3), np.float32),) * 2 + (1.0, 1.0), {}, ValueError, SHAPE_MSG),
    # The values are checked before the arrays' shapes.
    ((np.zeros((4, 5), np.float32), np.zeros((5, 4), np.float32), 1.0, 1.0), dict(num_iters=0),
     ValueError, "^num_iters must be at least 1$"),
    ((np.zeros((4, 5, 3), np.float32), np.zeros((5, 4), np.float32), -1.0, 1.0), {}, ValueError,
     "^sigma_spatial must be non-negative$"),
])
def test_dt_filter_refusals(args, kwargs, exc, msg):
    with pytest.raises(exc, match=msg):
        quorb.dt_filter(*args, **kwargs)


# --- structure remover ---------------------------------------------------------------------------

def test_remove_structures_basics():
    rng = np.random.default_rng(4)
    img = rng.random((40, 50)) * 1000
    np.testing.assert_array_equal(quorb.remove_structures(img, layers=0, method="atrous"), img)
    np.testing.assert_array_equal(quorb.remove_structures(img, layers=0),
                                  img.astype(np.float32).astype(np.float64))
    flat = np.full((33, 47), 100.0)
    np.testing.assert_array_equal(quorb.remove_structures(flat, method="ATROUS"), 0.0)
    np.testing.assert_allclose(quorb.remove_structures(flat, layers=5), 0.0, atol=1e-3)
    out = quorb.remove_structures(img)
    assert out.dtype == np.float64 and out.shape == img.shape and out.flags.writeable
    # A faint star on a gradient (normalised units): the gradient goes, the star stays.
    yy, xx = np.mgrid[0:64, 0:64]
    sky = 0.1 + 0.002 * xx + 0.001 * yy
    star = 0.05 * np.exp(-((xx - 30) ** 2 + (yy - 20) ** 2) / 2.0)
    for method in ("filtered", "atrous"):
        res = quorb.remove_structures(sky + star, method=method)
        assert res[20, 30] > 0.01
        assert np.abs(res[40:60, 40:60]).max() < 5e-4


def test_remove_structures_filtered_layers_follow_the_blur_and_dt_filter():
    rng = np.random.default_rng(8)
    img = (rng.random((30, 40)) * 100).astype(np.float32)
    want = img.copy()
    for ksize, sigma in [(3, 0.8), (5, 1.6), (9, 3.2)]:
        want = want - quorb.gaussian_blur(want, sigma, ksize=ksize, border="reflect")
    want = want - quorb.dt_filter(want, want, 80.0, 0.1, num_iters=1)
    np.testing.assert_array_equal(quorb.remove_structures(img.astype(np.float64)), want)


@pytest.mark.parametrize("image, kwargs, exc, msg", [
    (np.zeros((4, 4), np.float32), dict(method="bogus"), TypeError, "^argument 'image'"),
    ([[1.0]], {}, TypeError, "^argument 'image'"),
    (np.zeros((4, 4)), dict(method="a-trous"), ValueError, "^method must be filtered or atrous$"),
    (np.zeros((4, 4, 1)), {}, ValueError, SHAPE_MSG),
    (np.asfortranarray(np.zeros((3, 4))), {}, ValueError, CONTIG_MSG),
    (np.zeros((4, 4)), dict(layers=31), ValueError, "^layers must be at most 30$"),
    (np.zeros((4, 4)), dict(layers=-1), OverflowError, None),
])
def test_remove_structures_refusals(image, kwargs, exc, msg):
    with pytest.raises(exc, match=msg):
        quorb.remove_structures(image, **kwargs)


@pytest.mark.parametrize("shape, density, seed", [((1, 40), 0.5, 1), ((40, 1), 0.5, 2), ((37, 53), 0.3, 3),
                                                   ((64, 64), 0.55, 4), ((5, 5), 1.0, 5), ((9, 9), 0.0, 6)])
def test_connected_components_match_scipy_label(shape, density, seed):
    import scipy.ndimage as ndi
    import _quorb_selftest as selftest

    rng = np.random.default_rng(seed)
    mask = (rng.random(shape) < density).astype(np.uint8) * rng.integers(1, 256, shape, dtype=np.uint8)
    labels, n = ndi.label(mask != 0, structure=np.ones((3, 3), int))
    comps = selftest.connected_components(mask)
    assert len(comps) == n
    w = shape[1]
    for k, (pixels, (x0, x1, y0, y1), (cx, cy), elong) in enumerate(comps, start=1):
        ys, xs = np.nonzero(labels == k)
        assert sorted(pixels) == sorted((ys * w + xs).tolist())
        assert pixels[0] == min(pixels)  # the seed comes first
        assert (x0, x1, y0, y1) == (xs.min(), xs.max(), ys.min(), ys.max())
        assert cx == pytest.approx(xs.mean(), rel=1e-5, abs=1e-5)
        assert cy == pytest.approx(ys.mean(), rel=1e-5, abs=1e-5)
        assert elong >= 1.0
