"""Frame noise, normalization fits and reference scores, checked through the stacking test tool
against NumPy float32 renderings of the same rules (bit for bit), photutils aperture photometry
and synthetic frames of known gain and offset."""
import json

import numpy as np
import pytest

import _tools

TOOL = _tools.tool_path("quorb_stacking")
pytestmark = _tools.requires(TOOL)

F32 = np.float32


class Job:
    """Writes images as raw float32 files and runs `normalize` jobs."""

    def __init__(self, tmp_path):
        self.dir = tmp_path
        self.count = 0

    def image(self, a):
        a = np.asarray(a, dtype="<f4")
        h, w = a.shape[:2]
        c = 1 if a.ndim == 2 else a.shape[2]
        self.count += 1
        path = self.dir / f"image{self.count}.f32"
        a.tofile(path)
        return [str(path), w, h, c]

    def run(self, **job):
        path = self.dir / "job.json"
        path.write_text(json.dumps(job))
        return _tools.run_tool(TOOL, "normalize", path)


@pytest.fixture
def job(tmp_path):
    return Job(tmp_path)


def median32(v):
    """The engine's median: the middle value, or (lower + upper) × 0.5 in float32."""
    v = np.sort(np.asarray(v, dtype=F32))
    n = len(v)
    if n % 2:
        return v[n // 2]
    return F32(F32(v[n // 2 - 1] + v[n // 2]) * F32(0.5))


def spread32(v, m):
    return F32(F32(1.4826) * median32(np.abs(np.asarray(v, dtype=F32) - m)))


def bits(x):
    return np.float32(x).view(np.uint32)


# --- frame noise -------------------------------------------------------------------------------

def noise_reference(img):
    img = np.asarray(img, dtype=F32)
    if img.ndim == 2:
        img = img[..., None]
    h, w, c = img.shape
    k = max(1, -(-(h - 2) // 512))
    rows = np.arange(1, h - 1, k)
    out = []
    for ch in range(c):
        p = img[..., ch]
        s = p[rows, 1:-1]
        lists = []
        for first, last in ((p[rows, :-2], p[rows, 2:]), (p[rows - 1, 1:-1], p[rows + 1, 1:-1])):
            with np.errstate(invalid="ignore"):
                d = (first - (s + s)) + last
            keep = np.isfinite(s) & np.isfinite(first) & np.isfinite(last)
            lists.append(d[keep])
        if min(len(d) for d in lists) < 1024:
            return None
        sig = []
        for d in lists:
            m = median32(d)
            mad = median32(np.abs(d - m))
            sig.append((float(mad) * 1.4826) / 2.449489742783178)
        out.append(float(F32(max(sig))))
    return out


@pytest.mark.parametrize("shape, seed", [((37, 41), 1), ((1100, 60, 3), 2), ((514, 40), 3)])
def test_frame_noise_matches_numpy_bit_for_bit(job, shape, seed):
    rng = np.random.default_rng(seed)
    ramp = np.linspace(0, 50, shape[1]).reshape((1, shape[1]) + (1,) * (len(shape) - 2))
    img = (rng.normal(100, 5, shape) + ramp).astype(F32)
    img[rng.random(shape) < 0.01] = np.nan
    got = job.run(op="noise", image=job.image(img))["noise"]
    want = noise_reference(img)
    assert want is not None
    assert [bits(g) for g in got] == [bits(w) for w in want]


def test_frame_noise_too_few_differences(job):
    img = np.random.default_rng(4).normal(0, 1, (34, 33)).astype(F32)
    assert job.run(op="noise", image=job.image(img))["noise"] is None
    assert noise_reference(img) is None


# --- region fits and tile medians --------------------------------------------------------------

def region_reference(ref, src, channel, x0, y0, rw, rh, stride_base, minimum):
    n = rw * rh
    k = max(1, n // stride_base)
    s = np.arange(0, n, k)
    x = x0 + s % rw
    y = y0 + s // rw
    r = ref[y, x, channel]
    v = src[y, x, channel]
    keep = np.isfinite(r) & np.isfinite(v)
    r, v = r[keep], v[keep]
    if len(r) < minimum:
        return None
    return r, v


def fit_reference(ref, src, channel, region):
    pairs = region_reference(ref, src, channel, *region, 20000, 32)
    if pairs is None:
        return "too few overlapping finite pixels for normalization"
    r, v = pairs
    m_r, m_s = median32(r), median32(v)
    s_r, s_s = spread32(r, m_r), spread32(v, m_s)
    if not np.isfinite(s_r) or not np.isfinite(s_s) or s_s <= F32(1e-8):
        return "normalization region has no usable dispersion"
    gain = F32(s_r / s_s)
    return [gain, F32(m_r - F32(gain * m_s))]


def medians_reference(ref, src, channel, region):
    pairs = region_reference(ref, src, channel, *region, 4000, 64)
    return None if pairs is None else [median32(pairs[0]), median32(pairs[1])]


@pytest.mark.parametrize("region", [(0, 0, 300, 200), (17, 5, 200, 195), (250, 150, 50, 50),
                                    (3, 3, 8, 7), (0, 0, 200, 200)])
def test_region_fit_and_tile_medians_bit_for_bit(job, region):
    rng = np.random.default_rng(sum(region))
    ref = rng.normal(500, 80, (200, 300, 3)).astype(F32)
    src = (ref * F32(0.7) + rng.normal(20, 3, ref.shape)).astype(F32)
    src[rng.random(src.shape) < 0.05] = np.nan
    ref[rng.random(ref.shape) < 0.02] = np.inf
    a, b = job.image(ref), job.image(src)
    for channel in range(3):
        got = job.run(op="region", reference=a, source=b, channel=channel, region=list(region))
        want = fit_reference(ref, src, channel, region)
        if isinstance(want, str):
            assert got["fit"] == want
        else:
            assert [bits(g) for g in got["fit"]] == [bits(w) for w in want]
        want_m = medians_reference(ref, src, channel, region)
        if want_m is None:
            assert got["medians"] is None
        else:
            assert [bits(g) for g in got["medians"]] == [bits(w) for w in want_m]


def test_synthetic_frame_gives_back_gain_and_offset(job):
    rng = np.random.default_rng(9)
    ref = (rng.gamma(2.0, 300.0, (400, 500)) + 1000).astype(F32)
    a, b = 1.8, -250.0
    src = ((ref - b) / a + rng.normal(0, 2.0, ref.shape)).astype(F32)
    got = job.run(op="estimate", reference=job.image(ref), source=job.image(src),
                  mode={"mode": "global"}, gains=None)
    assert got["tiles_x"] == 1 and got["tile_size"] == 500
    assert got["gains"][0] == pytest.approx(a, rel=0.01)
    # The offset's error is the gain error times the median level.
    assert got["offsets"][0] == pytest.approx(b, abs=0.01 * a * float(np.median(src)) + 5)
    local = job.run(op="estimate", reference=job.image(ref), source=job.image(src),
                    mode={"mode": "local", "options": {"tile_size": 128}}, gains=None)
    assert (local["tiles_x"], local["tiles_y"]) == (4, 4)
    assert np.allclose(local["gains"], a, rtol=0.03)


def test_estimate_failures_carry_their_messages(job):
    flat = np.full((50, 100), 3.0, F32)
    noisy = np.random.default_rng(1).normal(0, 1, (50, 100)).astype(F32)
    got = job.run(op="estimate", reference=job.image(noisy), source=job.image(flat),
                  mode={"mode": "global"}, gains=None)
    assert got["error"] == "normalization failed: normalization region has no usable dispersion"
    got = job.run(op="estimate", reference=job.image(noisy), source=job.image(noisy),
                  mode={"mode": "local", "options": {"tile_size": 16}}, gains=None)
    assert got["error"] == ("normalization failed: too few overlapping finite pixels for "
                            "normalization")


# --- fill and smooth ---------------------------------------------------------------------------

def fill_reference(values, tx, ty, fallback):
    g = [[values[y * tx + x] for x in range(tx)] for y in range(ty)]
    if all(v is None for row in g for v in row):
        return [float(F32(fallback))] * (tx * ty)

    def window(snap, x, y, centre):
        out = []
        for yy in range(max(0, y - 1), min(ty, y + 2)):
            for xx in range(max(0, x - 1), min(tx, x + 2)):
                if (xx, yy) == (x, y) and not centre:
                    continue
                if snap[yy][xx] is not None:
                    out.append(np.float64(snap[yy][xx]))
        return out

    while any(v is None for row in g for v in row):
        snap = [row[:] for row in g]
        for y in range(ty):
            for x in range(tx):
                if snap[y][x] is None:
                    w = window(snap, x, y, False)
                    if w:
                        g[y][x] = float(F32(sum(w) / len(w)))
    snap = [row[:] for row in g]
    return [float(F32(sum(window(snap, x, y, True)) / len(window(snap, x, y, True))))
            for y in range(ty) for x in range(tx)]


@pytest.mark.parametrize("tx, ty, present", [(3, 3, [0]), (7, 5, [3, 17, 30]), (1, 1, [0]),
                                             (4, 6, []), (9, 2, list(range(0, 18, 2))),
                                             (5, 5, list(range(25)))])
def test_fill_and_smooth_matches_numpy(job, tx, ty, present):
    rng = np.random.default_rng(tx * 10 + ty)
    channels = 2
    values = [None] * (tx * ty * channels)
    for n in present:
        values[n * channels + 1] = float(F32(rng.normal(10, 4)))
    for n in range(tx * ty):
        values[n * channels] = 99.0
    got = job.run(op="fill", values=values, tiles=[tx, ty], channels=channels, channel=1,
                  fallback=-2.5)["values"]
    want = fill_reference([values[n * channels + 1] for n in range(tx * ty)], tx, ty, -2.5)
    assert got[1::2] == want
    assert got[0::2] == [99.0] * (tx * ty)


# --- photometric gains -------------------------------------------------------------------------

def place_stars(rng, count, w, h):
    """Star centres whose pixel distances stay clear of 5, 8 and 12 pixels."""
    stars = []
    yy, xx = np.mgrid[-14:15, -14:15]
    while len(stars) < count:
        x, y = rng.uniform(20, w - 20), rng.uniform(20, h - 20)
        d = np.hypot(xx + round(x) - x, yy + round(y) - y)
        if min(np.abs(d - r).min() for r in (5, 8, 12)) < 1e-3:
            continue
        if all(np.hypot(x - sx, y - sy) > 30 for sx, sy in stars):
            stars.append((x, y))
    return stars


def test_photometric_gains_against_photutils(job):
    photutils = pytest.importorskip("photutils.aperture")
    rng = np.random.default_rng(21)
    w, h = 320, 240
    stars = place_stars(rng, 25, w, h)
    yy, xx = np.mgrid[0:h, 0:w]

    def field(sky, scales):
        img = np.full((h, w), sky, np.float64) + 0.02 * xx + rng.normal(0, 1.0, (h, w))
        for (x, y), s in zip(stars, scales):
            img += s * 3000 * np.exp(-((xx - x) ** 2 + (yy - y) ** 2) / (2 * 1.5 ** 2))
        return img.astype(F32)

    ref = field(200.0, np.ones(len(stars)))
    src = field(50.0, rng.uniform(0.45, 0.55, len(stars)))
    ref[h - 1, w - 1] = 1e6  # the channel maximum: no aperture reaches 0.85 of it
    got = job.run(op="photometric", reference=job.image(ref), source=job.image(src),
                  stars=[list(s) for s in stars])["gains"]

    ratios = []
    for x, y in stars:
        fluxes = []
        for img in (ref, src):
            data = img.astype(np.float64)
            annulus = photutils.CircularAnnulus((x, y), 8, 12).to_mask(method="center")
            ring = annulus.get_values(data)
            b = np.median(ring)
            # The aperture sum of aperture_photometry(method="center"), without its table.
            aperture = photutils.CircularAperture((x, y), 5).to_mask(method="center")
            fluxes.append(float(np.sum(aperture.get_values(data - b))))
        ratios.append(fluxes[0] / fluxes[1])
    assert got is not None
    assert got[0] == pytest.approx(float(np.median(ratios)), rel=1e-5)
    assert len(set(np.round(ratios, 4))) > 10  # the ratios differ: the median picks one

    # Eleven stars are not enough.
    got = job.run(op="photometric", reference=job.image(ref), source=job.image(src),
                  stars=[list(s) for s in stars[:11]])["gains"]
    assert got is None


# --- reference scores --------------------------------------------------------------------------

def luminance_reference(img):
    img = np.asarray(img, dtype=F32)
    if img.ndim == 2:
        img = img[..., None]
    h, w = img.shape[0] // 2 * 2, img.shape[1] // 2 * 2
    px = img[:h, :w, 0].copy()
    for c in range(1, img.shape[2]):
        px = px + img[:h, :w, c]
    return ((px[0::2, 0::2] + px[0::2, 1::2]) + px[1::2, 0::2]) + px[1::2, 1::2]


def variation_reference(lum):
    h, w = lum.shape
    blocks = []
    for by in range(h // 64):
        for bx in range(w // 64):
            b = lum[by * 64:(by + 1) * 64, bx * 64:(bx + 1) * 64].ravel()
            b = b[np.isfinite(b)]
            if len(b):
                blocks.append(median32(b))
    return spread32(blocks, median32(blocks)) if blocks else None


def star_frame(rng, w, h, sigma, sky, gradient, channels=1, count=150):
    yy, xx = np.mgrid[0:h, 0:w]
    img = sky + gradient * xx + rng.normal(0, 3.0, (h, w))
    for _ in range(count):
        x, y = rng.uniform(10, w - 10), rng.uniform(10, h - 10)
        img += rng.uniform(2e4, 5e4) / (2 * np.pi * sigma ** 2) * np.exp(
            -((xx - x) ** 2 + (yy - y) ** 2) / (2 * sigma ** 2))
    img = img.astype(F32)
    return np.repeat(img[..., None], channels, axis=2) if channels > 1 else img


# The third frame has more than 200 usable stars, of which only the brightest 200 are scored.
@pytest.mark.parametrize("shape, channels, count", [((300, 401), 1, 150), ((260, 330), 3, 150),
                                                    ((400, 560), 1, 300)])
def test_reference_score_against_numpy(job, shape, channels, count):
    rng = np.random.default_rng(channels)
    img = star_frame(rng, shape[1], shape[0], 1.3, 200.0, 0.3, channels, count)
    img[5, 7] = np.nan
    got = job.run(op="score", image=job.image(img))
    score, stars = got["score"], got["stars"]
    lum = luminance_reference(img)
    finite = lum[np.isfinite(lum)]
    assert bits(score["background"]) == bits(median32(finite))
    assert bits(score["background_variation"]) == bits(variation_reference(lum))
    lo, hi = finite.min(), finite.max()
    norm = np.where(np.isfinite(lum), (lum - lo) / F32(hi - lo), F32(0)).astype(F32).ravel()
    noise = norm[::97]
    sigma = spread32(noise, median32(noise))
    assert score["stars"] == len(stars) > 50
    assert bits(score["median_star_area"]) == bits(median32([a for _, _, a in stars]))
    usable = [F32(np.sqrt(f * np.float64(F32(p))) / np.float64(sigma))
              for f, p, _ in stars if 0 < p < 0.9 and f > 0]
    assert len(usable) > 200 or count < 200
    assert bits(score["score"]) == bits(median32(usable[:200]))


def test_choose_reference_ranks_files(job, tmp_path):
    rng = np.random.default_rng(5)
    frames = {
        "blurred.fits": star_frame(rng, 400, 300, 3.0, 200.0, 0.0),
        "sharp.fits": star_frame(rng, 400, 300, 1.2, 200.0, 0.0),
        "bright.fits": star_frame(rng, 400, 300, 1.2, 3000.0, 3.0),
        "small.fits": star_frame(rng, 120, 300, 1.2, 200.0, 0.0),
    }
    paths = []
    for name, data in frames.items():
        paths.append(str(_tools.write_fits(tmp_path / name, data)))
    paths.insert(1, str(tmp_path / "missing.fits"))
    for concurrency in (0, 2, 8):
        got = _tools.run_tool(TOOL, "normalize", _write(tmp_path, op="choose", paths=paths,
                                                        concurrency=concurrency))
        assert paths[got["index"]].endswith("sharp.fits")
        assert got["scores"][1] is None and got["scores"][4] is None  # unreadable, too narrow
        assert got["ranking"][0] == got["index"]
        assert sorted(got["ranking"]) == [0, 2, 3]
    got = _tools.run_tool(TOOL, "normalize", _write(tmp_path, op="choose", paths=paths[1:2],
                                                    concurrency=1))
    assert got["error"] == "stacking error: no frame could be scored as a reference"


def _write(tmp_path, **job):
    path = tmp_path / "choose.json"
    path.write_text(json.dumps(job))
    return path
