"""The leave-one-out reintegration against a NumPy replica of its three passes (bit for bit), its
tables against SciPy, and the band-wise route against the whole-frame route for every budget."""
import json
import subprocess

import numpy as np
import pytest
from scipy import special, stats

from _tools import requires, tool_path

TOOL = tool_path("quorb_stacking", "quorb_batch_tool")
pytestmark = requires(TOOL)
F32, F64 = np.float32, np.float64


def tables(frames, low, high):
    out = subprocess.run([str(TOOL), "tables", str(frames), str(low), str(high)], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout)


def scipy_tables(frames, sigma_low, sigma_high):
    """The rejection tables from their defining formulas, with SciPy's normal and Student-t."""
    a, b = float(F32(sigma_low)), float(F32(sigma_high))
    thr = np.full((frames + 1, 2), np.inf)
    for n in range(3, frames + 1):
        m = n - 1
        s = np.sqrt(1 + 1 / m)
        thr[n] = [-(s * stats.t.ppf(special.ndtr(-a), m - 1)),
                  -(s * stats.t.ppf(special.ndtr(-b), m - 1))]
    pf = np.array([np.inf] + [1 + 1 / n for n in range(1, frames + 1)])
    g = np.append(np.arange(1600) * 0.01 - 8, 8.0)
    phi = np.exp(-0.5 * g * g) / 2.5066282746310007
    phi[-1] = 5.052271083536892e-15
    cdf = special.ndtr(g)
    e = np.zeros(frames + 1)
    for n in range(10, frames + 1):
        e[n] = np.sum(cdf ** (n - 1) * (g * g * n * phi) * 0.01)
    z = special.ndtr(b) - special.ndtr(-a)
    pa, pb = np.exp(-0.5 * a * a) / 2.5066282746310007, np.exp(-0.5 * b * b) / 2.5066282746310007
    v = 1 - (a * pa + b * pb) / z - ((pa - pb) / z) ** 2
    return thr, pf, e, 1 / min(1.0, max(0.05, v))


def cmax0(v):
    """std::max(0.0, v): 0 unless 0 < v (NaN gives 0)."""
    return np.where(0.0 < v, v, 0.0)


def add(rec, x, w, mask):
    mean, m2, weight, count = rec
    mean64 = mean.astype(F64)
    d = (x - mean64) * w
    total = weight.astype(F64) + w
    nxt = mean64 + d / total
    m2n = (m2.astype(F64) + (x - nxt) * d).astype(F32)
    rec[0] = np.where(mask, nxt.astype(F32), mean)
    rec[1] = np.where(mask, m2n, m2)
    rec[2] = np.where(mask, total.astype(F32), weight)
    rec[3] = np.where(mask, count + 1, count)


def leave_out(mean, m2, weight, count, x, w):
    mean64 = mean.astype(F64)
    rest = weight.astype(F64) - w
    mean1 = mean64 + (mean64 - x) * w / rest
    m2l = cmax0(m2.astype(F64) - (x - mean1) * (x - mean64) * w)
    return mean1.astype(F32), m2l.astype(F32), rest.astype(F32), count - 1


def rejects(x, peers, v, w, r, tab, min_sigma):
    thr, pf, _, _ = tab
    mean, _, weight, m = peers
    weight64 = weight.astype(F64)
    skip = (m < 2) | ~(weight64 > 0)
    mi = np.clip(m, 0, len(pf) - 2).astype(np.int64)
    k = np.where((w == 1.0) & (weight64 == m.astype(F64)), 1.0,
                 np.sqrt((1 / weight64 + r) / pf[mi]))
    sigma = np.sqrt(v.astype(F64) / (m.astype(F64) - 1)) * k
    s = np.fmax(sigma, F64(min_sigma))
    s = np.fmax(s, np.abs(mean.astype(F64)) * 2.0 ** -20)
    d = x - mean.astype(F64)
    low, high = thr[mi + 1, 0], thr[mi + 1, 1]
    return ~skip & ((-low * s > d) | (d > high * s))


