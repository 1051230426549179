"""deconvolve and its separable convolver, checked against SciPy, OpenCV, scikit-image and SEP.

The convolver and the point-spread kernel are reached through the test-only tool; the restoration
through the module function."""
import functools
import os
import sys
from unittest import mock

import numpy as np
import pytest

import _tools
import quorb

TOOL = _tools.tool_path("quorb_deconvolution")
needs_tool = _tools.requires(TOOL)
run_tool = functools.partial(_tools.run_tool, TOOL)

PSF_MESSAGE = "PSF FWHM must be finite and in [0.25, 100] pixels"


def kernel_taps(fwhm, tmp_path):
    out = tmp_path / "taps.f32"
    run_tool("kernel", fwhm, out)
    return np.fromfile(out, dtype="<f4")


def convolve(taps, plane, tmp_path):
    """The tool's SeparableConvolver: rows, then columns, mirrored borders."""
    h, w = plane.shape
    taps.astype("<f4").tofile(tmp_path / "taps.f32")
    plane.astype("<f4").tofile(tmp_path / "in.f32")
    run_tool("convolve", tmp_path / "taps.f32", tmp_path / "in.f32", w, h, tmp_path / "out.f32")
    return np.fromfile(tmp_path / "out.f32", dtype="<f4").reshape(h, w)


def relative(a, b):
    return np.max(np.abs(a.astype(np.float64) - b) / np.abs(b))


def f32_tolerance(taps):
    """1e-6 relative, but a sum of 257 products rounded one by one in f32 may stray a few times
    further from the exact sum: such kernels get 4e-6."""
    return 1e-6 if len(taps) < 100 else 4e-6


# --- convolver and kernel ----------------------------------------------------------------------

@needs_tool
@pytest.mark.parametrize("n, k, position, want", [
    (1, 3, 0, [0, 0, 0]),
    (3, 5, 0, [2, 1, 0, 1, 2]),
    (3, 5, 2, [0, 1, 2, 1, 0]),
    (2, 9, 0, [0, 1, 0, 1, 0, 1, 0, 1, 0]),  # wider than the axis: mirrored periodically
    (5, 3, 4, [3, 4, 3]),
])
def test_reflected_indices(n, k, position, want):
    table = run_tool("indices", n, k)["indices"]
    assert len(table) == n * k
    assert table[position * k:(position + 1) * k] == want


@needs_tool
@pytest.mark.parametrize("fwhm, k", [(0.25, 3), (1.0, 5), (2.0, 7), (3.0, 9), (100.0, 257)])
def test_kernel_taps_against_numpy(fwhm, k, tmp_path):
    taps = kernel_taps(fwhm, tmp_path)
    sigma = np.float32(fwhm) * np.float32(0.4246609)
    r = (k - 1) // 2
    assert r == max(1, int(np.ceil(np.float32(3) * sigma)))
    q = np.arange(-r, r + 1, dtype=np.float32) / sigma
    want = np.exp(np.float32(-0.5) * (q * q))
    want = want / np.add.reduce(want, dtype=np.float32)
    assert taps.shape == (k,)
    np.testing.assert_allclose(taps, want, rtol=2e-6, atol=0)
    np.testing.assert_array_equal(taps, taps[::-1])


# Kernels narrower and wider than the axes (fwhm 10: 27 taps, fwhm 100: 257 taps).
CONVOLVER_CASES = [((40, 50), 2.0), ((64, 80), 10.0), ((5, 7), 10.0), ((3, 300), 100.0),
                   ((2, 2), 100.0), ((1, 30), 2.0), ((30, 1), 3.0)]


@needs_tool
@pytest.mark.parametrize("shape, fwhm", CONVOLVER_CASES)
def test_convolver_against_scipy_mirror_along_each_axis(shape, fwhm, tmp_path):
    from scipy import ndimage

    taps = kernel_taps(fwhm, tmp_path)
    plane = _tools.random_f32(shape, 1) + np.float32(0.5)
    k = taps.astype(np.float64)
    want = ndimage.convolve1d(plane.astype(np.float64), k, axis=1, mode="mirror")
    want = ndimage.convolve1d(want, k, axis=0, mode="mirror")
    assert relative(convolve(taps, plane, tmp_path), want) <= f32_tolerance(taps)


@needs_tool
@pytest.mark.parametrize("axis", [0, 1])
@pytest.mark.parametrize("shape, fwhm", [((40, 50), 2.0), ((9, 12), 10.0), ((4, 260), 100.0)])
def test_convolver_against_scipy_mirror_one_axis_at_a_time(shape, fwhm, axis, tmp_path):
    from scipy import ndimage

    # A plane constant along the other axis: that pass only multiplies by the sum of the taps.
    taps = kernel_taps(fwhm, tmp_path)
    line = _tools.random_f32((shape[axis],), 3) + np.float32(0.5)
    plane = np.ascontiguousarray(np.broadcast_to(
        line[:, None] if axis == 0 else line[None, :], shape))
    want = ndimage.convolve1d(plane.astype(np.float64), taps.astype(np.float64), axis=axis,
                              mode="mirror")
    assert relative(convolve(taps, plane, tmp_path), want) <= f32_tolerance(taps)


