"""Resampling onto the reference grid, checked through the stacking test tool: bilinear against
scipy.ndimage.map_coordinates, Lanczos-3 and its weight table against a NumPy float32 rendering
of the same rules, bit for bit, and the coverage, photosite and region rules."""
import json
import math

import numpy as np
import pytest

import _tools

TOOL = _tools.tool_path("quorb_stacking")
pytestmark = _tools.requires(TOOL)


def run(tmp_path, frame, grid, region, sampling="bilinear", check=True, **geometry):
    h, w = frame.shape[:2]
    c = 1 if frame.ndim == 2 else frame.shape[2]
    raw = tmp_path / "frame.f32"
    frame.astype("<f4").tofile(raw)
    out = tmp_path / "out.f32"
    job = {"frame": [str(raw), w, h, c], "grid": list(grid), "region": list(region),
           "sampling": sampling, "output": str(out), **geometry}
    path = tmp_path / "job.json"
    path.write_text(json.dumps(job))
    result = _tools.run_tool(TOOL, "resample", path, check=check)
    if "error" in result:
        return result["error"]
    samples = np.fromfile(out, "<f4").reshape(result["height"], result["width"], c)
    return samples[..., 0] if frame.ndim == 2 else samples


# --- A NumPy rendering of the rules -------------------------------------------------------------

def kernel(d):
    t = abs(d)
    if t < 1e-12:
        return 1.0
    if t >= 3:
        return 0.0
    pt = t * math.pi
    return (math.sin(pt) * 3.0) * math.sin(pt / 3.0) / (pt * pt)


def numpy_table():
    rows = []
    for i in range(1025):
        a = i * 0.0009765625
        w = [kernel(d) for d in (-2.0 - a, -1.0 - a, -a, 1.0 - a, 2.0 - a, 3.0 - a)]
        s = w[0] + w[1] + w[2] + w[3] + w[4] + w[5]
        rows.append([x / s for x in w])
    return np.array(rows, np.float64).astype(np.float32)


def similarity_points(params, region):
    """Frame points of the region's pixels under the inverse of a similarity, as the engine
    forms them (cos and sin from the C library through math)."""
    s, th, tx, ty = params
    a, b = math.cos(th) / s, math.sin(th) / s
    x0, y0, w, h = region
    yy, xx = np.mgrid[y0:y0 + h, x0:x0 + w].astype(np.float64)
    dx, dy = xx - tx, yy - ty
    return a * dx + b * dy, a * dy - b * dx


def render(frame, xf, yf, lanczos):
    """The per-pixel rules in float32 NumPy arithmetic: coverage, clamp, Lanczos-3 inside its
    window with the 0.3 de-ringing rule, bilinear otherwise or for a non-finite Lanczos value."""
    f32 = np.float32
    img = frame if frame.ndim == 3 else frame[..., None]
    h, w, c = img.shape
    covered = (xf <= (w - 1) + 1e-9) & (xf >= -1e-9) & (yf <= (h - 1) + 1e-9) & (yf >= -1e-9)
    xc = np.minimum(np.maximum(np.where(covered, xf, 0), 0), w - 1)
    yc = np.minimum(np.maximum(np.where(covered, yf, 0), 0), h - 1)
    x0, y0 = np.floor(xc), np.floor(yc)
    fx, fy = (xc - x0).astype(f32), (yc - y0).astype(f32)
    x0, y0 = x0.astype(np.int64), y0.astype(np.int64)
    x1, y1 = np.minimum(x0 + 1, w - 1), np.minimum(y0 + 1, h - 1)
    gx, gy = f32(1) - fx, f32(1) - fy
    out = np.full(xf.shape + (c,), np.nan, f32)
    table = numpy_table()
    window = lanczos & covered & (x0 >= 2) & (x0 + 3 < w) & (y0 >= 2) & (y0 + 3 < h)
    px = np.minimum(np.floor(fx * f32(1024) + f32(0.5)), 1024).astype(np.int64)
    py = np.minimum(np.floor(fy * f32(1024) + f32(0.5)), 1024).astype(np.int64)
    wx, wy = table[px], table[py]

    def lobes(s, wt):
        pos = ((s[0] * wt[..., 0] + s[2] * wt[..., 2]) + s[3] * wt[..., 3]) + s[5] * wt[..., 5]
        neg = s[1] * wt[..., 1] + s[4] * wt[..., 4]
        psum = ((wt[..., 0] + wt[..., 2]) + wt[..., 3]) + wt[..., 5]
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            return np.where(np.abs(neg) <= f32(0.3) * np.abs(pos), pos + neg, pos / psum)

    for k in range(c):
        ch = img[..., k]
        s00, s10, s01, s11 = ch[y0, x0], ch[y0, x1], ch[y1, x0], ch[y1, x1]
        with np.errstate(invalid="ignore", over="ignore"):
            value = (s00 * gx + s10 * fx) * gy + (s01 * gx + s11 * fx) * fy
        ok = covered & np.isfinite(s00) & np.isfinite(s10) & np.isfinite(s01) & np.isfinite(s11)
        result = np.where(ok, value, f32(np.nan))
        if lanczos:
            xs = np.clip(x0[..., None] - 2 + np.arange(6), 0, w - 1)
            ys = np.clip(y0[..., None] - 2 + np.arange(6), 0, h - 1)
            rows = [lobes([ch[ys[..., r], xs[..., t]] for t in range(6)], wx) for r in range(6)]
            lz = lobes(rows, wy)
            use = window & np.isfinite(lz)
            result = np.where(use, lz, result)
        out[..., k] = result
    return out if frame.ndim == 3 else out[..., 0]


