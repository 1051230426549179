"""Python background extraction: fit_background and BackgroundModel against NumPy, SciPy and
photutils, the sample grid, argument checks and the engine errors."""
import re

import numpy as np
import pytest
from scipy.interpolate import RBFInterpolator

import quorb

TERMS = [(i, t - i) for t in range(5) for i in range(t, -1, -1)]  # (power of u, power of v)


def coords(width, height):
    u = np.zeros(width) if width <= 1 else 2.0 * np.arange(width) / (width - 1) - 1.0
    v = np.zeros(height) if height <= 1 else 2.0 * np.arange(height) / (height - 1) - 1.0
    return np.meshgrid(u, v)


def truth_surface(width, height, channel=0):
    u, v = coords(width, height)
    return 200.0 + 15.0 * channel + 12.0 * u - 7.0 * v + 4.0 * u * v + 6.0 * u * u - 3.0 * v * v


def add_stars(image, rng, count, sigma=1.6, peak=400.0):
    h, w = image.shape[:2]
    yy, xx = np.mgrid[0:h, 0:w]
    stars = np.zeros((h, w))
    mask = np.zeros((h, w), bool)
    for x0, y0, a in zip(rng.uniform(0, w, count), rng.uniform(0, h, count),
                         rng.uniform(0.2, 1.0, count) * peak):
        r2 = (xx - x0) ** 2 + (yy - y0) ** 2
        stars += a * np.exp(-0.5 * r2 / sigma ** 2)
        mask |= r2 < (6 * sigma) ** 2
    return stars, mask


def synthetic(width=320, height=240, channels=1, noise=2.0, seed=1, stars=60):
    rng = np.random.default_rng(seed)
    bg = np.dstack([truth_surface(width, height, c) for c in range(channels)])
    star_light, star_mask = add_stars(bg, rng, stars)
    image = bg + star_light[..., None] + rng.normal(0.0, noise, bg.shape)
    if channels == 1:
        bg, image = bg[..., 0], image[..., 0]
    return image.astype(np.float32), bg, star_mask


def accepted(model):
    return [s for s in model.samples() if s[5] == "accepted"]


