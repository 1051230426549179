"""Star measurement and tilt analysis: detect_measured_stars, tilt_analysis, triangle_tilt_analysis."""
import math
import re

import numpy as np
import pytest
from scipy import ndimage, optimize

import quorb

GAUSS_K = 1.1774100225154747
MOFFAT_K = 0.43497944204608224


def gaussian(a, b, x0, y0, wx, wy, th, dx, dy):
    c, s = math.cos(th), math.sin(th)
    u = c * (dx - x0) + s * (dy - y0)
    v = -s * (dx - x0) + c * (dy - y0)
    return a * np.exp(-(u * u / (2 * wx * wx) + v * v / (2 * wy * wy))) + b


def moffat4(a, b, x0, y0, wx, wy, th, dx, dy):
    c, s = math.cos(th), math.sin(th)
    u = c * (dx - x0) + s * (dy - y0)
    v = -s * (dx - x0) + c * (dy - y0)
    return a / (1 + u * u / (wx * wx) + v * v / (wy * wy)) ** 4 + b


def render(width, height, stars, model, background=1000.0, noise=0.0, seed=1):
    """stars: (x, y, amplitude, width_x, width_y, angle)."""
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float64)
    img = np.full((height, width), background)
    for x, y, amp, wx, wy, th in stars:
        img += model(amp, 0.0, 0.0, 0.0, wx, wy, th, xx - x, yy - y)
    if noise:
        img += np.random.default_rng(seed).normal(0.0, noise, img.shape)
    return np.clip(np.rint(img), 0, 65535).astype(np.uint16)


def nearest(result, x, y):
    stars = result.stars
    best = min(stars, key=lambda s: math.hypot(s.x - x, s.y - y))
    assert math.hypot(best.x - x, best.y - y) < 1.0
    return best


# --- detection on synthetic frames ---------------------------------------------------------------

GRID = [(60.3 + 90 * i, 50.6 + 80 * j) for i in range(5) for j in range(4)]


@pytest.mark.parametrize(
    "psf_type, model, width, constant",
    [("gaussian", gaussian, 2.5, GAUSS_K), ("moffat4", moffat4, 8.0, MOFFAT_K)],
)
def test_synthetic_positions_and_fwhm(psf_type, model, width, constant):
    # Peak 400 over noise 4: SNR about 100, and the star cores stay within the hot-pixel limit
    # (65.5 counts above the 3x3 median), so the frame reaches the fit unchanged.
    stars = [(x, y, 400.0, width, width, 0.0) for x, y in GRID]
    img = render(500, 360, stars, model, noise=4.0)
    r = quorb.detect_measured_stars(img, psf_type=psf_type, noise_reduction_radius=0)
    assert len(r.stars) == len(GRID)
    truth = 2 * constant * width
    for x, y in GRID:
        s = nearest(r, x, y)
        assert s.snr > 50
        # The position is the unweighted mean of the blob's pixels: within half a pixel.
        assert abs(s.x - x) < 0.5 and abs(s.y - y) < 0.5
        assert s.fwhm == pytest.approx(truth, rel=0.03)
        assert s.eccentricity is not None and s.r_squared > 0.99
    assert (r.width, r.height) == (500, 360)


def sampled_window(img, cx, cy):
    """The fitter's 65 x 65 bilinear samples around (cx, cy), as NumPy computes them."""
    h, w = img.shape
    f = img.astype(np.float64)
    offs = -16 + 0.5 * np.arange(65)
    dx, dy, z = [], [], []
    for oy in offs:
        y = cy + oy
        if y < 0 or y >= h:
            continue
        for ox in offs:
            x = cx + ox
            if x < 0 or x >= w:
                continue
            x0, y0 = math.floor(x), math.floor(y)
            x1, y1 = min(x0 + 1, w - 1), min(y0 + 1, h - 1)
            fx, fy = x - x0, y - y0
            v = (f[y1, x1] * fx + f[y1, x0] * (1 - fx)) * fy + (f[y0, x1] * fx + f[y0, x0] * (1 - fx)) * (1 - fy)
            dx.append(ox)
            dy.append(oy)
            z.append(v)
    return np.array(dx), np.array(dy), np.array(z)


