"""Master frame builds checked through the test-only master tool against astropy-written FITS
sets and a NumPy float32 replica of the combine; star masks and components against scipy."""
import functools
import json
import os
import subprocess

import numpy as np
import pytest
from astropy.io import fits
from scipy import ndimage

import _tools

TOOL = _tools.tool_path("quorb_stacking", "quorb_master_tool")

pytestmark = _tools.requires(TOOL)

run_tool = functools.partial(_tools.run_tool, TOOL, check=False)
F32 = np.float32
EPS8 = 2.0 ** -23 * 8


def write(path, data, **cards):
    return str(_tools.write_fits(path, data, **cards))


def build(tmp_path, kind, paths, env=None, **job):
    job = {"kind": kind, "paths": [str(p) for p in paths], "out": str(tmp_path / "master.f32"), **job}
    job_path = tmp_path / "job.json"
    job_path.write_text(json.dumps(job))
    proc = subprocess.run([str(TOOL), "build", str(job_path)], capture_output=True, text=True, env=env)
    out = json.loads(proc.stdout)
    if "error" not in out:
        out["samples"] = np.fromfile(tmp_path / "master.f32", dtype="<f4")
    return out


# NumPy replica of the leave-one-out combine: float32 Welford, float64 leave-one-out test.
def welford(frames):
    mean = np.zeros_like(frames[0], dtype=F32)
    m2 = np.zeros_like(frames[0], dtype=F32)
    for n, x in enumerate(frames, 1):
        d = x - mean
        mean = mean + d / F32(n)
        m2 = m2 + (x - mean) * d
    return mean, m2


def leave_one_out(frames, low=3.0, high=3.0):
    mean, m2 = welford(frames)
    n = len(frames)
    combined = np.zeros_like(mean)
    count = np.zeros(mean.shape, np.int64)
    stats = []
    for x in frames:
        if n >= 3:
            xd, m, q = x.astype(np.float64), mean.astype(np.float64), m2.astype(np.float64)
            mo = (m * n - xd) / (n - 1)
            d = xd - mo
            qo = q - (xd - m) * d
            qo[~(qo >= 0)] = 0.0
            s = np.sqrt(qo / (n - 2))
            exact = s <= 2.220446049250313e-16
            reject = np.where(exact, np.abs(d) > np.maximum(np.abs(mo), 1.0) * EPS8,
                              (d < -np.float64(F32(low)) * s) | (d > np.float64(F32(high)) * s))
        else:
            reject = np.zeros(x.shape, bool)
        ok = ~reject
        count[ok] += 1
        combined[ok] = combined[ok] + (x[ok] - combined[ok]) / count[ok].astype(F32)
        stats.append([int(ok.sum()), int(reject.sum()), 0])
    fallback = count == 0
    combined[fallback] = mean[fallback]
    return combined, stats, int(fallback.sum())