def replica(frames, channels, weights, sigma_low, sigma_high, min_sigma=1e-6):
    """frames: (N, samples) float32; weights: (N, C) or None. Returns the planes, codes, tallies."""
    n_frames, n = frames.shape
    tab = scipy_tables(n_frames, sigma_low, sigma_high)
    if weights is None:
        ws = np.ones((n_frames, n))
    else:
        ws = np.asarray(weights, F32).astype(F64)[:, np.arange(n) % weights.shape[1]]
    rs = 1 / ws
    with np.errstate(all="ignore"):
        est = [np.zeros(n, F32), np.zeros(n, F32), np.zeros(n, F32), np.zeros(n, np.int64)]
        high, low = np.full(n, -np.inf, F32), np.full(n, np.inf, F32)
        hw, lw = np.zeros(n, F32), np.zeros(n, F32)
        for f in range(n_frames):
            x = frames[f]
            fin = np.isfinite(x)
            up = fin & (x > high)
            high, hw = np.where(up, x, high), np.where(up, ws[f].astype(F32), hw)
            dn = fin & (x < low)
            low, lw = np.where(dn, x, low), np.where(dn, ws[f].astype(F32), lw)
            add(est, x.astype(F64), ws[f], fin)
        mean, m2, weight, count = est
        e = tab[2][np.minimum(count, n_frames)]
        trim = count >= 10
        w1 = weight.astype(F64) - hw
        mean1w = mean.astype(F64) + (mean.astype(F64) - high) * hw / w1
        mean1 = mean1w.astype(F32)
        m2_1 = cmax0(m2.astype(F64) - (high - mean1w) * (high - mean.astype(F64)) * hw).astype(F32)
        w2 = w1.astype(F32).astype(F64) - lw
        mean2 = mean1.astype(F64) + (mean1.astype(F64) - low) * lw / w2
        m2_2 = cmax0(m2_1.astype(F64) - (low - mean2) * (low - mean1.astype(F64)) * lw)
        kept = trim & (w1 > 0) & (w2 > 0)
        emptied = trim & ~kept
        mean = np.where(kept, mean2.astype(F32), np.where(emptied, F32(0), mean))
        m2 = np.where(kept, m2_2.astype(F32), np.where(emptied, F32(0), m2))
        weight = np.where(kept, w2.astype(F32), np.where(emptied, F32(0), weight))
        count = np.where(kept, count - 2, np.where(emptied, 0, count))
        dn_ = count_seen = est[3].astype(F64)
        dloo, dtrim = count_seen - 2 - 2 * e, count_seen - 1 - 2 * e
        loo = np.where(trim, np.where(dloo > 0, (dn_ - 4) / dloo, 1.0), 1.0).astype(F32)
        tri = np.where(trim, np.where(dtrim > 0, (dn_ - 3) / dtrim, 1.0), 1.0).astype(F32)
        high = np.where(trim, high, F32(np.nan))
        low = np.where(trim, low, F32(np.nan))
        mo = [np.zeros(n, F32), np.zeros(n, F32), np.zeros(n, F32), np.zeros(n, np.int64)]
        incl = []
        for f in range(n_frames):
            x = frames[f]
            x64 = x.astype(F64)
            fin = np.isfinite(x)
            extreme = (x == high) | (x == low)
            no_test = ~extreme & ((count < 2) | ~(weight.astype(F64) - ws[f] > 0))
            lm, lm2, lwt, lc = leave_out(mean, m2, weight, count, x64, ws[f])
            pm = np.where(extreme, mean, lm)
            pm2 = np.where(extreme, m2, lm2)
            pw = np.where(extreme, weight, lwt)
            pc = np.where(extreme, count, lc)
            v = pm2 * np.where(extreme, tri, loo)
            acc = fin & (no_test | ~rejects(x64, (pm, pm2, pw, pc), v, ws[f], rs[f], tab, min_sigma))
            add(mo, x64, ws[f], acc)
            incl.append(acc)
        value, om2 = np.zeros(n, F32), np.zeros(n, F32)
        wsum, cov, rej = np.zeros(n, F32), np.zeros(n, np.int64), np.zeros(n, np.int64)
        codes, tallies = [], []
        mmean, mm2, mweight, mcount = mo
        for f in range(n_frames):
            x = frames[f]
            x64 = x.astype(F64)
            fin = np.isfinite(x)
            inc = incl[f]
            no_peers = inc & ((mcount < 2) | ~(mweight.astype(F64) - ws[f] > 0))
            lm, lm2, lwt, lc = leave_out(mmean, mm2, mweight, mcount, x64, ws[f])
            pm, pm2 = np.where(inc, lm, mmean), np.where(inc, lm2, mm2)
            pw, pc = np.where(inc, lwt, mweight), np.where(inc, lc, mcount)
            v = (pm2.astype(F64) * tab[3]).astype(F32)
            acc = fin & (no_peers | ~rejects(x64, (pm, pm2, pw, pc), v, ws[f], rs[f], tab, min_sigma))
            bad = fin & ~acc
            rej = rej + bad
            cov = cov + acc
            v64 = value.astype(F64)
            if weights is None:
                nxt = v64 + (x64 - v64) / cov
                m2n = om2.astype(F64) + (x64 - nxt) * (x64 - v64)
            else:
                d = (x64 - v64) * ws[f]
                tot = wsum.astype(F64) + ws[f]
                nxt = v64 + d / tot
                m2n = om2.astype(F64) + (x64 - nxt) * d
                wsum = np.where(acc, tot.astype(F32), wsum)
            value = np.where(acc, nxt.astype(F32), value)
            om2 = np.where(acc, m2n.astype(F32), om2)
            codes.append(np.where(acc, 2, np.where(bad, 1, 0)))
            tallies += [int(fin.sum()), int(acc.sum())]
        q = om2 / (cov - 1).astype(F32)
        variance = np.where(cov >= 2, np.where(q > 0, q, F32(0)), F32(0)).astype(F32)
        value = np.where(cov == 0, F32(np.nan), value).astype(F32)
    return value, variance, cov.astype(np.uint32), rej.astype(np.uint32), codes, tallies


