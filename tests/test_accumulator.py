"""The live-stack accumulator bit for bit against a float32 NumPy replica of the online
delta-sigma rules (warm-up, spread floor, weighted update, saturating counts, weights per
channel), on frames with a satellite trail and hot pixels."""
import json

import numpy as np
import pytest

import _tools

TOOL = _tools.tool_path("quorb_stacking", "quorb_stacking_tool")
pytestmark = _tools.requires(TOOL)
f32 = np.float32


def replica(frames, positions, rejection, weighted):
    """Per-sample float32 rules, written out element by element as the engine states them."""
    mean = np.zeros(positions, f32)
    m2 = np.zeros(positions, f32)
    cov = np.zeros(positions, np.uint32)
    rej = np.zeros(positions, np.uint32)
    wsum = np.zeros(positions, f32)
    counts = []
    for samples, weights, classify_only in frames:
        n = min(len(samples), positions)
        wts = np.asarray(weights if weights else [1.0], f32)
        x = samples[:n].astype(f32)
        w = wts[np.arange(n) % len(wts)] if weighted else np.ones(n, f32)
        finite = np.isfinite(x)
        c = cov[:n]
        accept = finite.copy()
        if rejection["mode"] == "delta-sigma":
            tested = finite & (c >= 2) & (c >= rejection["warmup_samples"])
            with np.errstate(all="ignore"):
                n1 = (c.astype(np.int64) - 1).astype(f32)
                q = m2[:n] / n1
                s = np.sqrt(q / w) if weighted else np.sqrt(q)
                floor = f32(rejection["minimum_sigma"])
                spread = np.where(np.isnan(s), floor, np.maximum(s, floor)).astype(f32)
                d = (x - mean[:n]).astype(f32)
                out = (d < -f32(rejection["low_sigma"]) * spread) | (d > f32(rejection["high_sigma"]) * spread)
            reject = tested & out
            accept = finite & ~reject
        else:
            reject = np.zeros(n, bool)
        counts.append([int(accept.sum()), int(reject.sum())])
        if classify_only:
            continue
        idx = np.nonzero(reject)[0]
        rej[idx] = np.where(rej[idx] == np.uint32(0xFFFFFFFF), rej[idx], rej[idx] + np.uint32(1))
        idx = np.nonzero(accept)[0]
        with np.errstate(all="ignore"):
            m = mean[idx]
            d = (x[idx] - m).astype(f32)
            newc = np.where(cov[idx] == np.uint32(0xFFFFFFFF), cov[idx], cov[idx] + np.uint32(1))
            if weighted:
                W = (wsum[idx] + w[idx]).astype(f32)
                t = (d * w[idx]).astype(f32)
                m1 = (m + (t / W).astype(f32)).astype(f32)
                m2[idx] = (m2[idx] + ((x[idx] - m1).astype(f32) * t).astype(f32)).astype(f32)
                wsum[idx] = W
            else:
                m1 = (m + (d / newc.astype(f32)).astype(f32)).astype(f32)
                m2[idx] = (m2[idx] + ((x[idx] - m1).astype(f32) * d).astype(f32)).astype(f32)
            mean[idx] = m1
            cov[idx] = newc
    return mean, m2, cov, rej, wsum, counts


def sequence(rng, shape, count):
    """Frames of a sky with noise, a satellite trail across one frame and hot pixels in all."""
    h, w = shape
    sky = rng.normal(100.0, 5.0, size=shape).astype(f32)
    frames = []
    for k in range(count):
        f = (sky + rng.normal(0.0, 2.0, size=shape)).astype(f32)
        f[rng.integers(0, h, 5), rng.integers(0, w, 5)] = 60000.0  # hot pixels
        if k == 7:
            rows = np.arange(h)
            f[rows, np.clip(rows * w // h, 0, w - 1)] += 400.0  # a trail
        if k == 9:
            f[:, :3] = np.nan  # an edge the frame does not cover
        frames.append(f.ravel())
    return frames


def run_engine(tmp_path, frames, positions, rejection, weighted):
    specs = []
    for i, (samples, weights, classify_only) in enumerate(frames):
        p = tmp_path / f"frame{i}.f32"
        samples.astype("<f4").tofile(p)
        spec = {"path": str(p), "classify_only": classify_only}
        if weights is not None:
            spec["weights"] = weights
        specs.append(spec)
    job = {"positions": positions, "weighted": weighted, "rejection": rejection,
           "frames": specs, "out": str(tmp_path / "acc")}
    (tmp_path / "job.json").write_text(json.dumps(job))
    out = _tools.run_tool(TOOL, "accumulate", tmp_path / "job.json")
    planes = {k: np.fromfile(tmp_path / f"acc.{k}", dtype)
              for k, dtype in [("mean", "<f4"), ("m2", "<f4"), ("coverage", "<u4"),
                               ("rejection", "<u4"), ("snapshot", "<f4")]}
    if weighted:
        planes["weights"] = np.fromfile(tmp_path / "acc.weights", "<f4")
    return planes, out["counts"]


DELTA = {"mode": "delta-sigma", "low_sigma": 3.0, "high_sigma": 3.0, "warmup_samples": 5,
         "minimum_sigma": 1e-6}


@pytest.mark.parametrize("weighted,rejection", [
    (False, DELTA),
    (True, DELTA),
    (False, {"mode": "none"}),
    (True, {**DELTA, "low_sigma": 2.5, "high_sigma": 1.5, "warmup_samples": 2, "minimum_sigma": 0.5}),
])
def test_accumulator_matches_float32_replica(tmp_path, weighted, rejection):
    rng = np.random.default_rng(7)
    shape = (61, 333)  # 20313 positions: more than one 16384-sample chunk
    raw = sequence(rng, shape, 14)
    frames = []
    for k, f in enumerate(raw):
        weights = [float(f32(1.0 + 0.37 * k)), float(f32(0.5 + 0.1 * k)), 2.0] if weighted else None
        frames.append((f, weights, k == 4))  # frame 4 only counted, as for a refused frame
    planes, counts = run_engine(tmp_path, frames, shape[0] * shape[1], rejection, weighted)
    mean, m2, cov, rej, wsum, want_counts = replica(frames, shape[0] * shape[1], rejection, weighted)
    assert counts == want_counts
    assert planes["mean"].tobytes() == mean.tobytes()
    assert planes["m2"].tobytes() == m2.tobytes()
    assert np.array_equal(planes["coverage"], cov)
    assert np.array_equal(planes["rejection"], rej)
    if weighted:
        assert planes["weights"].tobytes() == wsum.tobytes()
    snap = np.where(cov == 0, np.nan, mean).astype(f32)
    assert planes["snapshot"].tobytes() == snap.tobytes()
    if rejection["mode"] == "delta-sigma":
        # The trail and most hot pixels were rejected once the warm-up was over.
        assert rej.sum() > 0


def test_counting_pass_leaves_planes_untouched(tmp_path):
    rng = np.random.default_rng(3)
    raw = sequence(rng, (20, 50), 8)
    only = [(f, None, False) for f in raw[:6]]
    with_count = only + [(raw[6], None, True)]
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    a, _ = run_engine(tmp_path / "a", only, 1000, DELTA, False)
    b, counts = run_engine(tmp_path / "b", with_count, 1000, DELTA, False)
    for k in a:
        assert a[k].tobytes() == b[k].tobytes()
    assert sum(counts[-1]) == 1000