@pytest.mark.parametrize(
    "psf_type, model, k, star",
    [
        ("gaussian", gaussian, GAUSS_K, (40.4, 41.3, 450.0, 3.2, 2.4, 0.5)),
        ("moffat4", moffat4, MOFFAT_K, (40.6, 40.8, 300.0, 7.0, 5.0, -0.4)),
    ],
)
def test_psf_parameters_agree_with_scipy_on_noise_free_stars(psf_type, model, k, star):
    img = render(82, 82, [star], model, background=500.0)
    # The hot-pixel filter must leave this frame alone, so the fit sees exactly `img`.
    med = ndimage.median_filter(img.astype(np.int64), size=3, mode="nearest")
    inner = np.abs(img.astype(np.int64) - med)[1:-1, 1:-1]
    assert inner.max() <= 65
    r = quorb.detect_measured_stars(img, psf_type=psf_type, noise_reduction_radius=0)
    assert len(r.stars) == 1
    s = r.stars[0]
    dx, dy, z = sampled_window(img, s.x, s.y)

    def residual(p):
        return z - model(*p, dx, dy)

    start = [z.max() - 500.0, 500.0, 0.0, 0.0, star[3] * 0.9, star[4] * 1.1, star[5] * 0.8]
    fit = optimize.least_squares(residual, start, xtol=1e-14, ftol=1e-14, gtol=1e-14)
    a, b, x0, y0, wx, wy, th = fit.x
    wx, wy = abs(wx), abs(wy)
    assert s.fwhm == pytest.approx(2 * k * (wx + wy) / 2, rel=1e-3)
    assert s.eccentricity == pytest.approx(math.sqrt(1 - (min(wx, wy) / max(wx, wy)) ** 2), rel=1e-3)
    theta = th + (math.pi / 2 if wx < wy else 0.0)
    theta = math.fmod(theta, math.pi) % math.pi
    assert s.theta == pytest.approx(theta, abs=1e-3)
    ss_res = float(np.sum(residual(fit.x) ** 2))
    ss_tot = float(np.sum((z - z.mean()) ** 2))
    assert s.r_squared == pytest.approx(1 - ss_res / ss_tot, rel=1e-3)


def field_frame(seed=3, width=600, height=420):
    """Stars whose size grows towards the right-hand side and the bottom."""
    rng = np.random.default_rng(seed)
    stars = []
    for _ in range(90):
        x, y = rng.uniform(20, width - 20), rng.uniform(20, height - 20)
        w = 1.6 + 1.2 * x / width + 0.6 * y / height
        stars.append((x, y, rng.uniform(2000, 8000), w * 1.15, w, rng.uniform(-1.2, 1.2)))
    return render(width, height, stars, gaussian, noise=8.0, seed=seed)


@pytest.fixture(scope="module")
def field_result():
    return quorb.detect_measured_stars(field_frame(), psf_type="gaussian")


def test_result_objects(field_result):
    r = field_result
    assert len(r.stars) > 40
    a, b = r.stars, r.stars
    assert a is not b and [s.x for s in a] == [s.x for s in b]
    unsat = [s for s in a if not s.saturated]
    assert r.average_hfr == pytest.approx(sum(s.hfr for s in unsat) / len(unsat), rel=1e-12)
    for s in a:
        assert 0 <= s.theta < math.pi
        assert isinstance(s.pixel_count, int) and s.pixel_count > 0
    with pytest.raises(TypeError, match="^No constructor defined for MeasuredStar$"):
        quorb.MeasuredStar()
    with pytest.raises(TypeError, match="^No constructor defined for StarDetectionResult$"):
        quorb.StarDetectionResult()
    with pytest.raises(AttributeError, match="^attribute 'width' of 'quorb.StarDetectionResult' "
                                             "objects is not writable$"):
        r.width = 3


