"""Scene layers through the test-only parallax tool against NumPy renderings of their rules:
box blur, pull-push fill, plane lifting with transmissions, Gaussian smoothing, dust from a map
and from star counts; every output the same whatever the thread count."""
import json
import os
import subprocess

import numpy as np
import pytest

from _tools import requires, tool_path

TOOL = tool_path("quorb_parallax")
pytestmark = requires(TOOL)

F32 = np.float32


def run_layers(tmp_path, request, threads=None):
    path = tmp_path / "request.json"
    path.write_text(json.dumps(request))
    env = dict(os.environ)
    if threads is not None:
        env["QUORB_NUM_THREADS"] = str(threads)
    out = subprocess.run([str(TOOL), "layers", str(path)], check=True, capture_output=True,
                         text=True, env=env)
    return json.loads(out.stdout)


def save(tmp_path, name, array):
    path = tmp_path / name
    np.ascontiguousarray(array).tofile(path)
    return str(path)


def load(path, shape=None, dtype="<f4"):
    a = np.fromfile(path, dtype=dtype)
    return a.reshape(shape) if shape is not None else a


# --- NumPy renderings ---

def np_blur_line(line, r):
    n = len(line)
    out = np.empty(n, F32)
    s = 0.0
    for i in range(min(r, n)):
        s += float(line[i])
    for i in range(n):
        if i + r < n:
            s += float(line[i + r])
        if i > r:
            s -= float(line[i - r - 1])
        count = min(i + r, n - 1) - max(i - r, 0) + 1
        out[i] = F32(s / count)
    return out


def np_box_blur(mask, r):
    m = mask.astype(F32).copy()
    for _ in range(3):
        for y in range(m.shape[0]):
            m[y] = np_blur_line(m[y].copy(), r)
        for x in range(m.shape[1]):
            m[:, x] = np_blur_line(m[:, x].copy(), r)
    return m


def np_sample(img, x, y):
    h, w, _ = img.shape
    x, y = F32(x), F32(y)
    x0, y0 = int(np.floor(x)), int(np.floor(y))
    fx, fy = F32(x - F32(x0)), F32(y - F32(y0))
    if x0 >= 0 and y0 >= 0 and x0 + 1 < w and y0 + 1 < h:
        p00, p10, p01, p11 = img[y0, x0], img[y0, x0 + 1], img[y0 + 1, x0], img[y0 + 1, x0 + 1]
        top = p00 + (p10 - p00) * fx
        bottom = p01 + (p11 - p01) * fx
        return (top + (bottom - top) * fy).astype(F32)
    out = np.zeros(3, F32)
    for px, py, wt in ((x0, y0, (F32(1) - fx) * (F32(1) - fy)), (x0 + 1, y0, fx * (F32(1) - fy)),
                       (x0, y0 + 1, (F32(1) - fx) * fy), (x0 + 1, y0 + 1, fx * fy)):
        if 0 <= px < w and 0 <= py < h:
            out = (out + img[py, px] * F32(wt)).astype(F32)
    return out


def np_fill(far, weight):
    levels = [(far.astype(F32).copy(), np.clip(weight.astype(F32), 0, 1))]
    while levels[-1][0].shape[0] > 1 or levels[-1][0].shape[1] > 1:
        light, wt = levels[-1]
        h, w = wt.shape
        nh, nw = (h + 1) // 2, (w + 1) // 2
        nl = np.zeros((nh, nw, 3), F32)
        nwt = np.zeros((nh, nw), F32)
        for y in range(nh):
            for x in range(nw):
                s = F32(0)
                acc = np.zeros(3, F32)
                for dy in (0, 1):
                    for dx in (0, 1):
                        cy, cx = 2 * y + dy, 2 * x + dx
                        if cy < h and cx < w:
                            s = F32(s + wt[cy, cx])
                            acc = (acc + wt[cy, cx] * light[cy, cx]).astype(F32)
                if s > 0:
                    nl[y, x] = (acc / s).astype(F32)
                nwt[y, x] = min(s, F32(1))
        levels.append((nl, nwt))
    for n in range(len(levels) - 2, -1, -1):
        light, wt = levels[n]
        coarse = levels[n + 1][0]
        ch, cw, _ = coarse.shape
        for y in range(light.shape[0]):
            for x in range(light.shape[1]):
                w = wt[y, x]
                if w >= 1:
                    continue
                sx = min(max((F32(x) - F32(0.5)) * F32(0.5), F32(0)), F32(cw - 1))
                sy = min(max((F32(y) - F32(0.5)) * F32(0.5), F32(0)), F32(ch - 1))
                c = np_sample(coarse, sx, sy)
                light[y, x] = ((F32(1) - w) * c + w * light[y, x]).astype(F32)
    return levels[0][0]