def assert_same_bits(got, want):
    assert got.shape == want.shape
    nan_got, nan_want = np.isnan(got), np.isnan(want)
    assert np.array_equal(nan_got, nan_want)
    assert np.array_equal(got[~nan_got].view(np.uint32), want[~nan_want].view(np.uint32))


def noisy_frame(shape, seed, holes=6):
    rng = np.random.default_rng(seed)
    frame = (rng.normal(100, 30, shape) + 400 * (rng.random(shape) < 0.02)).astype(np.float32)
    flat = frame.reshape(-1)
    flat[rng.choice(flat.size, holes, replace=False)] = np.nan
    return frame


# --- Tests --------------------------------------------------------------------------------------

def test_lanczos_table_matches_numpy_bit_for_bit(tmp_path):
    out = tmp_path / "table.f32"
    assert _tools.run_tool(TOOL, "lanczos-table", out) == {"rows": 1025}
    table = np.fromfile(out, "<f4").reshape(1025, 6)
    assert np.array_equal(table.view(np.uint32), numpy_table().view(np.uint32))
    np.testing.assert_allclose(
        table[512], [0.02445652, -0.1358696, 0.6114131, 0.6114131, -0.1358696, 0.02445652],
        rtol=5e-7)
    assert table[0][2] == 1 and table[1024][3] == 1
    assert table[0][5] == 0 and table[1024][0] == 0
    assert 0 < np.max(np.abs(table[0][[0, 1, 3, 4]])) < 1e-16


@pytest.mark.parametrize("shape", [(29, 37), (33, 41, 3)], ids=["mono", "rgb"])
@pytest.mark.parametrize("params", [(1.05, 0.3, -4.0, 6.5), (1.0, 0.0, 0.25, -0.75),
                                    (0.97, math.pi, 40.0, 30.0)],
                         ids=["rotated", "shifted", "half turn"])
def test_lanczos_and_bilinear_match_numpy_bit_for_bit(tmp_path, shape, params):
    frame = noisy_frame(shape, 4)
    region = (2, 1, 42, 33)
    xf, yf = similarity_points(params, region)
    for sampling in ["lanczos3", "bilinear"]:
        got = run(tmp_path, frame, (48, 36), region, sampling, similarity=list(params))
        assert_same_bits(got, render(frame, xf, yf, sampling == "lanczos3"))
        generic = run(tmp_path, frame, (48, 36), region, sampling, similarity=list(params),
                      inverse_similarity=True)
        assert_same_bits(generic, got)