@needs_tool
@pytest.mark.parametrize("shape, fwhm", CONVOLVER_CASES)
def test_convolver_against_opencv_reflect101(shape, fwhm, tmp_path):
    cv2 = pytest.importorskip("cv2")
    taps = kernel_taps(fwhm, tmp_path)
    plane = _tools.random_f32(shape, 2) + np.float32(0.5)
    want = cv2.sepFilter2D(plane, -1, taps, taps, borderType=cv2.BORDER_REFLECT_101)
    # OpenCV sums in f32 as well, in its own order.
    got = convolve(taps, plane, tmp_path)
    assert relative(got, want.astype(np.float64)) <= 2 * f32_tolerance(taps)


# --- restoration against independent peers -----------------------------------------------------

def smooth_scene(h, w, scale):
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    s = 1.0 + 0.5 * np.sin(x / scale) * np.cos(y / (1.3 * scale)) + 0.3 * np.cos((x + y) / (0.7 * scale))
    return s.astype(np.float32)


def skimage_from_observation(observed, psf, iterations, margin):
    """scikit-image's Richardson-Lucy started from the observation, with mirrored borders.

    scikit-image starts from a flat 0.5 image and pads with zeros, where the engine starts from
    the observation and mirrors its borders. The observation is padded by mirroring (far enough
    that the zeros beyond never reach the original area) and handed over as the start."""
    from skimage import restoration

    padded = np.pad(observed.astype(np.float64), margin, mode="reflect")
    real_full = np.full

    def start(shape, fill_value, dtype=None, **kw):
        if tuple(shape) == padded.shape and fill_value == 0.5:
            return padded.copy()
        return real_full(shape, fill_value, dtype=dtype, **kw)

    with mock.patch.object(np, "full", start):
        out = restoration.richardson_lucy(padded, psf, num_iter=iterations, clip=False)
    return out[margin:-margin, margin:-margin]


@needs_tool
@pytest.mark.parametrize("fwhm, scale, iterations", [(2.0, 4, 1), (2.0, 10, 4), (5.0, 4, 3),
                                                      (10.0, 10, 4)])
