"""A live stack of synthetic FITS frames (written by astropy) pushed one at a time: shifted and
rotated star fields with noise, a satellite trail and per-frame sky offsets; the stacked mean
against the noise-free truth, snapshots along the way, refusals and the stack's path queries."""
import json
import re

import numpy as np
import pytest

import _tools

fits = pytest.importorskip("astropy.io.fits")

TOOL = _tools.tool_path("quorb_stacking", "quorb_stacking_tool")
pytestmark = _tools.requires(TOOL)

SHAPE = (240, 320)
SIGMA = 2.0


def render(xy, rng=None, background=100.0, shape=SHAPE, sigma_psf=1.4):
    """Gaussian stars with fluxes falling from 3000 over a flat background, optionally noisy."""
    h, w = shape
    img = np.full(shape, background, np.float64)
    if rng is not None:
        img += rng.normal(0, SIGMA, shape)
    yy, xx = np.mgrid[0:h, 0:w]
    for k, (x, y) in enumerate(xy):
        if -10 < x < w + 10 and -10 < y < h + 10:
            x0, y0 = int(x), int(y)
            ys, xs = slice(max(0, y0 - 8), max(0, y0 + 9)), slice(max(0, x0 - 8), max(0, x0 + 9))
            img[ys, xs] += (3000 - 15 * k) * np.exp(
                -((xx[ys, xs] - x) ** 2 + (yy[ys, xs] - y) ** 2) / (2 * sigma_psf**2))
    return img.astype(np.float32)


def to_frame(ref_xy, s, th, tx, ty):
    """Star positions in a frame whose frame-to-reference similarity is (s, th, tx, ty)."""
    c, si = np.cos(th), np.sin(th)
    d = ref_xy - [tx, ty]
    return np.column_stack([c * d[:, 0] + si * d[:, 1], -si * d[:, 0] + c * d[:, 1]]) / s


def write(path, img, header=None):
    fits.PrimaryHDU(img, header=fits.Header(header or {})).writeto(path, overwrite=True)
    return str(path)


def run_live(tmp_path, reference, frames, **job):
    job = {"reference": reference, "frames": frames, "out": str(tmp_path / "live"), **job}
    (tmp_path / "job.json").write_text(json.dumps(job))
    return _tools.run_tool(TOOL, "live", tmp_path / "job.json", check=False)


def plane(tmp_path, tag, kind, dtype=np.float32):
    return np.fromfile(tmp_path / f"live.{tag}.{kind}", dtype).reshape(SHAPE)


@pytest.fixture(scope="module")
def field():
    rng = np.random.default_rng(23)
    ref_xy = np.column_stack([rng.uniform(12, 308, 160), rng.uniform(12, 228, 160)])
    return rng, ref_xy


def test_twenty_frames_stack_to_the_truth_and_reject_the_trail(tmp_path, field):
    rng, ref_xy = field
    truth = render(ref_xy)
    paths = [write(tmp_path / "f00.fits", render(ref_xy, rng))]
    trail_rows = {}
    for k in range(1, 20):
        s, th = 1.0, np.deg2rad(rng.uniform(-1.5, 1.5))
        tx, ty = rng.uniform(-6, 6, 2)
        img = render(to_frame(ref_xy, s, th, tx, ty), rng, background=100.0 + rng.uniform(-3, 3))
        if k in (9, 15):
            # A bright trail along one frame row (in the frame's own pixels).
            row = 60 if k == 9 else 170
            img[row:row + 2, 20:300] += 400.0
            trail_rows[k] = row
        paths.append(write(tmp_path / f"f{k:02d}.fits", img))
    out = run_live(tmp_path, paths[0], paths[1:], snapshots=[5, 10, 20])
    assert "error" not in out, out
    assert [d["accepted"] for d in out["dispositions"]] == [True] * 19
    assert out["accepted_frames"] == 20 and out["rejected_frames"] == 0
    assert out["ledger_frames"] == 20

    interior = (slice(12, 228), slice(12, 308))
    residual_std = {}
    for tag, n in (("5", 5), ("10", 10), ("20", 20)):
        cov = plane(tmp_path, tag, "coverage", np.uint32)
        assert cov.max() == n
        mean = plane(tmp_path, tag, "mean")
        full = cov[interior] == n
        # Background pixels (far from stars in the truth) where every frame contributed.
        bg = full & (np.abs(truth[interior] - 100.0) < 0.05)
        residual_std[n] = float(np.std((mean[interior] - truth[interior])[bg]))
        assert abs(float(np.mean((mean[interior] - truth[interior])[bg]))) < 0.5
    # Within the noise: at most the per-frame noise over sqrt(n), with a margin for the
    # resampling, and shrinking as frames come in.
    assert residual_std[20] < 1.2 * SIGMA / np.sqrt(20)
    assert residual_std[20] < residual_std[10] < residual_std[5]

    final_mean = plane(tmp_path, "final", "mean")
    rejection = plane(tmp_path, "final", "rejection", np.uint32)
    variance = plane(tmp_path, "final", "variance")
    np.testing.assert_array_equal(final_mean, plane(tmp_path, "20", "mean"))
    # The trail of frame 9 lies near reference row 60: rejected there, the mean stays clean.
    band = (slice(50, 72), slice(40, 280))
    assert rejection[band].sum() > 300
    on_trail = rejection[band] > 0
    assert np.max(np.abs(final_mean[band] - truth[band])[on_trail & (np.abs(truth[band] - 100) < 0.05)]) < 3.0
    assert (variance >= 0).all()
    assert out["reintegration_unavailable"] is None
    assert out["protected_paths"][-1] == str((tmp_path / "f00.fits").resolve())
    assert out["protected_paths"][:19] == [str((tmp_path / f"f{k:02d}.fits").resolve()) for k in range(1, 20)]


def test_refusals_are_counted_and_leave_the_stack_unchanged(tmp_path, field):
    rng, ref_xy = field
    ref = write(tmp_path / "ref.fits", render(ref_xy, rng))
    good = write(tmp_path / "good.fits", render(to_frame(ref_xy, 1.0, 0.0, 3.0, -2.0), rng))
    mono_rgb = write(tmp_path / "rgb.fits", np.stack([render(ref_xy, rng)] * 3))
    turned = write(tmp_path / "turned.fits",
                   render(to_frame(ref_xy, 1.0, np.deg2rad(30), 60.0, -80.0), rng))
    blank = write(tmp_path / "blank.fits", np.full(SHAPE, 100.0, np.float32))
    out = run_live(tmp_path, ref, [mono_rgb, turned, blank, good])
    assert "error" not in out, out
    reasons = [d.get("reason") for d in out["dispositions"]]
    assert reasons[0] == "incompatible image: frame has 3 channel(s) but stack has 1"
    assert re.fullmatch(r"rotation deviation (29\.9\d\d|30\.0\d\d)deg from the nearest normal or "
                        r"meridian-flipped orientation exceeds 10\.000deg", reasons[1]), reasons[1]
    assert reasons[2].startswith("registration failed: "), reasons[2]
    assert reasons[3] is None
    assert out["accepted_frames"] == 2 and out["rejected_frames"] == 3
    assert out["ledger_frames"] == 2
    assert plane(tmp_path, "final", "coverage", np.uint32).max() == 2