def test_bilinear_against_scipy_on_interior_pixels(tmp_path):
    from scipy.ndimage import map_coordinates
    frame = noisy_frame((60, 80, 3), 8, holes=0)
    warp = {"order": 2, "centre": [40.0, 30.0], "scale": 40.0,
            "x": [38.5, 41.0, 1.5, 0.8, -0.4, 0.3], "y": [31.0, -0.9, 39.0, 0.2, 0.5, -0.6]}
    for geometry in [{"similarity": [1.02, -0.2, 3.0, -5.0]}, {"warp": warp}]:
        got = run(tmp_path, frame, (80, 60), (0, 0, 80, 60), **geometry)
        if "warp" in geometry:
            yy, xx = np.mgrid[0:60, 0:80].astype(np.float64)
            u, v = (xx - 40.0) / 40.0, (yy - 30.0) / 40.0
            terms = [np.ones_like(u), u, v, u * u, u * v, v * v]
            xf = sum(c * t for c, t in zip(warp["x"], terms))
            yf = sum(c * t for c, t in zip(warp["y"], terms))
        else:
            xf, yf = similarity_points(geometry["similarity"], (0, 0, 80, 60))
        inside = (xf >= 0) & (xf < 79) & (yf >= 0) & (yf < 59)
        assert inside.sum() > 2000
        for k in range(3):
            want = map_coordinates(frame[..., k].astype(np.float64), [yf, xf], order=1)
            np.testing.assert_allclose(got[..., k][inside], want[inside], rtol=1e-6)
        assert np.all(np.isnan(got[~((xf >= -1e-9) & (xf <= 79 + 1e-9) &
                                     (yf >= -1e-9) & (yf <= 59 + 1e-9))]))


def test_identity_returns_the_frame_with_nan_spread_to_upper_left_neighbours(tmp_path):
    frame = noisy_frame((20, 30), 2, holes=0)
    frame[7, 11] = np.nan
    frame[19, 29] = np.inf
    got = run(tmp_path, frame, (30, 20), (0, 0, 30, 20), similarity=[1, 0, 0, 0])
    want = frame.copy()
    for y, x in [(7, 11), (19, 29)]:
        want[max(y - 1, 0):y + 1, max(x - 1, 0):x + 1] = np.nan
    assert_same_bits(got, want)


def test_coverage_tolerance_and_the_last_column(tmp_path):
    frame = np.arange(12, dtype=np.float32).reshape(3, 4)
    # Grid x = 0 maps to x_f = -tx: 1e-10 left of the frame is sampled, 2e-9 left is not.
    for tx, covered in [(1e-10, True), (2e-9, False)]:
        got = run(tmp_path, frame, (4, 3), (0, 0, 1, 3), similarity=[1, 0, tx, 0])
        assert np.all(np.isfinite(got)) == covered and np.all(np.isnan(got)) != covered
    got = run(tmp_path, frame, (4, 3), (3, 0, 1, 3), similarity=[1, 0, 0, 0])
    assert got[:, 0].tolist() == [3.0, 7.0, 11.0]
    column = np.array([[1.0], [2.0], [4.0]], np.float32)
    # A frame one pixel wide is sampled in column 0 only; row 2 maps to y_f = 2.5, outside.
    got = run(tmp_path, column, (1, 3), (0, 0, 1, 3), similarity=[1, 0, 0, -0.5])
    assert got[:2, 0].tolist() == [1.5, 3.0] and np.isnan(got[2, 0])


def test_photosites_write_one_channel_of_the_nearest_site(tmp_path):
    rng = np.random.default_rng(1)
    frame = rng.random((6, 8, 3)).astype(np.float32)
    got = run(tmp_path, frame, (8, 6), (0, 0, 8, 6), ["RGGB", 0, 0], similarity=[1, 0, 0, 0])
    assert got[0, 0, 0] == frame[0, 0, 0] and np.all(np.isnan(got[0, 0, 1:]))
    tiles = {"RGGB": [[0, 1], [1, 2]], "BGGR": [[2, 1], [1, 0]],
             "GRBG": [[1, 0], [2, 1]], "GBRG": [[1, 2], [0, 1]]}
    for pattern, tile in tiles.items():
        for ox, oy in [(0, 0), (1, 0), (3, 2)]:
            got = run(tmp_path, frame, (8, 6), (0, 0, 8, 6), [pattern, ox, oy],
                      similarity=[1, 0, -0.4, 0.3])
            for y in range(6):
                for x in range(8):
                    rx, ry = min(math.floor(min(max(x + 0.4, 0), 7) + 0.5), 7), \
                        min(math.floor(min(max(y - 0.3, 0), 5) + 0.5), 5)
                    if y - 0.3 < -1e-9 or x + 0.4 > 7 + 1e-9:
                        assert np.all(np.isnan(got[y, x]))
                        continue
                    k = tile[(ry + oy) % 2][(rx + ox) % 2]
                    assert got[y, x, k] == frame[ry, rx, k]
                    assert np.isnan(np.delete(got[y, x], k)).all()