def stack(n_frames, n, seed):
    rng = np.random.default_rng(seed)
    frames = rng.normal(100.0, 3.0, (n_frames, n)).astype(F32)
    frames[rng.random((n_frames, n)) < 0.03] += F32(200.0)
    frames[rng.random((n_frames, n)) < 0.02] -= F32(150.0)
    frames[rng.random((n_frames, n)) < 0.02] = np.nan
    frames[0, 3] = np.inf
    frames[:, 5] = F32(42.0)  # every sample equal
    return frames


def run(tmp_path, frames, w, h, c, route, budget, weights=None, sigma=(3.0, 3.0)):
    src = tmp_path / "stack.f32"
    frames.astype("<f4").tofile(src)
    args = [str(TOOL), "run", src, len(frames), w, h, c, sigma[0], sigma[1], budget, route,
            tmp_path / route]
    if weights is not None:
        wp = tmp_path / "weights.f32"
        np.asarray(weights, "<f4").tofile(wp)
        args.append(wp)
    out = json.loads(subprocess.run(list(map(str, args)), check=True, capture_output=True,
                                    text=True).stdout)
    assert out["ok"], out

    def load(ext, dtype):
        return np.fromfile(tmp_path / f"{route}.{ext}", dtype=dtype)
    return (load("value.f32", "<f4"), load("variance.f32", "<f4"), load("coverage.u32", "<u4"),
            load("rejected.u32", "<u4"), load("fates.u64", "<u8").reshape(len(frames), -1),
            load("tallies.u64", "<u8"))


