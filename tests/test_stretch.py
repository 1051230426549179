"""Python stretch: its signature, argument checks, every model and colour strategy, against
astropy.visualization, NumPy float32 renderings of the analysis and siril-cli where installed."""
import inspect
import os
import shutil
import subprocess

import numpy as np
import pytest
from astropy.io import fits
from astropy.visualization import AsinhStretch, LinearStretch, ManualInterval

import quorb
from _tools import random_f32, run_python, write_fits

F32_EPS = np.float32(2.0**-23)

SIGNATURE = (
    "(image, *, model='percentile-asinh', color_strategy='linked', max_analysis_samples=200000, "
    "black=0.0, white=1.0, strength=10.0, black_percentile=0.01, white_percentile=0.995, "
    "shadows=0.0, midtone=0.5, highlights=1.0, stretch_factor=1.0, local_intensity=0.0, "
    "symmetry_point=0.0, protect_shadows=0.0, protect_highlights=1.0, target_median=0.2, "
    "shadows_clip=Ellipsis)")


def ramp(n=4096, lo=-0.2, hi=1.3):
    return np.linspace(lo, hi, n, dtype=np.float32).reshape(64, -1)


# --- NumPy float32 renderings of the engine's formulas ---------------------------------------

def analysed(image, max_samples):
    """The analysed pixels of an image: (pixels, channels), strided as the engine does."""
    channels = 1 if image.ndim == 2 else image.shape[2]
    pixels = image.reshape(-1, channels)
    budget = max(max_samples // channels, 1)
    stride = -(-len(pixels) // budget)
    return pixels[::stride][:budget]


def sorted_finite(values):
    values = np.asarray(values, dtype=np.float32).ravel()
    return np.sort(values[np.isfinite(values)])


def percentile_points(s, lo, hi):
    n = len(s)
    black = s[min(int(np.floor(lo * n)), n - 1)]
    white = max(s[min(int(np.floor(hi * n)), n - 1)], np.float32(black + F32_EPS))
    return np.float32(black), np.float32(white)


def asinh_curve(x, black, white, strength):
    x = x.astype(np.float32)
    s = np.float32(strength)
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        t = np.fmax((x - np.float32(black)) / (np.float32(white) - np.float32(black)),
                    np.float32(0))
        y = np.arcsinh(t * s) / np.arcsinh(s)
    y = np.where(np.isfinite(x), y, 0)
    return np.clip(np.nan_to_num(y, nan=0.0), 0, 1).astype(np.float32)


def mtf_curve(x, shadows, highlights, midtone):
    x = x.astype(np.float32)
    with np.errstate(invalid="ignore", over="ignore"):
        g = (x - np.float32(shadows)).astype(np.float64) + (1.0 - np.float64(np.float32(highlights)))
        m = midtone
        with np.errstate(divide="ignore"):
            y = (m - 1) * g / ((2 * m - 1) * g - m)
    y = np.where(g <= 0, 0.0, np.where(g >= 1, 1.0, y))
    y = np.where(np.isfinite(x), y, 0.0)
    return np.clip(y, 0, 1).astype(np.float32)


def auto_mtf_params(s, target, clip):
    n = len(s)
    median = s[n // 2]
    mad = np.sort(np.abs(s - median))[n // 2]
    sigma = np.float32(mad) * np.float32(1.4826)
    if sigma <= F32_EPS:
        return None
    clip = np.float32(clip)
    if median > 0.5:
        shadows, highlights = np.float32(0), np.float32(median - clip * sigma)
        x = np.float32((median - highlights) + np.float32(1))
    else:
        shadows, highlights = max(np.float32(0), np.float32(median + clip * sigma)), np.float32(1)
        x = np.float32(median - shadows)
    if x <= 0:
        midtone = 0.0
    elif x >= 1:
        midtone = 1.0
    else:
        x = float(x)
        midtone = (target - 1) * x / ((2 * target - 1) * x - target)
    return shadows, highlights, midtone


# --- signature and arguments ------------------------------------------------------------------

def test_signature_and_docstring():
    assert str(inspect.signature(quorb.stretch)) == SIGNATURE
    text = SIGNATURE.replace("'", '"').replace("Ellipsis", "...")
    assert quorb.stretch.__text_signature__ == text
    assert quorb.stretch.__doc__ == (
        "Stretch a linear image with the selected model and color strategy.\n\n"
        "The input array is read in place while the GIL is released; do not mutate\n"
        "it from another thread until the call returns.")


def test_defaults_are_percentile_asinh_linked_with_200000_samples():
    img = random_f32((500, 600), seed=1)
    got = quorb.stretch(img)
    explicit = quorb.stretch(img, model="percentile-asinh", color_strategy="linked",
                             max_analysis_samples=200000, black_percentile=0.01,
                             white_percentile=0.995, strength=10.0)
    np.testing.assert_array_equal(got, explicit)
    black, white = percentile_points(sorted_finite(analysed(img, 200000)), 0.01, 0.995)
    np.testing.assert_allclose(got, asinh_curve(img, black, white, 10.0), rtol=0, atol=1e-6)
    assert got.dtype == np.float32 and got.shape == img.shape


@pytest.mark.parametrize("model, defaults", [
    ("linear", dict(black=0.0, white=1.0)),
    ("asinh", dict(black=0.0, white=1.0, strength=10.0)),
    ("mtf", dict(shadows=0.0, midtone=0.5, highlights=1.0)),
    ("ghs", dict(stretch_factor=1.0, local_intensity=0.0, symmetry_point=0.0,
                 protect_shadows=0.0, protect_highlights=1.0, black=0.0, white=1.0)),
    ("auto-mtf", dict(target_median=0.2, shadows_clip=-2.8)),
])
def test_each_model_has_its_keyword_defaults(model, defaults):
    # A faint sky with a few bright pixels: every default moves some output value.
    img = random_f32((60, 50), seed=11, scale=0.02) + np.float32(0.1)
    img[::7, ::5] += np.float32(0.8)
    np.testing.assert_array_equal(quorb.stretch(img, model=model),
                                  quorb.stretch(img, model=model, **defaults))


ENGINE = quorb.EngineError


@pytest.mark.parametrize("kwargs, image, exc, message", [
    (dict(model=" ghs"), (8, 8), ValueError,
     "model must be identity, linear, asinh, percentile-asinh, mtf, ghs, or auto-mtf"),
    (dict(model="auto_mtf"), (8, 8), ValueError,
     "model must be identity, linear, asinh, percentile-asinh, mtf, ghs, or auto-mtf"),
    (dict(color_strategy="luminance"), (8, 8), ValueError,
     "color_strategy must be linked, unlinked, or luminance-preserving"),
    (dict(), (8, 8, 4), ValueError,
     "image arrays must have shape (height, width) or (height, width, 3)"),
    (dict(), (8, 8, 1), ValueError,
     "image arrays must have shape (height, width) or (height, width, 3)"),
    (dict(color_strategy="luminance-preserving"), (8, 8), ENGINE,
     "luminance-preserving stretch requires exactly three channels"),
    (dict(model="linear", black=1.0, white=1.0), (8, 8), ENGINE,
     "stretch black and white points must be finite and increasing"),
    (dict(max_analysis_samples=0), (8, 8), ENGINE,
     "maximum analysis samples must accommodate one complete pixel"),
    (dict(max_analysis_samples=2), (8, 8, 3), ENGINE,
     "maximum analysis samples must accommodate one complete pixel"),
    (dict(model="asinh", black=0.0, white=1e39), (8, 8), ENGINE,
     "stretch black and white points must remain finite and increasing at f32 precision"),
    (dict(model="mtf", midtone=1.0), (8, 8), ENGINE,
     "MTF shadows, midtone, and highlights must form a finite valid curve"),
    (dict(model="ghs", stretch_factor=20.000001), (8, 8), ENGINE,
     "GHS parameters must satisfy S in [0, 20], b in [-5, 15], and 0 <= LP <= SP <= HP <= 1"),
    (dict(model="auto-mtf", target_median=1), (8, 8), ENGINE,
     "target median must be finite and between zero and one"),
    (dict(model="auto-mtf", shadows_clip=-1e39), (8, 8), ENGINE,
     "shadows clip must be finite and non-positive"),
    (dict(black_percentile=0.5, white_percentile=0.5), (8, 8), ENGINE,
     "stretch percentiles must be finite, within zero and one, and increasing"),
    (dict(strength=1e-46), (8, 8), ENGINE, "asinh strength must be finite and greater than zero"),
    (dict(), (0, 5), ENGINE,
     "image samples must have non-zero dimensions and complete interleaved pixels"),
    (dict(max_analysis_samples=-1), (8, 8), OverflowError, "can't convert negative int to unsigned"),
    (dict(black="x", model="identity"), (8, 8), TypeError,
     "argument 'black': must be real number, not str"),
    # Conversion comes first, then the model, the colour strategy and the image view.
    (dict(model="bad", shadows_clip=None), (8, 8), TypeError, "argument 'shadows_clip'"),
    (dict(model="bad", color_strategy="bad"), (8, 8, 4), ValueError, "model must be"),
    (dict(color_strategy="bad"), (8, 8, 4), ValueError, "color_strategy must be"),
])
def test_failures(kwargs, image, exc, message):
    with pytest.raises(exc) as info:
        quorb.stretch(np.full(image, 0.5, np.float32), **kwargs)
    assert str(info.value).startswith(message)
    assert type(info.value) is exc


def test_array_checks():
    img = random_f32((6, 9), seed=2)
    with pytest.raises(ValueError, match=r"^image arrays must be C-contiguous$"):
        quorb.stretch(img.T)
    with pytest.raises(TypeError, match=r"^argument 'image': expected a numpy.ndarray of float32"):
        quorb.stretch(img.astype(np.float64))
    with pytest.raises(TypeError, match=r"^stretch\(\) takes 1 positional argument but 2 were given$"):
        quorb.stretch(img, "linear")


def test_words_ignore_ascii_case_and_unused_keywords_are_not_checked():
    img = random_f32((40, 30, 3), seed=3)
    np.testing.assert_array_equal(quorb.stretch(img, model="AUTO-MTF", color_strategy="UnLinked"),
                                  quorb.stretch(img, model="auto-mtf", color_strategy="unlinked"))
    # Invalid values of another model's keywords are ignored.
    np.testing.assert_array_equal(quorb.stretch(img, model="identity", black=1.0, white=1.0),
                                  np.clip(img, 0, 1))
    # Integers convert through the float protocol.
    np.testing.assert_array_equal(quorb.stretch(img, model="linear", black=0, white=2),
                                  quorb.stretch(img, model="linear", black=0.0, white=2.0))


def test_explicit_models_accept_empty_images_and_keep_the_input():
    out = quorb.stretch(np.zeros((0, 4, 3), np.float32), model="mtf")
    assert out.shape == (0, 4, 3) and out.dtype == np.float32
    img = np.array([[np.nan, np.inf, -np.inf, 0.5]], np.float32)
    before = img.copy()
    for model in ["identity", "linear", "asinh", "mtf", "ghs"]:
        out = quorb.stretch(img, model=model)
        assert out[0, :3].tolist() == [0.0, 0.0, 0.0], model
        assert out is not img
    np.testing.assert_array_equal(img, before)


# --- oracles ----------------------------------------------------------------------------------

@pytest.mark.parametrize("black, white, strength", [(0.0, 1.0, 10.0), (0.05, 0.8, 3.0),
                                                    (-0.1, 1.2, 50.0), (0.2, 0.3, 0.5)])
def test_asinh_matches_astropy(black, white, strength):
    for img in (ramp(), random_f32((64, 80), seed=4, scale=1.5) - np.float32(0.2)):
        got = quorb.stretch(img, model="asinh", black=black, white=white, strength=strength)
        interval = ManualInterval(black, white)
        want = AsinhStretch(a=1.0 / strength)(interval(img, clip=True), clip=True)
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-6)


@pytest.mark.parametrize("black, white", [(0.0, 1.0), (0.1, 0.5), (-1.0, 3.0)])
def test_linear_matches_astropy(black, white):
    for img in (ramp(), random_f32((64, 80), seed=5, scale=4.0) - np.float32(1.0)):
        got = quorb.stretch(img, model="linear", black=black, white=white)
        want = LinearStretch()(ManualInterval(black, white)(img, clip=True), clip=True)
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-7)


@pytest.mark.parametrize("m", [0.02, 0.2, 0.5, 0.8, 0.97])
def test_mtf_curve_properties(m):
    x = np.array([[0.0, m, 1.0]], np.float32)
    got = quorb.stretch(x, model="mtf", midtone=m)
    np.testing.assert_allclose(got[0], [0.0, 0.5, 1.0], rtol=0, atol=1e-5)
    # MTF(MTF(t, x), x) = t: the midtone computed for x places x at t.
    for t in (0.1, 0.25, 0.6):
        xm = float(np.float32(m))
        placed = (t - 1) * xm / ((2 * t - 1) * xm - t)
        y = quorb.stretch(x, model="mtf", midtone=placed)
        assert abs(float(y[0, 1]) - t) < 1e-5


def test_ghs_ends_and_monotone_through_python():
    x = np.linspace(0, 1, 4001, dtype=np.float32).reshape(1, -1)
    for b in (-5.0, -1.0, 0.0, 1.0, 3.0, 15.0):
        y = quorb.stretch(x, model="ghs", stretch_factor=6.0, local_intensity=b,
                          symmetry_point=0.3, protect_shadows=0.1, protect_highlights=0.8)[0]
        assert y[0] == 0.0 and y[-1] == 1.0
        assert np.all(np.diff(y) >= 0), b


@pytest.mark.parametrize("shape, max_samples, lo, hi", [
    ((300, 400), 5000, 0.01, 0.995),
    ((301, 397), 7, 0.0, 1.0),
    ((120, 90), 200000, 0.25, 0.75),
])
def test_percentile_resolution_matches_numpy(shape, max_samples, lo, hi):
    img = random_f32(shape, seed=6) ** 3
    img[::17, ::13] = np.nan
    got = quorb.stretch(img, max_analysis_samples=max_samples, black_percentile=lo,
                        white_percentile=hi, strength=20.0)
    black, white = percentile_points(sorted_finite(analysed(img, max_samples)), lo, hi)
    np.testing.assert_allclose(got, asinh_curve(img, black, white, 20.0), rtol=0, atol=1e-6)


def test_percentile_unlinked_and_constant_image():
    img = random_f32((200, 150, 3), seed=7) * np.array([1.0, 2.0, 4.0], np.float32)
    got = quorb.stretch(img, color_strategy="unlinked", max_analysis_samples=3000)
    pixels = analysed(img, 3000)
    for c in range(3):
        black, white = percentile_points(sorted_finite(pixels[:, c]), 0.01, 0.995)
        np.testing.assert_allclose(got[..., c], asinh_curve(img[..., c], black, white, 10.0),
                                   rtol=0, atol=1e-6)
    flat = np.full((10, 10), 0.25, np.float32)
    np.testing.assert_array_equal(quorb.stretch(flat), np.zeros_like(flat))
    lifted = flat.copy()
    lifted[0, 0] = np.float32(0.25) + F32_EPS
    assert quorb.stretch(lifted, black_percentile=0.0, white_percentile=0.5)[0, 0] == 1.0


@pytest.mark.parametrize("scale, offset, target, clip", [
    (0.05, 0.02, 0.2, -2.8), (0.1, 0.6, 0.25, 0.0), (0.02, 0.0, 0.3, -1.5), (0.3, 0.1, 0.0, 0.0)])
def test_auto_mtf_resolution_matches_numpy(scale, offset, target, clip):
    img = random_f32((250, 260), seed=8, scale=scale) + np.float32(offset)
    got = quorb.stretch(img, model="auto-mtf", target_median=target, shadows_clip=clip,
                        max_analysis_samples=4000)
    params = auto_mtf_params(sorted_finite(analysed(img, 4000)), target, clip)
    want = np.clip(img, 0, 1) if params is None else mtf_curve(img, *params)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-6)


def test_auto_mtf_flat_image_is_not_stretched():
    flat = np.full((20, 20), 0.3, np.float32)
    np.testing.assert_array_equal(quorb.stretch(flat, model="auto-mtf"), flat)


def test_luminance_preserving_keeps_ratios():
    img = random_f32((80, 70, 3), seed=9, scale=0.3)
    img[0, 0] = [0, 0, 0]
    img[0, 1] = [1, np.nan, 1]
    img[0, 2] = [0.9, 0.1, 0.1]
    got = quorb.stretch(img, model="mtf", midtone=0.1, color_strategy="luminance-preserving")
    r, g, b = (img[..., c].astype(np.float64) for c in range(3))
    lum = ((0.2126 * r + 0.7152 * g) + 0.0722 * b).astype(np.float32)
    h = mtf_curve(lum, 0.0, 1.0, 0.1)
    with np.errstate(invalid="ignore", divide="ignore"):
        k = (h / lum).astype(np.float32)
        peak = np.maximum(img.max(axis=2), 0)
        k = np.where(k * peak > 1, np.float32(1) / peak, k).astype(np.float32)
    want = np.clip(img * k[..., None], 0, 1)
    ok = np.isfinite(img).all(axis=2) & (lum > np.float32(1e-8))
    np.testing.assert_allclose(got[ok], want[ok], rtol=0, atol=1e-6)
    assert got[0, 0].tolist() == [float(h[0, 0])] * 3
    assert got[0, 1].tolist() == [0.0, 0.0, 0.0]
    assert got[0, 2, 0] == 1.0
    # Ratios survive.
    np.testing.assert_allclose(got[1:, :, 0] * img[1:, :, 1], got[1:, :, 1] * img[1:, :, 0],
                               rtol=1e-5, atol=1e-7)


def test_chunked_application_equals_pixel_by_pixel():
    img = random_f32((130, 300, 3), seed=10, scale=1.2)  # 39000 pixels: three chunks
    for strategy in ("linked", "unlinked", "luminance-preserving"):
        whole = quorb.stretch(img, model="asinh", strength=30.0, color_strategy=strategy)
        for y, x in [(0, 0), (54, 183), (54, 184), (109, 67), (129, 299)]:
            one = quorb.stretch(np.ascontiguousarray(img[y:y + 1, x:x + 1]), model="asinh",
                                strength=30.0, color_strategy=strategy)
            np.testing.assert_array_equal(whole[y, x], one[0, 0])


def test_result_does_not_depend_on_the_thread_count():
    code = """
        import hashlib, sys
        import numpy as np
        import quorb
        img = (np.random.default_rng(11).random((200, 300, 3)) * 1.3).astype(np.float32)
        for strategy in ("linked", "unlinked", "luminance-preserving"):
            out = quorb.stretch(img, model="auto-mtf", color_strategy=strategy)
            print(hashlib.sha256(out.tobytes()).hexdigest())
    """
    runs = []
    for threads in ("1", "3"):
        env = dict(os.environ, QUORB_NUM_THREADS=threads)
        done = run_python(code, env=env)
        assert done.returncode == 0, done.stderr
        runs.append(done.stdout.split())
    assert runs[0] == runs[1] and len(runs[0]) == 3


@pytest.mark.skipif(shutil.which("siril-cli") is None, reason="siril-cli is not installed")
def test_mtf_matches_siril(tmp_path):
    img = np.linspace(0, 1, 64 * 32, dtype=np.float32).reshape(32, 64)
    write_fits(tmp_path / "ramp.fit", img)
    for midtone in (0.05, 0.2, 0.5, 0.8):
        (tmp_path / "mtf.ssf").write_text(
            f"requires 1.0.0\nset32bits\nload ramp.fit\nmtf 0 {midtone} 1\nsave out\n")
        command = ["siril-cli", "-d", str(tmp_path), "-s", str(tmp_path / "mtf.ssf")]
        env = {"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"}
        done = subprocess.run(command, capture_output=True, timeout=120, env=env)
        if done.returncode != 0 and b"cannot open display" in done.stderr:
            # Debian 13's siril-cli starts GTK even for a script: give it a virtual screen.
            done = subprocess.run(["xvfb-run", "-a", *command], capture_output=True, timeout=120,
                                  env=env)
        assert done.returncode == 0, done.stderr
        want = fits.getdata(tmp_path / "out.fit").astype(np.float32)
        got = quorb.stretch(img, model="mtf", shadows=0.0, midtone=midtone, highlights=1.0)
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-5)
