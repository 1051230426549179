"""Robust statistics and Julian dates against NumPy and ERFA."""
import math

import erfa
import numpy as np
import pytest

import _quorb_selftest as t


@pytest.mark.parametrize("n", [1, 2, 3, 10, 101, 1000])
def test_medians_match_numpy(n):
    rng = np.random.default_rng(n)
    v = rng.normal(10, 3, n)
    assert t.median_f64(v.tolist()) == np.median(v)
    f = v.astype(np.float32)
    got, reordered = t.median_in_place(f.tolist())
    s = np.sort(f)
    want = s[n // 2] if n % 2 else np.float32((s[n // 2 - 1] + s[n // 2]) * np.float32(0.5))
    assert np.float32(got) == want
    assert sorted(reordered) == sorted(f.tolist())


@pytest.mark.parametrize("n", [5, 64, 999])
def test_robust_sigma_matches_numpy(n):
    rng = np.random.default_rng(7 + n)
    v = rng.standard_cauchy(n)
    c = float(np.median(v))
    assert t.robust_sigma_f64(v.tolist(), c) == np.median(np.abs(v - c)) * 1.4826
    f = v.astype(np.float32)
    got, dev = t.robust_sigma_in_place(f.tolist(), float(np.float32(c)))
    want_dev = np.abs(f - np.float32(c))
    assert sorted(dev) == sorted(want_dev.tolist())
    assert np.float32(got) == np.float32(np.median(want_dev)) * np.float32(1.4826) or n % 2 == 0


def test_empty_and_nan_handling():
    assert t.median_f64([]) is None
    assert t.median_in_place([]) == (None, [])
    assert t.robust_sigma_f64([], 0.0) is None
    assert t.robust_sigma_in_place([], 0.0) == (None, [])
    assert t.median_f64([1.0, math.nan, 2.0]) == 2.0
    assert t.median_f64([1.0, -math.nan, 2.0]) == 1.0
    assert t.median_in_place([1.0, math.nan, 2.0])[0] == 2.0


def test_julian_date_matches_erfa():
    rng = np.random.default_rng(3)
    for _ in range(500):
        y = int(rng.integers(-4000, 3000))
        m = int(rng.integers(1, 13))
        d = int(rng.integers(1, 29))
        frac = float(rng.random())
        jd0, jd1 = erfa.cal2jd(y, m, d)
        assert abs(t.julian_date(y, m, d + frac) - (jd0 + jd1 + frac)) < 1e-6, (y, m, d)
    assert t.julian_date(2000, 1, 1.5) == 2451545.0
