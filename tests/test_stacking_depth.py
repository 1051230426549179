"""Depth readings against a NumPy rendering of the measurement: planes given to the stacking tool
(uneven coverage, non-finite means, the row step of tall frames, three channels) and live stacks
read through LiveStacker.measure_depth; SnrSample, and the checkpoint_depths ladder."""
import threading

import numpy as np
import pytest

import _tools
import quorb

TOOL = _tools.tool_path("quorb_stacking")
F32 = np.float32


def median32(values):
    v = np.sort(np.asarray(values, F32))
    k = v.size // 2
    return v[k] if v.size % 2 else F32((v[k - 1] + v[k]) * F32(0.5))


def difference_sigma(values):
    d = median32(values)
    mad = median32(np.abs(values - d))
    return 1.4826 * float(mad) / 2.449489742783178


def rendering(mean, coverage, w, h, c, frames):
    """The measurement written out with NumPy: None or (noise, background, signal, per-channel
    noise, frames)."""
    if c == 0 or w < 3 or h < 3 or mean.size != w * h * c or coverage.size != w * h * c:
        return None
    m, n = mean.reshape(h, w, c), coverage.reshape(h, w, c)
    step = max(1, -(-(h - 2) // 512))
    ys = np.arange(1, h - 1, step)
    noise, background, signal = [], [], []
    with np.errstate(invalid="ignore", over="ignore"):
        for k in range(c):
            cm, cn = m[ys, 1:w - 1, k], n[ys, 1:w - 1, k]
            ok = (cn != 0) & np.isfinite(cm)
            lists = [cm[ok]]
            for a, b in (((ys, slice(0, w - 2)), (ys, slice(2, w))),
                         ((ys - 1, slice(1, w - 1)), (ys + 1, slice(1, w - 1)))):
                ma, mb = m[a + (k,)], m[b + (k,)]
                pair = (ok & (n[a + (k,)] == cn) & (n[b + (k,)] == cn) & np.isfinite(ma)
                        & np.isfinite(mb))
                lists.append(((ma - F32(2) * cm) + mb)[pair])
            if min(len(x) for x in lists) < 1024:
                return None
            sigma = max(difference_sigma(lists[1]), difference_sigma(lists[2]))
            if not (np.isfinite(sigma) and sigma > 0):
                return None
            centre = lists[0]
            bg = float(median32(centre))
            t = min(centre.size - 1, int(np.floor(0.99 * centre.size)))
            top = np.sort(centre)[t:].astype(np.float64)
            total = 0.0
            for v in top:
                total += float(v)
            noise.append(sigma)
            background.append(bg)
            signal.append(max(total / top.size - bg, 0.0))

    def mean_of(xs):
        s = 0.0
        for x in xs:
            s += x
        return s / c

    return mean_of(noise), mean_of(background), mean_of(signal), noise, frames


def tool_depth(tmp_path, mean, coverage, w, h, c, frames=3):
    (tmp_path / "m.f32").write_bytes(np.asarray(mean, "<f4").tobytes())
    (tmp_path / "c.u32").write_bytes(np.asarray(coverage, "<u4").tobytes())
    got = _tools.run_tool(TOOL, "depth", tmp_path / "m.f32", tmp_path / "c.u32", w, h, c, frames)
    if got["none"]:
        return None
    return got["noise"], got["background"], got["signal"], got["channel_noise"], got["frames"]


def planes(rng, w, h, c, n=5):
    mean = rng.normal(1000, 4, (h, w, c)).astype(F32)
    mean += (rng.random((h, w, c)) > 0.995) * F32(5000)  # stars lift the brightest percent
    coverage = np.full((h, w, c), n, np.uint32)
    return mean, coverage


@pytest.mark.skipif(not TOOL.exists(), reason="the stacking tool is not built")
def test_planes_against_the_numpy_rendering(tmp_path):
    rng = np.random.default_rng(11)
    cases = []
    m, cov = planes(rng, 60, 50, 1)
    cases.append(("even", m, cov, 60, 50, 1))
    m, cov = planes(rng, 70, 45, 3)
    cov[rng.random(cov.shape) < 0.2] -= 1  # neighbours of unequal coverage
    cov[10:20, 5:30] = 0
    m[rng.random(m.shape) < 0.01] = np.nan
    m[3, 4, 1], m[7, 8, 2] = np.inf, -np.inf
    cases.append(("uneven", m, cov, 70, 45, 3))
    m, cov = planes(rng, 9, 1100, 1)  # row step 3: rows 1, 4, 7, ...
    cases.append(("tall", m, cov, 9, 1100, 1))
    # 512 centre rows still go one by one; 513 take every second row.
    m, cov = planes(rng, 9, 514, 1)
    cases.append(("512 rows", m, cov, 9, 514, 1))
    m, cov = planes(rng, 9, 515, 1)
    cases.append(("513 rows", m, cov, 9, 515, 1))
    m, cov = planes(rng, 34, 34, 1)
    cases.append(("exactly 1024", m, cov, 34, 34, 1))
    for name, m, cov, w, h, c in cases:
        want = rendering(m.ravel(), cov.ravel(), w, h, c, 3)
        assert want is not None, name
        assert tool_depth(tmp_path, m, cov, w, h, c) == want, name


@pytest.mark.skipif(not TOOL.exists(), reason="the stacking tool is not built")
def test_planes_too_small_or_too_little_covered_give_none(tmp_path):
    rng = np.random.default_rng(3)
    m, cov = planes(rng, 34, 34, 1)
    edge = cov.copy()
    edge[5, 0] = 6  # one horizontal pair fewer than 1024
    cases = [
        (m, np.zeros_like(cov), 34, 34, 1),
        (m[:31, :31], cov[:31, :31], 31, 31, 1),
        (m[:33, :33], cov[:33, :33], 33, 33, 1),
        (m[:2], cov[:2], 34, 2, 1),
        (np.full_like(m, 7.0), cov, 34, 34, 1),  # flat: zero noise
        (m, edge, 34, 34, 1),
        (m, cov[:-1], 34, 34, 1),
    ]
    for m_, cov_, w, h, c in cases:
        assert rendering(m_.ravel(), cov_.ravel(), w, h, c, 3) is None
        assert tool_depth(tmp_path, m_, cov_, w, h, c) is None, (w, h)


SHAPE = (160, 200)


def star_field(rng, xy, sky=100.0, noise=3.0):
    h, w = SHAPE
    img = np.full(SHAPE, sky) + rng.normal(0, noise, SHAPE)
    yy, xx = np.mgrid[0:h, 0:w]
    for k, (x, y) in enumerate(xy):
        img += (2500 - 10 * k) * np.exp(-((xx - x) ** 2 + (yy - y) ** 2) / (2 * 1.5 ** 2))
    return img.astype(F32)


@pytest.fixture(scope="module")
def stack_frames():
    rng = np.random.default_rng(21)
    xy = np.column_stack([rng.uniform(10, 190, 80), rng.uniform(10, 150, 80)])
    return [star_field(rng, xy) for _ in range(9)]


def live_rendering(stacker):
    snap = stacker.snapshot()
    h, w = snap.image.shape[:2]
    c = 1 if snap.image.ndim == 2 else snap.image.shape[2]
    return rendering(snap.image.ravel(), snap.coverage.ravel(), w, h, c, stacker.accepted_frames)


def sample_tuple(s):
    return s.noise, s.background, s.signal, s.channel_noise, s.frames


@pytest.mark.parametrize("channels", [1, 3])
def test_live_stack_depth_against_the_rendering_of_its_snapshot(stack_frames, channels):
    frames = stack_frames if channels == 1 else [np.repeat(f[..., None], 3, axis=2)
                                                 for f in stack_frames]
    s = quorb.LiveStacker.from_array(frames[0])
    readings = []
    for k, frame in enumerate(frames[1:], 2):
        assert s.push(frame).accepted
        if k in quorb.checkpoint_depths(len(frames)):
            d = s.measure_depth()
            assert sample_tuple(d) == live_rendering(s)
            readings.append(d)
    assert [d.frames for d in readings] == [2, 4, 8, 9]
    assert all(len(d.channel_noise) == channels for d in readings)
    # Noise falls as frames add up: roughly with the square root of their count.
    assert readings[-1].noise < readings[0].noise / 1.6
    d = readings[-1]
    assert d.snr == d.signal / d.noise
    assert d.channel_noise is not d.channel_noise
    assert repr(d) == (f"SnrSample(frames=9, noise={d.noise:.4f}, signal={d.signal:.4f}, "
                       f"snr={d.snr:.2f})")
    with pytest.raises(TypeError):
        s.measure_depth(1)
    with pytest.raises(TypeError):
        quorb.SnrSample()
    s.finish()
    with pytest.raises(RuntimeError, match="^live stack has already been finished$"):
        s.measure_depth()


def test_measure_depth_meets_a_mutating_call_with_the_borrow_error(stack_frames, tmp_path):
    import os
    reference = _tools.write_fits(tmp_path / "reference.fits", stack_frames[0])
    fifo = tmp_path / "frame.fits"
    os.mkfifo(fifo)
    s = quorb.LiveStacker(reference)
    errors = []

    def push():
        try:
            s.push_fits(fifo)
        except Exception as e:  # noqa: BLE001 - handed back to the test
            errors.append(e)

    t = _tools.start_thread(push)
    try:
        # The push holds the exclusive borrow while it waits for the FIFO's writer.
        for _ in range(200):
            try:
                s.measure_depth()
            except RuntimeError as e:
                assert str(e) == "Already mutably borrowed"
                break
            threading.Event().wait(0.01)
        else:
            pytest.fail("measure_depth never met the push's borrow")
    finally:
        _tools.feed_fifo(fifo, b"not a fits file", done=lambda: not t.is_alive())
        _tools.join(t)
    assert errors and isinstance(errors[0], quorb.StackError)
    assert s.measure_depth() is not None


@pytest.mark.parametrize("total, ladder", [
    (0, []), (1, [1]), (2, [1, 2]), (3, [1, 2, 3]), (4, [1, 2, 4]), (5, [1, 2, 4, 5]),
    (500, [1, 2, 4, 8, 16, 32, 64, 128, 256, 500]),
    (2 ** 64 - 1, [2 ** i for i in range(64)] + [2 ** 64 - 1]),
])
def test_checkpoint_depths(total, ladder):
    assert quorb.checkpoint_depths(total) == ladder
    assert quorb.checkpoint_depths(total=total) == ladder


def test_checkpoint_depths_refuses_negative_and_non_int_totals():
    with pytest.raises(OverflowError):
        quorb.checkpoint_depths(-1)
    with pytest.raises(TypeError, match="^argument 'total': "):
        quorb.checkpoint_depths(2.0)
    with pytest.raises(OverflowError):
        quorb.checkpoint_depths(2 ** 64)
    assert quorb.checkpoint_depths.__text_signature__ == "(total)"
    assert quorb.checkpoint_depths.__doc__.startswith("The depths a build of ``total`` frames")