def test_no_psf_and_layouts():
    img = field_frame(seed=5, width=300, height=240)
    r = quorb.detect_measured_stars(img, psf_type="none")
    assert r.stars
    for s in r.stars:
        assert s.eccentricity is None and s.theta is None and s.r_squared is None
        assert s.fwhm == 2 * 1.177 * s.hfr
    # Without a fit the tilt grid counts the stars with eccentricity 0 and no direction.
    cells, _ = quorb.tilt_analysis(r)
    assert sum(c.star_count for c in cells) == len(r.stars)
    for c in cells:
        if c.star_count:
            assert (c.median_eccentricity, c.mean_theta, c.theta_coherence) == (0.0, None, 0.0)
    key = [(s.x, s.y, s.hfr) for s in r.stars]
    fortran = np.asfortranarray(img)
    assert [(s.x, s.y, s.hfr) for s in quorb.detect_measured_stars(fortran, psf_type="none").stars] == key
    big = np.zeros((480, 600), np.uint16)
    big[::2, ::2] = img
    view = big[::2, ::2]
    assert [(s.x, s.y, s.hfr) for s in quorb.detect_measured_stars(view, psf_type="none").stars] == key
    # Rows of adjacent samples inside a wider array.
    padded = np.zeros((300, 400), np.uint16)
    padded[7:247, 11:311] = img
    rows = padded[7:247, 11:311]
    assert [(s.x, s.y, s.hfr) for s in quorb.detect_measured_stars(rows, psf_type="none").stars] == key


def summary(r):
    return (len(r.stars), r.noise_sigma, r.background_mean, r.average_hfr)


def test_presets_and_overrides():
    img = field_frame(seed=7, width=320, height=240)
    run = lambda **kw: summary(quorb.detect_measured_stars(img, psf_type="none", **kw))
    wide, std, lf = run(preset="widefield"), run(preset="standard"), run(preset="longfocal")
    assert len({wide, std, lf}) == 3
    assert run() == std
    assert run(focal_length_mm=400, pixel_size_um=3.76) == wide
    assert run(focal_length_mm=2000, pixel_size_um=3.76) == lf
    assert run(focal_length_mm=1000, pixel_size_um=3.76) == std
    assert 1.2 * 206.265 / 206.265 == 1.2 and 0.6 * 206.265 / 206.265 == 0.6
    assert run(focal_length_mm=206.265, pixel_size_um=1.2) == wide
    assert run(focal_length_mm=206.265, pixel_size_um=0.6) == lf
    for bad in [dict(focal_length_mm=400), dict(focal_length_mm=400, pixel_size_um=0),
                dict(focal_length_mm=float("nan"), pixel_size_um=3.76),
                dict(focal_length_mm=1e-320, pixel_size_um=3.76)]:
        assert run(**bad) == std
    assert run(preset="longfocal", focal_length_mm=400, pixel_size_um=3.76) == lf
    assert run(preset="longfocal", noise_reduction_radius=2) != lf
    assert run(preset="standard", noise_reduction_radius=0) != std
    assert run(structure_removal="filtered") == std
    assert run(structure_removal="atrous") != std
    assert run(detection_binning=0) == std
    # Binning 2 on a frame narrower than 32 pixels detects unbinned.
    narrow = img[:, :31].copy()
    n = lambda **kw: summary(quorb.detect_measured_stars(narrow, psf_type="none", **kw))
    assert n(detection_binning=2) == n()
    assert run(sensitivity=1e9)[0] == 0


def test_binning_maps_positions_back():
    # Bright stars: on the small binned frame the black border of the noise reduction
    # dominates the noise estimate.
    stars = [(x, y, 20000.0, 3.0, 3.0, 0.0) for x, y in [(80.5, 70.5), (200.5, 150.5)]]
    img = render(300, 240, stars, gaussian, noise=5.0)
    r = quorb.detect_measured_stars(img, psf_type="none", detection_binning=2)
    assert len(r.stars) == 2
    for x, y in [(80.5, 70.5), (200.5, 150.5)]:
        s = nearest(r, x, y)
        assert abs(s.x - x) < 0.3 and abs(s.y - y) < 0.3
        assert s.pixel_count % 4 == 0