def unpack(words, n):
    shifts = (2 * (np.arange(n) % 32)).astype(np.uint64)
    return ((words[np.arange(n) // 32] >> shifts) & np.uint64(3)).astype(np.int64)


def test_tables_match_scipy():
    for low, high in ((3.0, 3.0), (2.0, 4.5), (1.0, 1.0)):
        ours = tables(60, low, high)
        thr, pf, e, trunc = scipy_tables(60, low, high)
        np.testing.assert_allclose(np.array(ours["low"][3:], float), thr[3:, 0], rtol=1e-10)
        np.testing.assert_allclose(np.array(ours["high"][3:], float), thr[3:, 1], rtol=1e-10)
        assert ours["low"][:3] == [None, None, None]
        np.testing.assert_allclose(ours["expected_max_squares"], e, rtol=1e-12)
        np.testing.assert_allclose(ours["prediction_factors"][1:], pf[1:], rtol=0)
        assert ours["truncation_correction"] == pytest.approx(trunc, rel=1e-13)


@pytest.mark.parametrize("n_frames", [3, 4, 10, 25])
@pytest.mark.parametrize("c,weighted", [(1, False), (1, True), (3, True), (3, False)])
def test_passes_bit_exact_against_replica(tmp_path, n_frames, c, weighted):
    w, h = 13, 7
    frames = stack(n_frames, w * h * c, seed=n_frames * 10 + c)
    weights = None
    if weighted:
        rng = np.random.default_rng(n_frames)
        weights = rng.uniform(0.5, 2.0, (n_frames, c)).astype(F32)
        weights[0] = 1.0
    value, variance, cov, rej, codes, tallies = replica(frames, c, weights, 3.0, 3.0)
    assert rej.sum() > 0
    row = n_frames * w * c * 4
    results = [run(tmp_path, frames, w, h, c, "frames", 1 << 30, weights)]
    for budget in (1 << 30, 2 * 3 * row, 0):  # one band, three-row bands, one row per band
        results.append(run(tmp_path, frames, w, h, c, "bands", budget, weights))
    for got in results:
        np.testing.assert_array_equal(got[0].view("<u4"), value.view("<u4"))
        np.testing.assert_array_equal(got[1].view("<u4"), variance.view("<u4"))
        np.testing.assert_array_equal(got[2], cov)
        np.testing.assert_array_equal(got[3], rej)
        for f in range(n_frames):
            np.testing.assert_array_equal(unpack(got[4][f], w * h * c), codes[f])
        assert got[5].tolist() == tallies


def tied_largest():
    # Frames 1 and 6 hold the same largest value everywhere, with very different weights: the
    # first estimate trims the earlier of them, so only its weight leaves the estimate.
    rng = np.random.default_rng(246)
    frames = rng.normal(100.0, 1.0, (10, 64)).astype(F32)
    frames[[1, 6]] = F32(rng.uniform(103, 109))
    return frames, rng.uniform(0.3, 3.0, (10, 1)).astype(F32)


def unit_weight_apart():
    # Frame 0 weighs exactly 1 while its peers' weights do not add up to their number: its
    # spread factor is computed, not taken as 1.
    rng = np.random.default_rng(13)
    frames = rng.normal(100.0, 1.0, (6, 64)).astype(F32)
    frames[0] += F32(rng.uniform(2, 8))
    weights = rng.uniform(0.3, 3.0, (6, 1)).astype(F32)
    weights[0] = 1.0
    return frames, weights


@pytest.mark.parametrize("build", [tied_largest, unit_weight_apart], ids=lambda b: b.__name__)
def test_weighted_corner_cases_against_replica(tmp_path, build):
    frames, weights = build()
    value, _, cov, rej, _, _ = replica(frames, 1, weights, 3.0, 3.0)
    for route in ("frames", "bands"):
        got = run(tmp_path, frames, 8, 8, 1, route, 1 << 30, weights)
        np.testing.assert_array_equal(got[0].view("<u4"), value.view("<u4"))
        np.testing.assert_array_equal(got[2], cov)
        np.testing.assert_array_equal(got[3], rej)


def test_asymmetric_sigmas_against_replica(tmp_path):
    frames = stack(12, 40, seed=5)
    value, _, cov, rej, _, _ = replica(frames, 1, None, 1.5, 4.0)
    got = run(tmp_path, frames, 8, 5, 1, "bands", 0, sigma=(1.5, 4.0))
    np.testing.assert_array_equal(got[0].view("<u4"), value.view("<u4"))
    np.testing.assert_array_equal(got[2], cov)
    np.testing.assert_array_equal(got[3], rej)