def design(us, vs, degree):
    return np.stack([us ** i * vs ** j for i, j in TERMS[:(degree + 1) * (degree + 2) // 2]], -1)


def f32_tolerance(values):
    return 2.0 * float(np.spacing(np.float32(np.max(np.abs(values)))))


# --- oracles ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("degree, ridge, channels", [(2, 1e-8, 1), (1, 1e-8, 3), (4, 1e-3, 1),
                                                     (0, 0.0, 3)])
def test_polynomial_matches_numpy_least_squares(degree, ridge, channels):
    image, _, _ = synthetic(channels=channels, seed=degree + 3)
    model = quorb.fit_background(image, degree=degree, ridge=ridge)
    assert model.model_kind == "polynomial"
    h, w = image.shape[:2]
    s = accepted(model)
    us = np.array([2.0 * x / (w - 1) - 1.0 for x, *_ in s])
    vs = np.array([2.0 * y / (h - 1) - 1.0 for _, y, *_ in s])
    weights = np.array([t[4] for t in s])
    p = design(us, vs, degree)
    normal = p.T @ (p * weights[:, None])
    lam = ridge * max(np.trace(normal) / normal.shape[0], 1.0)
    normal += lam * np.diag([0.0] + [1.0] * (normal.shape[0] - 1))
    gu, gv = coords(w, h)
    rendered = model.render().reshape(h, w, channels)
    for c in range(channels):
        z = np.array([t[2][c] for t in s])
        coef = np.linalg.solve(normal, p.T @ (weights * z))
        expected = design(gu.ravel(), gv.ravel(), degree) @ coef
        np.testing.assert_allclose(rendered[..., c].ravel(), expected, rtol=0,
                                   atol=f32_tolerance(expected))


def rbf_oracle(model, width, height, smoothing, max_points, channel=0):
    s = sorted(accepted(model), key=lambda t: (t[1], t[0]))
    k = len(s)
    if k > max_points:
        s = [s[(k - 1) * o // (max_points - 1)] for o in range(max_points)]
    pts = np.array([[2.0 * x / (width - 1) - 1.0, 2.0 * y / (height - 1) - 1.0] for x, y, *_ in s])
    weights = np.array([t[4] for t in s], dtype=np.float64)
    values = np.array([t[2][channel] for t in s])
    interp = RBFInterpolator(pts, values, kernel="thin_plate_spline", degree=1,
                             smoothing=smoothing / np.maximum(weights, 0.05))
    gu, gv = coords(width, height)
    return interp(np.column_stack([gu.ravel(), gv.ravel()])).reshape(height, width), len(s)


@pytest.mark.parametrize("smoothing, max_points", [(0.01, 192), (0.5, 16), (0.0, 40)])
def test_radial_basis_matches_scipy(smoothing, max_points):
    image, _, _ = synthetic(width=200, height=150, seed=7)
    model = quorb.fit_background(image, model="rbf", rbf_smoothing=smoothing,
                                 max_control_points=max_points)
    assert model.model_kind == "radial_basis"
    expected, used = rbf_oracle(model, 200, 150, smoothing, max_points)
    assert used == min(len(accepted(model)), max_points)
    rendered = model.render()
    # float32 precision of the rendered values (the system is solved in f64 by both sides).
    np.testing.assert_allclose(rendered, expected, rtol=0, atol=f32_tolerance(expected))


def test_control_points_spread_over_the_sorted_samples():
    # 10 x 10 windows, none rejected: 100 accepted samples, 16 control points 0, 6, 13, …, 99.
    image, _, _ = synthetic(width=300, height=300, seed=11, stars=0)
    model = quorb.fit_background(image, model="radial_basis", samples_per_axis=10, search_steps=0,
                                 sample_rejection_sigma=1e9, fit_rejection_iterations=0,
                                 max_control_points=16, rbf_smoothing=0.1)
    assert model.diagnostics["accepted_samples"] == 100
    expected, used = rbf_oracle(model, 300, 300, 0.1, 16)
    assert used == 16
    assert [(k - 1) * o // 15 for k in [100] for o in range(16)] == [
        0, 6, 13, 19, 26, 33, 39, 46, 52, 59, 66, 72, 79, 85, 92, 99]
    np.testing.assert_allclose(model.render(), expected, rtol=0, atol=f32_tolerance(expected))


# --- end to end ------------------------------------------------------------------------------------

def photutils_residual_rms(image, star_mask):
    from astropy.stats import SigmaClip
    from photutils.background import Background2D, MedianBackground

    bkg = Background2D(image, (32, 32), filter_size=(3, 3), sigma_clip=SigmaClip(sigma=3.0),
                       bkg_estimator=MedianBackground())
    return np.sqrt(np.mean((image - bkg.background)[~star_mask] ** 2))


@pytest.mark.parametrize("model_name", ["polynomial", "automatic", "rbf"])
def test_subtraction_recovers_the_gradient_at_least_as_well_as_photutils(model_name):
    noise = 2.0
    image, truth, stars = synthetic(width=400, height=300, noise=noise, seed=21, stars=80)
    model = quorb.fit_background(image, model=model_name, allow_radial_basis=True)
    surface = model.render()
    clear = ~stars
    checked = clear.copy()
    if model_name == "rbf":
        # A radial basis near-interpolates the samples and extrapolates beyond them: it is held to
        # the span of the sample centres.
        xs = [s[0] for s in model.samples()]
        ys = [s[1] for s in model.samples()]
        span = np.zeros_like(clear)
        span[min(ys):max(ys) + 1, min(xs):max(xs) + 1] = True
        checked &= span
    assert np.max(np.abs(surface - truth)[checked]) < 0.35 * noise
    corrected = model.correct(image)
    ours = np.sqrt(np.mean((corrected - model.reference[0])[clear] ** 2))
    assert ours <= photutils_residual_rms(image, stars)
    # The reference level is the median accepted level: the corrected background sits there.
    assert abs(np.median(corrected[clear]) - model.reference[0]) < 0.2 * noise


def test_division_removes_vignetting_of_three_channels():
    rng = np.random.default_rng(5)
    h, w = 240, 360
    u, v = coords(w, h)
    vignette = 1.0 - 0.25 * (u * u + v * v)
    levels = np.array([500.0, 800.0, 650.0])
    flat_sky = levels[None, None, :] * vignette[..., None]
    star_light, stars = add_stars(flat_sky, rng, 50)
    image = ((flat_sky + star_light[..., None] * vignette[..., None]) +
             rng.normal(0, 2.0, flat_sky.shape)).astype(np.float32)
    model = quorb.fit_background(image, degree=2)
    corrected = model.correct(image, mode="DIVIDE")
    assert corrected.shape == image.shape
    ref = np.array(model.reference)
    for c in range(3):
        resid = corrected[..., c][~stars] - ref[c]
        assert abs(np.mean(resid)) < 0.5 and np.std(resid) < 3.0
    # Half strength moves the factor half way to G / F.
    half = model.correct(image, mode="divide", strength=0.5)
    bg = model.render()
    factor = 1.0 + 0.5 * (ref[None, None, :] / bg.astype(np.float64) - 1.0)
    np.testing.assert_allclose(half, image * factor, rtol=2e-6)


# --- grid and diagnostics --------------------------------------------------------------------------

def flat_image(w, h, seed=0):
    return (100.0 + np.random.default_rng(seed).normal(0, 1, (h, w))).astype(np.float32)


def grid_positions(model):
    xs = sorted({s[0] for s in model.samples()})
    ys = sorted({s[1] for s in model.samples()})
    return xs, ys


@pytest.mark.parametrize("w, h, kw, radius, xs, ys", [
    (100, 100, {}, 3, [3, 11, 20, 28, 37, 45, 54, 62, 71, 79, 88, 96],
     [3, 11, 20, 28, 37, 45, 54, 62, 71, 79, 88, 96]),
    (1000, 500, {}, 13, [30, 115, 201, 286, 371, 457, 542, 628, 713, 798, 884, 969],
     [15, 109, 203, 296, 390, 484]),
    (4000, 3000, {}, 25, (120, 3879, 12), (90, 2909, 9)),
    (2000, 100, {}, 3, (60, 1939, 12), (3, 96, 3)),
    (64, 64, {"sample_radius": 100}, 15, None, None),
])
def test_grid_examples(w, h, kw, radius, xs, ys):
    model = quorb.fit_background(flat_image(w, h), search_steps=0, sample_rejection_sigma=1e9,
                                 fit_rejection_iterations=0, **kw)
    assert model.diagnostics["sample_radius"] == radius
    got_x, got_y = grid_positions(model)
    for got, want in ((got_x, xs), (got_y, ys)):
        if isinstance(want, tuple):
            assert (got[0], got[-1], len(got)) == want
        elif want is not None:
            assert got == want


FIT_DEFAULTS = dict(mask=None, degree=2, ridge=1.0e-8, rbf_smoothing=0.01, max_control_points=192,
                    allow_radial_basis=False, minimum_improvement=0.12, samples_per_axis=12,
                    sample_radius=None, search_steps=4, sample_rejection_sigma=3.5,
                    fit_rejection_sigma=3.0, fit_rejection_iterations=3, border_fraction=0.03)


# Seed 3 (weakly curved) picks polynomial_2 only for a minimum_improvement below 0.17; seed 7
# makes the radial basis refit three times.
@pytest.mark.parametrize("model_name, seed", [("polynomial", 3), ("automatic", 3), ("rbf", 7)])
def test_keyword_defaults(model_name, seed):
    image, _, _ = synthetic(width=240, height=180, seed=seed, stars=40)
    u, v = coords(240, 180)
    image = (image - 0.85 * (6.0 * u * u - 3.0 * v * v + 4.0 * u * v)).astype(np.float32)
    implicit = quorb.fit_background(image, model=model_name)
    explicit = quorb.fit_background(image, model=model_name, **FIT_DEFAULTS)
    assert implicit.samples() == explicit.samples()
    assert implicit.diagnostics == explicit.diagnostics
    assert np.array_equal(implicit.render(), explicit.render())


def test_tiny_image_has_too_few_samples():
    with pytest.raises(quorb.EngineError,
                       match=r"^not enough usable background samples: found 1, need at least 12$"):
        quorb.fit_background(np.ones((3, 3), np.float32))


def test_diagnostics_samples_and_repr():
    image, _, _ = synthetic(width=640, height=480, channels=3, seed=2)
    poly = quorb.fit_background(image)
    d = poly.diagnostics
    assert list(d) == ["candidate_samples", "accepted_samples", "rejected_noise",
                       "rejected_residual", "rejection_iterations", "sample_radius",
                       "protected_regions"]
    assert d["candidate_samples"] == d["accepted_samples"] + d["rejected_noise"] + d[
        "rejected_residual"]
    assert d["protected_regions"] == 0
    assert re.fullmatch(r"BackgroundModel\(width=640, height=480, channels=3, model=polynomial, "
                        rf"accepted_samples={d['accepted_samples']}\)", repr(poly))
    assert (poly.width, poly.height, poly.channels) == (640, 480, 3)
    assert poly.reference is not poly.reference and len(poly.reference) == 3
    samples = poly.samples()
    assert len(samples) == d["candidate_samples"]
    x, y, values, dispersion, weight, status = samples[0]
    assert isinstance(x, int) and len(values) == 3 and status in (
        "accepted", "rejected_noise", "rejected_residual")
    assert all(float(np.float32(v)) == v for v in values + [dispersion, weight])
    assert 0.05 <= weight <= 1.0
    assert poly.render().shape == (480, 640, 3)

    auto = quorb.fit_background(image[..., 0].copy(), model="AUTO", allow_radial_basis=True,
                                degree=2)
    d = auto.diagnostics
    assert list(d)[-1] == "model_selection" and len(d) == 8
    sel = d["model_selection"]
    assert list(sel) == ["selected", "candidates"]
    labels = [c["model"] for c in sel["candidates"]]
    assert labels == ["polynomial_0", "polynomial_1", "polynomial_2", "radial_basis"]
    assert sel["selected"] in labels
    assert all(isinstance(c["validation_error"], float) for c in sel["candidates"])
    assert auto.render().shape == (480, 640)


def test_rejected_samples_are_listed_with_their_status():
    image, _, _ = synthetic(width=300, height=200, seed=4, stars=0)
    image[40:90, 40:120] += np.random.default_rng(1).normal(0, 60, (50, 80)).astype(np.float32)
    model = quorb.fit_background(image, search_steps=0)
    statuses = {s[5] for s in model.samples()}
    assert "rejected_noise" in statuses
    assert model.diagnostics["rejected_noise"] == sum(
        s[5] == "rejected_noise" for s in model.samples())


def test_mask_excludes_pixels_from_sampling():
    image, _, _ = synthetic(width=200, height=200, seed=8, stars=0)
    mask = np.zeros(image.shape, bool)
    mask[:, :100] = True
    model = quorb.fit_background(image, mask=mask)
    assert min(s[0] for s in model.samples()) >= 100


def test_results_do_not_depend_on_repeats_or_threads():
    image, _, _ = synthetic(width=260, height=180, channels=3, seed=6)
    a = quorb.fit_background(image, model="rbf")
    b = quorb.fit_background(image, model="rbf")
    assert a.samples() == b.samples()
    assert np.array_equal(a.render(), b.render())
    assert np.array_equal(a.correct(image), b.correct(image))


# --- argument checks -------------------------------------------------------------------------------

IMAGE = np.zeros((40, 60), np.float32)


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((IMAGE.astype(np.float64),), {}, TypeError, r"^argument 'image': expected a numpy.ndarray of float32"),
    ((np.zeros((4, 4, 4), np.float32),), {}, ValueError,
     r"^image arrays must have shape \(height, width\) or \(height, width, 3\)$"),
    ((np.zeros((60, 40), np.float32).T,), {}, ValueError, r"^image arrays must be C-contiguous$"),
    ((IMAGE,), {"mask": np.asfortranarray(np.zeros((40, 60), bool))}, ValueError,
     r"^background mask must be C-contiguous$"),
    ((IMAGE,), {"mask": np.zeros((60, 40), bool)}, ValueError,
     r"^background mask must have shape \(height, width\)$"),
    ((IMAGE,), {"mask": np.zeros((40, 60), np.uint8)}, TypeError,
     r"^argument 'mask': expected a numpy.ndarray of bool"),
    ((IMAGE,), {"model": "spline"}, ValueError,
     r"^background model must be automatic, polynomial, or radial_basis$"),
    ((IMAGE,), {"degree": 300}, OverflowError,
     r"^argument 'degree': out of range integral type conversion attempted$|^out of range"),
    ((IMAGE,), {"samples_per_axis": -1}, OverflowError, r"^can't convert negative int to unsigned$"),
    ((IMAGE,), {"ridge": "1"}, TypeError, r"^argument 'ridge': "),
    ((IMAGE,), {"allow_radial_basis": 1}, TypeError, r"^argument 'allow_radial_basis': "),
    ((IMAGE, "polynomial"), {}, TypeError, r"takes 1 positional argument but 2 were given"),
    ((IMAGE,), {"degree": 5}, quorb.EngineError,
     r"^invalid background configuration: polynomial degree must be between 0 and 4$"),
    ((IMAGE,), {"samples_per_axis": 513}, quorb.EngineError,
     r"^invalid background configuration: samples_per_axis must not exceed 512$"),
    ((IMAGE,), {"sample_radius": 0}, quorb.EngineError,
     r"^invalid background configuration: sample_radius must be greater than zero$"),
    ((IMAGE,), {"model": "auto", "minimum_improvement": float("nan")}, quorb.EngineError,
     r"^invalid background configuration: automatic minimum_improvement must be finite and in \[0, 0.75\]$"),
])
def test_fit_argument_errors(args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        quorb.fit_background(*args, **kwargs)


def test_model_words_and_unused_parameters():
    image = flat_image(120, 80)
    assert quorb.fit_background(image, model="Radial-Basis").model_kind == "radial_basis"
    assert quorb.fit_background(image, model="RBF").model_kind == "radial_basis"
    assert quorb.fit_background(image, model="Poly").model_kind == "polynomial"
    assert "model_selection" in quorb.fit_background(image, model="AUTO").diagnostics
    # Parameters of other models are neither used nor checked.
    assert quorb.fit_background(image, model="polynomial", max_control_points=5).model_kind == \
        "polynomial"
    assert quorb.fit_background(image, model="rbf", degree=9, ridge=-1.0).model_kind == \
        "radial_basis"
    with pytest.raises(ValueError, match="^background model must be"):
        quorb.fit_background(image, model="radial basis")


def test_model_class_is_not_constructible_and_documented():
    assert quorb.BackgroundModel.__doc__ in ("", None)
    with pytest.raises(TypeError, match="^No constructor defined for BackgroundModel$"):
        quorb.BackgroundModel()
    assert quorb.fit_background.__text_signature__.startswith("(image, *, mask=None, model=")
    assert quorb.fit_background.__doc__.startswith(
        "Fit a deterministic robust background or gradient model to a linear image.")
    assert quorb.BackgroundModel.correct.__text_signature__ == \
        '($self, image, *, mode="subtract", strength=1.0)'
    assert quorb.BackgroundModel.samples.__doc__ == \
        "`(x, y, values, dispersion, weight, status)` for model diagnostics."


def test_correct_checks_and_edges():
    image = flat_image(90, 60)
    model = quorb.fit_background(image)
    with pytest.raises(ValueError, match="^image shape differs from the fitted background model$"):
        model.correct(np.zeros((60, 91), np.float32), mode="sub")
    with pytest.raises(ValueError, match="^background correction mode must be subtract or divide$"):
        model.correct(image, mode="sub")
    with pytest.raises(ValueError, match="^background correction mode must be subtract or divide$"):
        model.correct(image, mode="sub-tract")
    with pytest.raises(quorb.EngineError, match=re.escape(
            "invalid correction strength: expected a finite value in [0, 1], got 1.5") + "$"):
        model.correct(image, strength=1.5)
    with pytest.raises(TypeError, match="^argument 'strength': "):
        model.correct(image, strength="1")
    same = model.correct(image, strength=0.0)
    assert same is not image and np.array_equal(same, image)
    with_nan = image.copy()
    with_nan[3, 4] = np.nan
    with_nan[5, 6] = np.inf
    for mode in ("subtract", "Divide"):
        out = model.correct(with_nan, mode=mode)
        assert np.isnan(out[3, 4]) and out[5, 6] == np.inf
    one = model.render()
    assert one.shape == (60, 90) and one.dtype == np.float32


def test_division_by_an_unsafe_background_is_an_engine_error():
    # A steep gradient through zero: the fitted background changes sign inside the image.
    u, v = coords(200, 100)
    image = (50.0 * u + np.random.default_rng(3).normal(0, 0.5, u.shape) + 1.0).astype(np.float32)
    model = quorb.fit_background(image, degree=1)
    assert model.correct(image).shape == image.shape
    with pytest.raises(quorb.EngineError,
                       match=r"^multiplicative background is unsafe at \(\d+, \d+\), channel 0$"):
        model.correct(image, mode="divide")