@pytest.mark.parametrize("faint", [1, 3])
def test_saturated_stars(faint):
    # A clipped core: a plateau at full scale survives the hot-pixel filter.
    stars = [(60.0, 60.0, 200000.0, 2.5, 2.5, 0.0)]
    stars += [(140.0 + 50 * k, 60.0, 5000.0, 2.5, 2.5, 0.0) for k in range(faint)]
    img = render(320, 120, stars, gaussian, noise=5.0)
    run = lambda **kw: quorb.detect_measured_stars(img, psf_type="none", noise_reduction_radius=0, **kw)
    assert len(run().stars) == faint
    kept = run(keep_saturated=True)
    assert sorted(s.saturated for s in kept.stars) == [False] * faint + [True]
    # The averages leave the saturated star out only when three unsaturated ones remain.
    counted = [s for s in kept.stars if not s.saturated] if faint >= 3 else kept.stars
    assert kept.average_hfr == pytest.approx(sum(s.hfr for s in counted) / len(counted), rel=1e-12)
    assert kept.average_fwhm == pytest.approx(sum(s.fwhm for s in counted) / len(counted), rel=1e-12)


def test_empty_and_flat_frames():
    r = quorb.detect_measured_stars(np.zeros((0, 10), np.uint16))
    assert (r.stars, r.width, r.height, r.average_hfr) == ([], 10, 0, 0.0)
    r = quorb.detect_measured_stars(np.full((64, 64), 1000, np.uint16))
    assert r.stars == [] and r.average_fwhm == 0.0


def test_argument_errors():
    img = np.zeros((32, 32), np.uint16)
    for bad in [img.astype(np.float64), np.zeros((4, 4, 3), np.uint16), [[1, 2]], img.astype(">u2")]:
        with pytest.raises(TypeError, match="argument 'image'"):
            quorb.detect_measured_stars(bad)
    cases = [
        (dict(preset="Standard"), ValueError, 'unknown preset "Standard" (widefield, standard, longfocal)'),
        (dict(preset='a"b\\c\n'), ValueError, 'unknown preset "a\\"b\\\\c\\n" (widefield, standard, longfocal)'),
        (dict(psf_type="moffat"), ValueError, 'unknown psf_type "moffat" (none, gaussian, moffat4)'),
        (dict(structure_removal="Atrous"), ValueError, 'unknown structure_removal "Atrous" (filtered, atrous)'),
        (dict(noise_reduction_radius=10**6), ValueError, "noise_reduction_radius must be at most 1024"),
        # The preset is checked first, then psf_type, then structure_removal.
        (dict(preset="x", psf_type="y", structure_removal="z"), ValueError,
         'unknown preset "x" (widefield, standard, longfocal)'),
        (dict(psf_type="y", structure_removal="z"), ValueError,
         'unknown psf_type "y" (none, gaussian, moffat4)'),
    ]
    for kw, exc, message in cases:
        with pytest.raises(exc) as e:
            quorb.detect_measured_stars(img, **kw)
        assert str(e.value) == message
    with pytest.raises(TypeError, match="argument 'psf_type'"):
        quorb.detect_measured_stars(img, psf_type=None)
    with pytest.raises(TypeError, match="argument 'focal_length_mm'"):
        quorb.detect_measured_stars(img, focal_length_mm="400")
    with pytest.raises(TypeError, match="argument 'detection_binning'"):
        quorb.detect_measured_stars(img, detection_binning=1.5)
    with pytest.raises(OverflowError, match="^can't convert negative int to unsigned$"):
        quorb.detect_measured_stars(img, detection_binning=-1)
    with pytest.raises(TypeError, match=re.escape(
            "detect_measured_stars() takes 1 positional argument but 2 were given")):
        quorb.detect_measured_stars(img, 1)
    # Conversion errors come first, in signature order.
    with pytest.raises(TypeError, match="argument 'image'"):
        quorb.detect_measured_stars(None, preset="nope")
    # A radius too large for the frame is fine: the frame simply comes out black.
    assert quorb.detect_measured_stars(img, noise_reduction_radius=1024).stars == []