@pytest.mark.parametrize("case,message", [
    ({"sampling": ["RGGB", 0, 0], "similarity": [0, 0, 0, 0]},
     "photosite sampling needs a debayered three-channel source"),
    ({"similarity": [0, 0, 0, 0]}, "resampling transform must be finite with a positive scale"),
    ({"similarity": [-1, 0, 0, 0]},
     "resampling transform must be finite with a positive scale"),
    ({"warp": {"order": 3, "centre": [0, 0], "scale": 1, "x": [0, 1, 0], "y": [0, 0, 1]}},
     "polynomial warp must be order 1 or 2 with finite coefficients"),
    ({"warp": {"order": 1, "centre": [0, 0], "scale": 1, "x": [0, 1, 0, 0], "y": [0, 0, 1]}},
     "polynomial warp must be order 1 or 2 with finite coefficients"),
    ({"grid": [0, 5]}, "resampling reference dimensions must be non-zero"),
    ({"region": [0, 0, 0, 5]}, "resampling region dimensions must be non-zero"),
    ({"region": [2**64 - 1, 0, 1, 1]}, "resampling region dimensions overflow"),
    ({"region": [1, 0, 10, 5]}, "resampling region exceeds the reference grid"),
    ({"region": [0, 1, 10, 5]}, "resampling region exceeds the reference grid"),
])
def test_refusals(tmp_path, case, message):
    frame = np.ones((5, 10), np.float32)
    args = {"grid": (10, 5), "region": (0, 0, 10, 5), "sampling": "bilinear",
            "similarity": [1, 0, 0, 0]}
    if "warp" in case:
        del args["similarity"]
    args.update(case)
    assert run(tmp_path, frame, check=False, **args) == "registration failed: " + message
    edge = dict(args, region=(0, 0, 10, 5), grid=(10, 5))
    if "region" in case or "grid" in case:
        assert run(tmp_path, frame, **edge).shape == (5, 10)


def test_lanczos_de_ringing_and_phase_rounding(tmp_path):
    # Output pixel 0 samples x_f = 6.5, y_f = 6: a lone 1 at tap 1 (column 5) gives pos = 0 and
    # |neg| > 0, so the positive taps alone (all 0) decide: 0, not the negative six-tap sum.
    for column in [5, 8]:
        frame = np.zeros((12, 12), np.float32)
        frame[6, column] = 1.0
        got = run(tmp_path, frame, (12, 12), (0, 0, 1, 1), "lanczos3", similarity=[1, 0, -6.5, -6])
        assert got[0, 0] == 0.0 and not np.signbit(got[0, 0])
    # A fraction of 0.9996 takes phase 1024: the sample of column x0 + 1 with weight 1.
    frame = np.tile(np.arange(12, dtype=np.float32) ** 2, (12, 1))
    got = run(tmp_path, frame, (12, 12), (0, 0, 1, 1), "lanczos3",
              similarity=[1, 0, -5.9996, -6])
    assert got[0, 0] == 36.0
    # Equal samples give the value back at every phase.
    frame = np.full((12, 12), 7.25, np.float32)
    got = run(tmp_path, frame, (12, 12), (2, 2, 8, 8), "lanczos3", similarity=[1, 0.01, 0.3, 0.1])
    np.testing.assert_allclose(got, 7.25, rtol=1e-6)
    # Near the edge the window does not fit and bilinear decides.
    frame = np.tile(np.arange(12, dtype=np.float32) ** 2, (12, 1))
    got = run(tmp_path, frame, (12, 12), (0, 0, 2, 1), "lanczos3", similarity=[1, 0, -0.5, -6])
    assert got[0].tolist() == [0.5, 2.5]


def test_wide_regions_walked_in_blocks_match_numpy(tmp_path):
    frame = noisy_frame((37, 700, 3), 12, holes=20)
    params = (1.01, -0.05, 6.0, 20.0)
    region = (5, 3, 690, 34)
    xf, yf = similarity_points(params, region)
    for sampling in ["lanczos3", "bilinear"]:
        got = run(tmp_path, frame, (700, 40), region, sampling, similarity=list(params))
        assert_same_bits(got, render(frame, xf, yf, sampling == "lanczos3"))