def np_lift(far, box, mask, dark):
    """lift_region over a region covering the box (no planes behind)."""
    H, W, _ = far.shape
    x0, y0, w, h = box
    a = max(16, max(w, h) // 2)
    wx0, wy0 = max(x0 - a, 0), max(y0 - a, 0)
    wx1, wy1 = min(W, x0 + w + a), min(H, y0 + h + a)
    weight = np.ones((wy1 - wy0, wx1 - wx0), F32)
    weight[y0 - wy0:y0 - wy0 + h, x0 - wx0:x0 - wx0 + w] = F32(1) - mask
    fill = np_fill(far[wy0:wy1, wx0:wx1], weight)
    far = far.copy()
    light = np.zeros((h, w, 3), F32)
    trans = np.ones((h, w, 3), F32)
    level = F32(0.95)
    for r in range(h):
        for c in range(w):
            u = mask[r, c]
            if u <= 0:
                continue
            x, y = x0 + c, y0 + r
            f = fill[y - wy0, x - wx0]
            p = far[y, x].copy()
            for k in range(3):
                if p[k] > f[k] / level:
                    e = F32((p[k] - f[k] / level) * u)
                    light[r, c, k] = e
                    p[k] = F32(p[k] - e)
                elif f[k] > 0 and dark:
                    q = F32(F32(p[k] / f[k]) / level)
                    if q < 1:
                        t = F32(F32(1) - (F32(1) - max(q, F32(0.01))) * u)
                        trans[r, c, k] = t
                        p[k] = F32(p[k] / t)
            far[y, x] = p
    return far, light, trans


def np_smooth(values, columns, rows, sigma):
    r = int(np.ceil(3 * sigma))
    w = np.array([np.exp(-k * k / (2 * sigma * sigma)) for k in range(-r, r + 1)]).astype(F32)
    g = values.reshape(rows, columns).astype(F32).copy()

    def one(line):
        n = len(line)
        out = np.empty(n, F32)
        for i in range(n):
            s = F32(0)
            norm = F32(0)
            for k in range(-r, r + 1):
                if 0 <= i + k < n:
                    s = F32(s + line[i + k] * w[k + r])
                    norm = F32(norm + w[k + r])
            out[i] = s / norm
        return out

    for y in range(rows):
        g[y] = one(g[y].copy())
    for x in range(columns):
        g[:, x] = one(g[:, x].copy())
    return g.ravel()


def cell_box(cell, columns, rows, width, height, i, j):
    x0 = min(width, int(i * cell))
    x1 = min(width, int((i + 1) * cell)) if i + 1 < columns else width
    y0 = min(height, int(j * cell))
    y1 = min(height, int((j + 1) * cell)) if j + 1 < rows else height
    return x0, y0, x1, y1


def np_dust_at(values, cell, columns, rows, x, y):
    fx = min(max(x / cell - 0.5, 0.0), columns - 1)
    fy = min(max(y / cell - 0.5, 0.0), rows - 1)
    x0, y0 = int(np.floor(fx)), int(np.floor(fy))
    x1, y1 = min(x0 + 1, columns - 1), min(y0 + 1, rows - 1)
    tx, ty = F32(fx - x0), F32(fy - y0)
    v = values.reshape(rows, columns)
    one = F32(1)
    return F32((one - ty) * ((one - tx) * v[y0, x0] + tx * v[y0, x1])
               + ty * ((one - tx) * v[y1, x0] + tx * v[y1, x1]))


def np_with_darkness(coarse, cell, columns, rows, reference, opacity, light, xy):
    """The refined 16-pixel dust grid: the coarse transmission at each cell centre, lowered
    where the cell is dark against its 6-cell surroundings and short of the stars expected."""
    H, W = light.shape[:2]
    c = min(cell, 16.0)
    fc, fr = max(1, int(W / c)), max(1, int(H / c))
    bright = np.empty(fc * fr, F32)
    area = np.empty(fc * fr, F32)
    for j in range(fr):
        for i in range(fc):
            x0, y0, x1, y1 = cell_box(c, fc, fr, W, H, i, j)
            a = F32(max(1, (x1 - x0) * (y1 - y0)))
            bright[j * fc + i] = light[y0:y1, x0:x1].astype(F32).sum(axis=2).sum() / F32(3) / a
            area[j * fc + i] = a
    b6 = np_smooth(bright, fc, fr, 6.0)
    bmin = np.nanmin(bright)
    counts = np.zeros(fc * fr, F32)
    for x, y in xy:
        if 0 <= x < W and 0 <= y < H:
            counts[min(fr - 1, int(y // c)) * fc + min(fc - 1, int(x // c))] += 1
    counts = np_smooth(counts, fc, fr, 2.0)
    expected = np_smooth(area * F32(reference), fc, fr, 2.0)
    out = np.empty(fc * fr, F32)
    for j in range(fr):
        for i in range(fc):
            k = j * fc + i
            s = np_dust_at(coarse, cell, columns, rows, (i + 0.5) * c, (j + 0.5) * c)
            spread = F32(b6[k] - bmin)
            t = np.clip((bright[k] - bmin) / spread, 0, 1) if spread > F32(0.05) * b6[k] else 1
            d = np.clip(F32(2) * (F32(1) - min(F32(1), counts[k] / max(expected[k],
                                                                    F32(1.1754944e-38)))), 0, 1)
            p = F32(F32(1) - (F32(1) - F32(t)) * F32(d)) ** F32(opacity)
            out[k] = max(F32(0.01), s if np.isnan(p) else min(s, p))
    return out


# --- tests ---

@pytest.mark.parametrize("shape,radius", [((9, 13), 2), ((1, 7), 3), ((20, 5), 1)])
def test_box_blur_matches_numpy_bit_for_bit(tmp_path, shape, radius):
    rng = np.random.default_rng(7)
    mask = (rng.random(shape) > 0.6).astype(F32)
    h, w = shape
    ref = np_box_blur(mask, radius)
    for threads in (1, 4):
        run_layers(tmp_path, {"op": "blur", "out": str(tmp_path / "b"), "width": w, "height": h,
                              "mask": save(tmp_path, "m.f32", mask), "radius": radius}, threads)
        np.testing.assert_array_equal(load(tmp_path / "b.f32", shape), ref)


def test_outline_region_is_the_blurred_even_odd_fill(tmp_path):
    rings = [[[10.0, 10.0], [40.0, 12.0], [25.0, 38.0]]]
    r = run_layers(tmp_path, {"op": "outline", "out": str(tmp_path / "o"), "width": 60,
                              "height": 50, "rings": rings})
    x0, y0, w, h = r["region"]
    got = load(tmp_path / "o.mask.f32", (h, w))
    # Rasterise on the outline box (margin 2F + 2 with F = 3), blur with R = 2, compare on the
    # trimmed box.
    xs = [p[0] for p in rings[0]]
    ys = [p[1] for p in rings[0]]
    F = max(max(max(xs) - min(xs), max(ys) - min(ys)) / 30, 3)
    M = 2 * F + 2
    bx0, bx1 = max(int(np.floor(min(xs) - M)), 0), min(60, int(np.ceil(max(xs) + M)) + 1)
    by0, by1 = max(int(np.floor(min(ys) - M)), 0), min(50, int(np.ceil(max(ys) + M)) + 1)
    raster = np.zeros((by1 - by0, bx1 - bx0), F32)
    pts = rings[0]
    for r_ in range(by1 - by0):
        y = by0 + r_
        xsx = []
        for i in range(len(pts)):
            a, b = pts[i], pts[(i + 1) % len(pts)]
            if (a[1] <= y) != (b[1] <= y):
                xsx.append(a[0] + (b[0] - a[0]) * (y - a[1]) / (b[1] - a[1]))
        xsx.sort()
        for k in range(0, len(xsx) - 1, 2):
            lo = min(max(int(np.ceil(xsx[k] - bx0)), 0), bx1 - bx0)
            hi = min(max(int(np.ceil(xsx[k + 1] - bx0)), 0), bx1 - bx0)
            raster[r_, lo:hi] = 1
    blurred = np_box_blur(raster, max(int(np.floor(F / 2 + 0.5)), 1))
    np.testing.assert_array_equal(got, blurred[y0 - by0:y0 - by0 + h, x0 - bx0:x0 - bx0 + w])


def test_pull_push_fill_matches_numpy(tmp_path):
    rng = np.random.default_rng(3)
    h, w = 11, 14
    far = rng.random((h, w, 3)).astype(F32)
    weight = np.ones((h, w), F32)
    weight[3:8, 4:10] = 0
    weight[2, 2] = F32(0.25)
    ref = np_fill(far, weight)
    for threads in (1, 4):
        run_layers(tmp_path, {"op": "fill", "out": str(tmp_path / "f"), "width": w, "height": h,
                              "far": save(tmp_path, "far.f32", far),
                              "weight": save(tmp_path, "w.f32", weight)}, threads)
        np.testing.assert_array_equal(load(tmp_path / "f.f32", (h, w, 3)), ref)


@pytest.mark.parametrize("dark", [True, False])
def test_plane_lifting_matches_numpy(tmp_path, dark):
    rng = np.random.default_rng(11)
    H, W = 48, 56
    far = (F32(0.2) + F32(0.02) * rng.random((H, W, 3))).astype(F32)
    far[20:28, 20:30] *= F32(3)   # glowing
    far[22:26, 34:40] *= F32(0.3)  # dark
    box = (18, 18, 24, 12)
    mask = np.clip(rng.random((12, 24)) * 2, 0, 1).astype(F32)
    mask[0] = 0
    ref_far, ref_light, ref_trans = np_lift(far, box, mask, dark)
    for threads in (1, 4):
        r = run_layers(tmp_path, {"op": "lift", "out": str(tmp_path / "l"), "width": W,
                                  "height": H, "far": save(tmp_path, "far.f32", far),
                                  "box": list(box), "mask": save(tmp_path, "m.f32", mask),
                                  "dark": dark, "distance": 100.0}, threads)
        assert r["plane"]["lit"] is True
        assert r["plane"]["dusty"] is dark
        np.testing.assert_array_equal(load(tmp_path / "l.far.f32", (H, W, 3)), ref_far)
        np.testing.assert_array_equal(load(tmp_path / "l.light.f32", (12, 24, 3)), ref_light)
        if dark:
            np.testing.assert_array_equal(load(tmp_path / "l.trans.f32", (12, 24, 3)), ref_trans)


def test_gaussian_smoothing_matches_numpy(tmp_path):
    rng = np.random.default_rng(5)
    v = rng.random(9 * 6).astype(F32)
    for sigma in (0.7, 1.5, 2.0):
        run_layers(tmp_path, {"op": "smooth", "out": str(tmp_path / "s"), "columns": 9,
                              "rows": 6, "sigma": sigma, "values": save(tmp_path, "v.f32", v)})
        np.testing.assert_array_equal(load(tmp_path / "s.f32"), np_smooth(v, 9, 6, sigma))


@pytest.mark.parametrize("map_shape,image", [((50, 100), (1000, 500)), ((37, 61), (122, 74)),
                                             ((400, 800), (200, 100))])
def test_dust_from_a_map_matches_numpy(tmp_path, map_shape, image):
    mh, mw = map_shape
    W, H = image
    rng = np.random.default_rng(2)
    m = rng.random(map_shape).astype(F32)
    r = run_layers(tmp_path, {"op": "dustmap", "out": str(tmp_path / "d"), "width": W,
                              "height": H, "map": save(tmp_path, "m.f32", m), "map_width": mw,
                              "map_height": mh})
    d = r["dust"]
    cell = max(W / mw, 4.0)
    cols, rows = max(1, int(W / cell)), max(1, int(H / cell))
    assert (d["cell"], d["columns"], d["rows"], d["from_map"]) == (cell, cols, rows, True)
    sx, sy = mw / W, mh / H
    ref = np.empty(cols * rows, F32)

    def span(lo, hi, s, n):
        first = max(0, int(np.ceil(lo * s - 0.5)))
        last = min(n - 1, int(np.ceil(hi * s - 0.5)) - 1)
        if first > last:
            first = last = min(n - 1, int(np.floor((lo + hi) * 0.5 * s)))
        return first, last

    for j in range(rows):
        for i in range(cols):
            x0, y0, x1, y1 = cell_box(cell, cols, rows, W, H, i, j)
            c0, c1 = span(x0, x1, sx, mw)
            r0, r1 = span(y0, y1, sy, mh)
            s = F32(0)
            n = F32(0)
            for rr in range(r0, r1 + 1):
                for cc in range(c0, c1 + 1):
                    s = F32(s + m[rr, cc])
                    n = F32(n + 1)
            ref[j * cols + i] = (F32(1) - s / n) * F32(0.99) + F32(0.01)
    np.testing.assert_array_equal(load(tmp_path / "d.map.f32"), ref)


def test_dust_from_star_counts_matches_numpy_and_threads(tmp_path):
    rng = np.random.default_rng(9)
    W, H = 640, 480
    xy = np.column_stack([rng.random(3000) * W, rng.random(3000) * H])
    keep = ~((np.abs(xy[:, 0] - 320) < 120) & (np.abs(xy[:, 1] - 240) < 90))
    xy = xy[keep]
    light = np.full((H, W, 3), 0.3, F32)
    light[150:330, 200:440] = F32(0.02)
    request = {"op": "starcounts", "out": str(tmp_path / "c"), "width": W, "height": H,
               "stars": save(tmp_path, "s.f64", xy.astype("<f8")), "opacity": 3.0,
               "light": save(tmp_path, "light.f32", light)}
    r = run_layers(tmp_path, request, 1)
    d = r["coarse"]
    n = len(xy)
    cell = min(max(np.sqrt(W * H * 30 / n), 16.0), 512.0)
    cols, rows = max(1, int(W / cell)), max(1, int(H / cell))
    assert (d["cell"], d["columns"], d["rows"], d["from_map"]) == (cell, cols, rows, False)
    counts = np.zeros(cols * rows, F32)
    for x, y in xy:
        counts[min(rows - 1, int(y // cell)) * cols + min(cols - 1, int(x // cell))] += 1
    dens = np.empty_like(counts)
    for j in range(rows):
        for i in range(cols):
            x0, y0, x1, y1 = cell_box(cell, cols, rows, W, H, i, j)
            dens[j * cols + i] = counts[j * cols + i] / F32(max(1, (x1 - x0) * (y1 - y0)))
    dens = np_smooth(dens, cols, rows, 1.5)
    ref_density = np.sort(dens)[9 * len(dens) // 10]
    assert d["reference"] == pytest.approx(float(ref_density), rel=0, abs=0)
    coarse = np.maximum(F32(0.01), np.minimum(F32(1), dens / ref_density) ** F32(3)).astype(F32)
    np.testing.assert_allclose(load(tmp_path / "c.coarse.f32"), coarse, rtol=0, atol=1e-6)
    fine = load(tmp_path / "c.fine.f32")
    assert r["fine"]["cell"] == 16.0
    # The dark starless hole falls to the floor; clear sky stays near 1.
    fc = r["fine"]["columns"]
    assert fine[(240 // 16) * fc + 320 // 16] == F32(0.01)
    assert fine[2 * fc + 2] > 0.5
    want = np_with_darkness(coarse, cell, cols, rows, ref_density, 3.0, light, xy)
    np.testing.assert_allclose(fine, want, rtol=0, atol=2e-5)
    first = {p: load(p) for p in (tmp_path / "c.coarse.f32", tmp_path / "c.fine.f32")}
    run_layers(tmp_path, request, 4)
    for p, v in first.items():
        np.testing.assert_array_equal(load(p), v)


def test_sprites_do_not_depend_on_the_thread_count(tmp_path):
    rng = np.random.default_rng(4)
    W, H = 160, 120
    yy, xx = np.mgrid[0:H, 0:W]
    stars_img = np.zeros((H, W, 3), F32)
    stars = []
    for _ in range(40):
        x, y = rng.random() * W, rng.random() * H
        peak, s = rng.random() * 0.8 + 0.05, rng.random() * 1.5 + 0.6
        stars_img += (peak * np.exp(-((xx - x) ** 2 + (yy - y) ** 2) / (2 * s * s)))[..., None]
        stars.append([x, y, float(rng.choice([100.0, 300.0, 500.0, 505.0]))])
    stars_img = stars_img.astype(F32)
    starless = np.full((H, W, 3), 0.1, F32)
    request = {"op": "sprites", "out": str(tmp_path / "sp"), "width": W, "height": H,
               "starless": save(tmp_path, "a.f32", starless),
               "stars": save(tmp_path, "b.f32", stars_img), "list": stars, "background": 500.0,
               "unmatched": 515.0, "max_stars": 25}
    r1 = run_layers(tmp_path, request, 1)
    files = sorted(tmp_path.glob("sp.*.f32"))
    first = {p.name: p.read_bytes() for p in files}
    r4 = run_layers(tmp_path, request, 4)
    assert r1 == r4
    assert {p.name: p.read_bytes() for p in sorted(tmp_path.glob("sp.*.f32"))} == first
    # Light is conserved: what the sprites took out of the field is in them or in the far field.
    field = load(tmp_path / "sp.field.f32", (H, W, 3))
    far = load(tmp_path / "sp.far.f32", (H, W, 3))
    total = field.sum(dtype=np.float64) + (far - starless).sum(dtype=np.float64)
    for n, (left, top, w, h, _d) in enumerate(r1["sprites"]):
        total += load(tmp_path / f"sp.sprite{n}.f32").sum(dtype=np.float64)
    assert 0 < len(r1["sprites"]) <= 25
    assert total <= stars_img.sum(dtype=np.float64) * (1 + 1e-5)