# --- tilt analyses -------------------------------------------------------------------------------

def np_median(values):
    return None if not values else float(np.median(np.array(values, dtype=np.float64)))


def test_tilt_matches_numpy_recomputation(field_result):
    r = field_result
    cells, summ = quorb.tilt_analysis(r)
    assert len(cells) == 9
    w, h = r.width, r.height
    stars = r.stars
    medians = {}
    for cell in cells:
        xl, xh = cell.col * w / 3, (cell.col + 1) * w / 3
        yl, yh = cell.row * h / 3, (cell.row + 1) * h / 3
        members = [s for s in stars if xl <= s.x < xh and yl <= s.y < yh]
        assert cell.star_count == len(members) > 0
        assert cell.median_hfr == pytest.approx(np_median([s.hfr for s in members]), rel=1e-15)
        assert cell.median_eccentricity == pytest.approx(np_median([s.eccentricity for s in members]), rel=1e-15)
        e = np.array([s.eccentricity for s in members])
        t = np.array([s.theta for s in members])
        S, C = float(np.sum(e * np.sin(2 * t))), float(np.sum(e * np.cos(2 * t)))
        mean = math.atan2(S, C) * 0.5
        mean += math.pi if mean < 0 else 0.0
        assert cell.mean_theta == pytest.approx(mean, abs=1e-12)
        assert cell.theta_coherence == pytest.approx(math.hypot(S, C) / e.sum(), rel=1e-12)
        medians[(cell.row, cell.col)] = cell.median_hfr
    corners = [("top-left", medians[0, 0]), ("top-right", medians[0, 2]),
               ("bottom-left", medians[2, 0]), ("bottom-right", medians[2, 2])]
    assert summ.corners == corners
    mean_hfr = np_median(list(medians.values()))
    assert summ.mean_hfr == pytest.approx(mean_hfr, rel=1e-15)
    values = [v for _, v in corners]
    assert summ.best_corner == corners[int(np.argmin(values))][0]
    assert summ.worst_corner == corners[len(values) - 1 - int(np.argmax(values[::-1]))][0]
    assert summ.worst_corner in ("top-right", "bottom-right")  # stars grow to the right
    assert summ.tilt_percent == pytest.approx((max(values) - min(values)) / mean_hfr * 100, rel=1e-12)
    assert summ.center_hfr == medians[1, 1]
    assert summ.curvature_percent == pytest.approx((sum(values) * 0.25 / medians[1, 1] - 1) * 100, rel=1e-12)
    again, _ = quorb.tilt_analysis(result=r)
    assert [c.median_hfr for c in again] == [c.median_hfr for c in cells]