def test_richardson_lucy_against_skimage(fwhm, scale, iterations, tmp_path):
    pytest.importorskip("skimage")
    taps = kernel_taps(fwhm, tmp_path).astype(np.float64)
    k = len(taps)
    psf = np.outer(taps, taps)
    observed = smooth_scene(90, 110, scale)
    ours = quorb.deconvolve(observed, psf_fwhm=fwhm, iterations=iterations, amount=1.0,
                            noise_fraction=0.0, max_correction=100.0)
    peer = skimage_from_observation(observed, psf, iterations, 2 * iterations * (k // 2) + k)
    # The engine's last step restores the total flux; scikit-image has none.
    peer *= observed.sum(dtype=np.float64) / peer.sum()
    inner = (slice(k, -k), slice(k, -k))
    assert relative(ours[inner], peer[inner]) <= 1e-5
    # The restoration did change the image well beyond that tolerance.
    assert relative(ours[inner], observed[inner].astype(np.float64)) > 1e-3


@pytest.mark.parametrize("amount", [0.1, 0.35, 1.0])
def test_flux_is_kept_without_the_mask(amount):
    rng = np.random.default_rng(3)
    img = (rng.random((70, 90, 3)) * 0.2 + smooth_scene(70, 90, 5)[..., None] - 0.6).astype(np.float32)
    out = quorb.deconvolve(img, psf_fwhm=3.0, iterations=8, amount=amount)
    for c in range(3):
        total_in = img[..., c].sum(dtype=np.float64)
        total_out = out[..., c].sum(dtype=np.float64)
        assert abs(total_out - total_in) <= 1e-6 * abs(total_in)
    gray = img[..., 1].copy()
    assert abs(quorb.deconvolve(gray, psf_fwhm=2.0, amount=amount).sum(dtype=np.float64)
               - gray.sum(dtype=np.float64)) <= 1e-6 * abs(gray.sum(dtype=np.float64))


def star_field(seed=5, background=0.05, noise=0.0005, fwhm=3.0):
    cv2 = pytest.importorskip("cv2")
    rng = np.random.default_rng(seed)
    h, w = 200, 240
    y, x = np.mgrid[0:h, 0:w]
    img = np.full((h, w), background)
    for _ in range(40):
        cx, cy = rng.uniform(10, w - 10), rng.uniform(10, h - 10)
        img += rng.uniform(0.2, 1.0) * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / 2.0)
    blurred = cv2.GaussianBlur(img, (0, 0), fwhm / 2.3548, borderType=cv2.BORDER_REFLECT_101)
    return (blurred + rng.normal(0, noise, blurred.shape)).astype(np.float32)


def median_fwhm(image):
    sep = pytest.importorskip("sep")
    data = np.ascontiguousarray(image, dtype=np.float64)
    bkg = sep.Background(data)
    objects = sep.extract(data - bkg.back(), 10, err=bkg.globalrms)
    assert len(objects) >= 30
    return np.median(2.3548 * np.sqrt((objects["a"] ** 2 + objects["b"] ** 2) / 2))


def test_star_field_gets_sharper_without_ringing():
    blurred = star_field()
    before = median_fwhm(blurred)
    gentle = quorb.deconvolve(blurred, psf_fwhm=3.0)
    strong = quorb.deconvolve(blurred, psf_fwhm=3.0, iterations=10, amount=1.0)
    assert median_fwhm(gentle) < 0.97 * before
    assert median_fwhm(strong) < 0.85 * before
    # No dark rings with the default safeguards: on the noiseless field nothing drops below the
    # background by more than 1% of the brightest star's height (plain Richardson-Lucy steps
    # dig rims of a few percent: 3.7% for 10 full-strength iterations here).
    clean = star_field(noise=0.0)
    height = clean.max() - 0.05
    assert 0.05 - quorb.deconvolve(clean, psf_fwhm=3.0).min() <= 0.01 * height


def test_results_do_not_depend_on_the_thread_count():
    code = """
        import hashlib, sys
        import numpy as np
        import quorb
        rng = np.random.default_rng(4)
        img = (rng.random((301, 257, 3)) + 0.1).astype(np.float32)
        holed = img.copy()
        holed[:, :9] = np.nan
        h = hashlib.sha256()
        for fwhm in (0.25, 2.0, 10.0):
            h.update(quorb.deconvolve(img, psf_fwhm=fwhm, iterations=3, amount=0.8).tobytes())
            h.update(quorb.deconvolve(holed, psf_fwhm=fwhm, masked=True).tobytes())
            h.update(quorb.deconvolve(img[..., 0].copy(), psf_fwhm=fwhm).tobytes())
        print(h.hexdigest())
    """
    digests = set()
    for threads in ("1", "2", "8"):
        env = dict(os.environ, QUORB_NUM_THREADS=threads)
        out = _tools.run_python(code, env=env, timeout=120)
        assert out.returncode == 0, out.stderr
        digests.add(out.stdout.strip())
    assert len(digests) == 1


def test_concurrent_calls_from_python_threads():
    from concurrent.futures import ThreadPoolExecutor

    img = _tools.random_f32((120, 130, 3), 11) + np.float32(0.1)
    want = quorb.deconvolve(img, psf_fwhm=3.0, iterations=6)
    with ThreadPoolExecutor(6) as pool:
        results = list(pool.map(lambda _: quorb.deconvolve(img, psf_fwhm=3.0, iterations=6),
                                range(12)))
    for got in results:
        np.testing.assert_array_equal(got, want)


# --- the Python function -----------------------------------------------------------------------

def test_signature_and_docstring():
    assert quorb.deconvolve.__text_signature__ == (
        "(image, *, psf_fwhm, iterations=4, amount=0.35, noise_fraction=0.001, "
        "max_correction=2.0, masked=False)")
    assert quorb.deconvolve.__doc__ == (
        "Apply conservative damped Richardson-Lucy restoration to a linear image.\n\n"
        "With `masked=True`, non-finite samples (such as `NaN` registration\n"
        "borders) are treated as a fixed missing-data mask and stay non-finite in\n"
        "the output; otherwise any non-finite sample raises `EngineError`.\n\n"
        "The input array is read in place while the GIL is released; do not mutate\n"
        "it from another thread until the call returns.")


def test_defaults_and_result_shape():
    img = _tools.random_f32((31, 40, 3), 7) + np.float32(0.1)
    keep = img.copy()
    out = quorb.deconvolve(img, psf_fwhm=2.0)
    assert out.dtype == np.float32 and out.shape == img.shape
    np.testing.assert_array_equal(img, keep)  # the input is only read
    explicit = quorb.deconvolve(image=img, psf_fwhm=2.0, iterations=4, amount=0.35,
                                noise_fraction=0.001, max_correction=2.0, masked=False)
    np.testing.assert_array_equal(out, explicit)
    assert not np.array_equal(out, img)
    gray = quorb.deconvolve(img[..., 2].copy(), psf_fwhm=np.float64(2))
    assert gray.shape == (31, 40) and gray.dtype == np.float32
    # Float keywords are rounded to f32 before the engine checks their ranges.
    quorb.deconvolve(img, psf_fwhm=0.25 - 1e-10)
    quorb.deconvolve(img, psf_fwhm=100.000001, max_correction=100.000001)


def test_amount_zero_returns_a_copy():
    img = _tools.random_f32((20, 30), 8)
    out = quorb.deconvolve(img, psf_fwhm=2.0, amount=0.0)
    np.testing.assert_array_equal(out, img)
    assert not np.shares_memory(out, img)


def test_masked_keeps_non_finite_samples():
    img = _tools.random_f32((40, 50, 3), 9) + np.float32(0.2)
    img[:, :4] = np.nan
    img[10, 20, 1] = np.inf
    with pytest.raises(quorb.EngineError, match="^all input samples must be finite$"):
        quorb.deconvolve(img, psf_fwhm=2.0)
    out = quorb.deconvolve(img, psf_fwhm=2.0, masked=True)
    bad = ~np.isfinite(img)
    np.testing.assert_array_equal(out[bad], img[bad])
    assert np.isfinite(out[~bad]).all()
    assert np.abs(out[~bad] - img[~bad]).max() > 1e-3
    everything = np.full((6, 7), np.nan, dtype=np.float32)
    with pytest.raises(quorb.EngineError, match="^at least one input sample must be finite$"):
        quorb.deconvolve(everything, psf_fwhm=2.0, masked=True)


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(), TypeError, "deconvolve() missing 1 required keyword-only argument: 'psf_fwhm'"),
    (dict(psf_fwhm=0.1), quorb.EngineError, PSF_MESSAGE),
    (dict(psf_fwhm=0.2499), quorb.EngineError, PSF_MESSAGE),
    (dict(psf_fwhm=float("nan")), quorb.EngineError, PSF_MESSAGE),
    (dict(psf_fwhm=1e300), quorb.EngineError, PSF_MESSAGE),
    (dict(psf_fwhm=2.0, iterations=0), quorb.EngineError, "iterations must be in 1..=50"),
    (dict(psf_fwhm=2.0, iterations=51), quorb.EngineError, "iterations must be in 1..=50"),
    (dict(psf_fwhm=2.0, iterations=-1), OverflowError, "can't convert negative int to unsigned"),
    (dict(psf_fwhm=2.0, iterations=2.0), TypeError,
     "argument 'iterations': 'float' object cannot be interpreted as an integer"),
    (dict(psf_fwhm=2.0, amount=1.5), quorb.EngineError, "amount must be finite and in [0, 1]"),
    (dict(psf_fwhm=2.0, noise_fraction=0.3), quorb.EngineError,
     "noise fraction must be finite and in [0, 0.25]"),
    (dict(psf_fwhm=2.0, max_correction=0.5), quorb.EngineError,
     "maximum correction must be finite and in [1, 100]"),
    (dict(psf_fwhm="2"), TypeError, "argument 'psf_fwhm': must be real number, not str"),
    (dict(psf_fwhm=2.0, masked=1), TypeError,
     "argument 'masked': 'int' object cannot be converted to 'bool'"),
    (dict(psf_fwhm=2.0, extra=1), TypeError,
     "deconvolve() got an unexpected keyword argument 'extra'"),
])
def test_argument_and_engine_errors(kwargs, exc, message):
    img = _tools.random_f32((8, 9), 10)
    before = sys.getrefcount(img)
    with pytest.raises(exc) as info:
        quorb.deconvolve(img, **kwargs)
    assert str(info.value) == message
    assert type(info.value) is exc
    assert sys.getrefcount(img) == before  # the hold on the array is let go on failures too


@pytest.mark.parametrize("image, exc, message", [
    (np.zeros((4, 5, 2), np.float32), ValueError,
     "image arrays must have shape (height, width) or (height, width, 3)"),
    (np.zeros((4,), np.float32), ValueError,
     "image arrays must have shape (height, width) or (height, width, 3)"),
    (np.zeros((6, 5), np.float32)[::2], ValueError, "image arrays must be C-contiguous"),
    (np.zeros((4, 5), np.float64), TypeError,
     "argument 'image': expected a numpy.ndarray of float32, got an array of float64; "
     "convert it with arr.astype(np.float32)"),
    (np.zeros((0, 5), np.float32), quorb.EngineError,
     "dimensions must be non-zero and channel count must be 1 or 3"),
])
def test_image_errors_come_before_engine_checks(image, exc, message):
    # Wrong shapes and layouts fail before the engine sees its (here out-of-range) psf_fwhm.
    with pytest.raises(exc) as info:
        quorb.deconvolve(image, psf_fwhm=2.0 if exc is quorb.EngineError else 0.1)
    assert str(info.value) == message