def median_f32(sorted_values, axis=0):
    n = sorted_values.shape[axis]
    if n % 2:
        return np.take(sorted_values, n // 2, axis=axis)
    return (np.take(sorted_values, n // 2 - 1, axis=axis) + np.take(sorted_values, n // 2, axis=axis)) * F32(0.5)


def normalize(flat):
    kept = flat.ravel()[:: max(1, flat.size // 200000)]
    kept = np.sort(kept[np.isfinite(kept) & (kept > 0)])
    return flat / median_f32(kept)


def flat_clip(frames, low=3.0, high=3.0):
    x = np.stack([f.ravel() for f in frames])
    m = median_f32(np.sort(x, axis=0))
    sigma = median_f32(np.sort(np.abs(x - m), axis=0)) * F32(1.4826)
    c, d = m.astype(np.float64), sigma.astype(np.float64)
    floor = np.maximum(np.abs(c), 1.0) * EPS8
    lo = np.maximum(np.float64(F32(low)) * d, floor)
    hi = np.maximum(np.float64(F32(high)) * d, floor)
    delta = x.astype(np.float64) - c
    reject = ((delta < -lo) | (delta > hi)) & (len(frames) > 2)
    total = np.zeros(x.shape[1])
    for i in range(len(frames)):
        total += np.where(reject[i], 0.0, x[i].astype(np.float64))
    accepted = (~reject).sum(axis=0)
    out = np.where(accepted > 0, total / np.maximum(accepted, 1), c).astype(F32)
    return out, int(reject.sum()), int((accepted == 0).sum())


def noisy(rng, shape, level, sigma):
    return (level + rng.normal(0, sigma, shape)).astype(F32)


def test_bias_master_matches_the_replica_bit_for_bit(tmp_path):
    rng = np.random.default_rng(7)
    frames = [noisy(rng, (12, 16), 500, 3) for _ in range(7)]
    frames[1][3, 4] = 9000  # a cosmic ray in one frame
    for f in frames:
        f[5, 9] = 4000 + rng.normal(0, 1)  # a hot pixel in all
    frames[4][0, 0] = 500.0  # a position where some inputs agree closely
    paths = [write(tmp_path / f"b{i}.fits", f, IMAGETYP="Bias") for i, f in enumerate(frames)]
    out = build(tmp_path, "bias", paths)
    expected, stats, fallback = leave_one_out(frames)
    assert out["rejection"] == "LEAVE_ONE_OUT"
    np.testing.assert_array_equal(out["samples"].view(np.uint32), expected.ravel().view(np.uint32))
    assert out["input_statistics"] == stats
    assert out["fallback_pixels"] == fallback
    assert out["rejected_samples"] == sum(s[1] for s in stats) > 0
    assert out["progress"][:2] == [[0, 7, 0], [1, 7, 0]] and out["progress"][-1] == [7, 7, 2]


def test_dark_master_with_bias_and_light_leak_screening(tmp_path):
    rng = np.random.default_rng(11)
    bias = noisy(rng, (12, 16), 100, 0.5)
    bias_path = write(tmp_path / "bias.fits", bias, IMAGETYP="Bias")
    raws = [np.clip(np.round(noisy(rng, (12, 16), 1100, 8)), 0, 65535).astype(np.uint16) for _ in range(6)]
    raws[2] = (raws[2] + 400).astype(np.uint16)  # stray light
    raws[4][7, 7] = 60000  # cosmic ray
    paths = [write(tmp_path / f"d{i}.fits", r, IMAGETYP="Dark", EXPTIME=120.0) for i, r in enumerate(raws)]
    assert fits.getheader(paths[0])["BZERO"] == 32768
    out = build(tmp_path, "dark", paths, bias=bias_path, screening=5.0)
    assert "error" not in out, out
    calibrated = [r.astype(F32) - bias for r in raws]
    assert [s[0] for s in out["skipped"]] == [paths[2]]
    assert out["skipped"][0][1].startswith("stray light: level ")
    kept = [c for i, c in enumerate(calibrated) if i != 2]
    expected, stats, _ = leave_one_out(kept)
    np.testing.assert_array_equal(out["samples"].view(np.uint32), expected.ravel().view(np.uint32))
    assert out["input_statistics"] == stats
    assert out["exposure_seconds"] == 120.0 and out["bias_subtracted"] is True
    stages = [p[2] for p in out["progress"]]
    assert stages == [0] * 7 + [1] * 6 + [2] * 6


def test_flat_master_matches_the_per_position_clip(tmp_path):
    rng = np.random.default_rng(5)
    bias = noisy(rng, (10, 14), 200, 0.5)
    bias_path = write(tmp_path / "bias.fits", bias)
    vignette = np.linspace(0.8, 1.2, 14, dtype=F32)[None, :]
    frames = [(noisy(rng, (10, 14), 1.0, 0.01) * vignette * F32(20000 + 1000 * i) + bias).astype(F32)
              for i in range(6)]
    frames[3][2, 2] += 30000  # an outlier
    paths = [write(tmp_path / f"f{i}.fits", f, IMAGETYP="Flat", EXPTIME=2.0) for i, f in enumerate(frames)]
    out = build(tmp_path, "flat", paths, bias=bias_path, sigma_low=2.5, sigma_high=3.0)
    assert "error" not in out, out
    prepared = [normalize(f - bias) for f in frames]
    expected, rejected, fallback = flat_clip(prepared, 2.5, 3.0)
    np.testing.assert_array_equal(out["samples"].view(np.uint32), expected.view(np.uint32))
    assert out["rejected_samples"] == rejected > 0
    assert out["fallback_pixels"] == fallback
    assert out["rejection"] == "MEDIAN_MAD" and out["normalized"] and out["bias_subtracted"]
    assert out["progress"][-2:] == [[0, 1, 3], [1, 1, 3]]


def sky_flat(rng, shape, stars):
    yy, xx = np.mgrid[: shape[0], : shape[1]]
    img = noisy(rng, shape, 20000, 30)
    for x, y in stars:
        img += F32(25000) * np.exp(-((xx - x) ** 2 + (yy - y) ** 2) / (2 * 2.0 ** 2)).astype(F32)
    return img.astype(F32)


def test_star_masks_cover_every_injected_star(tmp_path):
    rng = np.random.default_rng(3)
    stars = [(40.3, 30.7), (150.0, 90.2), (201.6, 200.1), (90.5, 170.5), (20.2, 220.8)]
    path = write(tmp_path / "sky.fits", sky_flat(rng, (256, 256), stars), IMAGETYP="Flat")
    out = run_tool("mask-stars", path, tmp_path / "m.f32", 5, 1.5, 4)
    assert out == {"unmasked": 0}
    masked = np.isnan(np.fromfile(tmp_path / "m.f32", dtype="<f4").reshape(256, 256))
    for x, y in stars:
        assert masked[round(y), round(x)], (x, y)
    assert masked.mean() < 0.05


def test_flat_build_with_star_masks_and_coverage(tmp_path):
    rng = np.random.default_rng(9)
    paths = []
    for i in range(5):
        stars = [(30 + 40 * i, 40 + 30 * i), (220 - 40 * i, 200)]
        paths.append(write(tmp_path / f"s{i}.fits", sky_flat(rng, (256, 256), stars), IMAGETYP="Flat"))
    masks = {"min_coverage": 3, "detection_sigma": 5, "halo_radius_multiplier": 1.5, "min_mask_radius": 4}
    out = build(tmp_path, "flat", paths, star_masks=masks)
    assert "error" not in out, out
    assert not np.isnan(out["samples"]).any()
    assert out["masked_samples"] > 0 and out["star_mask"]["minimum_coverage"] >= 3
    assert out["star_mask"]["saturation_unknown"] == 5  # float data: no ceiling
    strict = build(tmp_path, "flat", paths, star_masks={**masks, "min_coverage": 5})
    assert strict["error"].startswith("flat master has insufficient coverage: ")


def test_components_and_boxes_match_scipy(tmp_path):
    rng = np.random.default_rng(1)
    mask = (rng.random((40, 57)) > 0.8).astype(np.uint8)
    mask[10:14, 20:30] = 1
    (tmp_path / "mask.u8").write_bytes(mask.tobytes())
    ours = run_tool("components", tmp_path / "mask.u8", 57, 40)
    labels, count = ndimage.label(mask, structure=np.ones((3, 3)))
    boxes = ndimage.find_objects(labels)
    assert len(ours) == count
    # scipy numbers components by their first pixel in raster order, as the seeds are ordered.
    for (size, x0, x1, y0, y1, seed), box, k in zip(ours, boxes, range(1, count + 1)):
        assert size == int((labels == k).sum())
        assert (y0, y1 + 1, x0, x1 + 1) == (box[0].start, box[0].stop, box[1].start, box[1].stop)
        assert labels.ravel()[seed] == k


@pytest.mark.parametrize(
    "data, cards, ceiling",
    [
        (np.zeros((4, 4), np.uint16), {}, 65535.0),
        (np.zeros((4, 4), np.int16), {}, 32767.0),
        (np.zeros((4, 4), np.uint8), {}, 255.0),
        (np.zeros((4, 4), np.uint16), {"SATURATE": 60000.0}, 60000.0),
        (np.zeros((4, 4), np.uint16), {"SATURATE": -5, "SATLEVEL": 50000}, 50000.0),
        (np.zeros((4, 4), np.uint16), {"SATURATE": "n/a", "SATLEVEL": 40000}, 40000.0),
        (np.zeros((4, 4), np.float32), {}, None),
        (np.zeros((4, 4), np.float32), {"SATLEVEL": 1e39}, None),
    ],
)
def test_saturation_ceilings_from_astropy_headers(tmp_path, data, cards, ceiling):
    path = write(tmp_path / "c.fits", data, **cards)
    assert run_tool("ceiling", path) == {"ceiling": ceiling}


def test_cancel_leaves_no_scratch_and_refusals_are_listed(tmp_path):
    scratch_dir = tmp_path / "tmp"
    scratch_dir.mkdir()
    env = dict(os.environ, TMPDIR=str(scratch_dir))
    rng = np.random.default_rng(2)
    paths = [write(tmp_path / f"f{i}.fits", noisy(rng, (8, 8), 1000, 5), IMAGETYP="Flat") for i in range(4)]
    for after in (0, 2, 5, 9):
        out = build(tmp_path, "flat", paths, env=env, cancel_after=after)
        assert out == {"error": "cancelled by the caller"}
        assert list(scratch_dir.iterdir()) == []
    light = write(tmp_path / "light.fits", noisy(rng, (8, 8), 1000, 5), IMAGETYP="Light")
    small = write(tmp_path / "small.fits", noisy(rng, (4, 8), 1000, 5), IMAGETYP="Flat")
    out = build(tmp_path, "flat", paths + [light, small], env=env)
    assert out["skipped"] == [
        [light, f"{light} is a light frame, not a raw flat calibration input"],
        [small, f"{small} is 8x4x1 but the calibration set is 8x8x1"],
    ]
    assert out["input_frames"] == 4
    assert list(scratch_dir.iterdir()) == []