def test_triangle_matches_numpy_recomputation(field_result):
    r = field_result
    w, h = r.width, r.height
    for angle in [0.0, 37.5, -30.0]:
        t = quorb.triangle_tilt_analysis(r, angle_degrees=angle)
        theta0 = math.fmod(angle, 360) % 360
        assert t.angle_degrees == theta0
        inner, outer = 0.25 * math.hypot(w / 2, h / 2), 0.5 * min(w, h)
        assert (t.inner_radius_pixels, t.outer_radius_pixels) == (inner, outer)
        centre, ring, sectors = [], [], [[], [], []]
        for s in r.stars:
            dx, dy = s.x - w / 2, s.y - h / 2
            d = math.hypot(dx, dy)
            if d < inner:
                centre.append(s.hfr)
            elif d <= outer:
                pa = math.degrees(math.atan2(dx, -dy)) % 360
                rel = ((pa - theta0) % 360 + 60) % 360
                sectors[int(rel // 120)].append(s.hfr)
                ring.append(s.hfr)
        assert t.center.star_count == len(centre)
        assert t.center.median_hfr == pytest.approx(np_median(centre), rel=1e-15)
        for k, sec in enumerate(t.sectors):
            assert sec.sector == k + 1
            assert sec.axis_angle_degrees == pytest.approx((theta0 + 120 * k) % 360, abs=1e-12)
            assert sec.star_count == len(sectors[k])
            assert sec.median_hfr == pytest.approx(np_median(sectors[k]), rel=1e-15)
        assert t.overall_median_hfr == pytest.approx(np_median(ring), rel=1e-15)
        assert t.minimum_stars_per_region == 3
        ready = all(len(s) >= 3 for s in sectors)
        assert t.ready is ready
        if ready:
            m = [np_median(s) for s in sectors]
            assert t.best_sector == int(np.argmin(m)) + 1 and t.worst_sector == int(np.argmax(m)) + 1
            assert t.tilt_percent == pytest.approx((max(m) - min(m)) / np_median(ring) * 100, rel=1e-12)
    assert t.center is not t.center and t.sectors is not t.sectors


def test_tilt_of_an_empty_result_and_argument_errors():
    r = quorb.detect_measured_stars(np.full((30, 30), 7, np.uint16))
    cells, s = quorb.tilt_analysis(r)
    assert [c.star_count for c in cells] == [0] * 9
    assert [(c.row, c.col) for c in cells] == [(i // 3, i % 3) for i in range(9)]
    assert all(c.median_hfr is None and c.mean_theta is None and c.theta_coherence == 0.0 for c in cells)
    assert s.corners == [("top-left", None), ("top-right", None), ("bottom-left", None), ("bottom-right", None)]
    assert (s.center_hfr, s.mean_hfr, s.tilt_percent, s.curvature_percent, s.worst_corner, s.best_corner) == (None,) * 6
    t = quorb.triangle_tilt_analysis(r, angle_degrees=720.5)
    assert t.angle_degrees == 0.5 and t.ready is False and t.center.star_count == 0
    assert t.tilt_percent is None and t.best_sector is None and t.overall_median_hfr is None
    assert math.copysign(1, quorb.triangle_tilt_analysis(r, angle_degrees=-0.0).angle_degrees) == 1
    for bad in [float("nan"), float("inf")]:
        with pytest.raises(ValueError, match="^triangle angle must be finite$"):
            quorb.triangle_tilt_analysis(r, angle_degrees=bad)
    with pytest.raises(TypeError, match="argument 'result'"):
        quorb.tilt_analysis(5)
    with pytest.raises(TypeError, match="argument 'angle_degrees'"):
        quorb.triangle_tilt_analysis(r, angle_degrees="x")
    with pytest.raises(TypeError, match=re.escape(
            "triangle_tilt_analysis() takes 1 positional argument but 2 were given")):
        quorb.triangle_tilt_analysis(r, 10.0)
    with pytest.raises(TypeError, match=re.escape(
            "tilt_analysis() missing 1 required positional argument: 'result'")):
        quorb.tilt_analysis()


def test_docstrings_and_signatures():
    assert quorb.tilt_analysis.__text_signature__ == "(result)"
    assert quorb.triangle_tilt_analysis.__text_signature__ == "(result, *, angle_degrees=0.0)"
    assert quorb.StarDetectionResult.__doc__ == "A detection run's stars and frame-level statistics."
    assert quorb.TriangleTiltSector.sector.__doc__ == "Stable 1-based adjustment-screw identifier."
    assert quorb.MeasuredStar.__doc__.endswith("radians over `[0, \u03c0)`.")
    names = quorb.__all__
    order = ["MeasuredStar", "StarDetectionResult", "TiltCell", "TiltSummary", "TriangleTiltCenter",
             "TriangleTiltSector", "TriangleTiltSummary", "detect_measured_stars", "tilt_analysis",
             "triangle_tilt_analysis"]
    idx = [names.index(n) for n in order]
    assert idx == sorted(idx) and idx[-1] - idx[0] == len(order) - 1


@pytest.mark.parametrize("shape, n", [((4, 4, 3), 3), ((16,), 1), ((), 0)])
def test_frame_dimension_message(shape, n):
    with pytest.raises(TypeError) as e:
        quorb.detect_measured_stars(np.zeros(shape, np.uint16))
    assert str(e.value) == f"argument 'image': expected a 2-dimensional array, got {n} dimensions"
