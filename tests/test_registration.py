"""Registration options JSON texts and star registration checked through the stacking test tool
against Python's float parsing, scikit-image and astroalign."""
import json

import numpy as np
import pytest

import _tools

TOOL = _tools.tool_path("quorb_stacking")
pytestmark = _tools.requires(TOOL)


def floats(tmp_path, values, width):
    raw = tmp_path / f"v.{width}"
    values.tofile(raw)
    return _tools.run_tool(TOOL, "json-floats", width, raw)


@pytest.mark.parametrize("width,dtype", [("f64", "<f8"), ("f32", "<f4")])
def test_float_texts_read_back_exactly(tmp_path, width, dtype):
    rng = np.random.default_rng(5)
    ints = "<u8" if width == "f64" else "<u4"
    bits = rng.integers(0, np.iinfo(ints).max, 20000, dtype=ints, endpoint=True)
    values = bits.view(dtype)
    texts = floats(tmp_path, values, width)
    for v, t in zip(values, texts):
        parsed = json.loads(t)
        if not np.isfinite(v):
            assert parsed is None
        elif width == "f64":
            assert float(t) == v and ("." in t or "e" in t), t
        else:
            assert np.float32(t) == v, t


def test_float_text_examples(tmp_path):
    values = np.array([1e-7, 0.00001, 3600.0, 1e16, 2.25e20, -0.0, np.nan], "<f8")
    assert floats(tmp_path, values, "f64") == [
        "1e-7", "0.00001", "3600.0", "1e+16", "2.25e+20", "-0.0", "null"]


def stars_image(xy, shape, rng, sigma=1.3):
    """Gaussian stars with fluxes from 3000 down, over a noisy background."""
    h, w = shape
    img = 100.0 + rng.normal(0, 2.0, shape)
    yy, xx = np.mgrid[0:h, 0:w]
    for k, (x, y) in enumerate(xy):
        if -10 < x < w + 10 and -10 < y < h + 10:
            x0, y0 = int(x), int(y)
            ys, xs = slice(max(0, y0 - 8), y0 + 9), slice(max(0, x0 - 8), x0 + 9)
            img[ys, xs] += (3000 - 12 * k) * np.exp(
                -((xx[ys, xs] - x) ** 2 + (yy[ys, xs] - y) ** 2) / (2 * sigma**2))
    return img.astype(np.float32)


def write_raw(path, img):
    img.astype("<f4").tofile(path)
    return [str(path), img.shape[1], img.shape[0]]


CASES = {
    # name: (scale, rotation, tx, ty) of the frame-to-reference similarity
    "shift": (1.0, 0.0, 40.3, -12.0),
    "half turn": (1.0, np.pi, 640.0, 480.0),
    "scale 1.02": (1.02, 0.0, -6.4, -4.8),
}


def register(tmp_path, cases, n=200):
    rng = np.random.default_rng(11)
    shape = (480, 640)
    ref_xy = np.column_stack([rng.uniform(15, 625, n), rng.uniform(15, 465, n)])
    ref = stars_image(ref_xy, shape, rng)
    frames, images = [], []
    for k, (s, th, tx, ty) in enumerate(cases):
        c, si = np.cos(th), np.sin(th)
        d = ref_xy - [tx, ty]
        xy = np.column_stack([c * d[:, 0] + si * d[:, 1], -si * d[:, 0] + c * d[:, 1]]) / s
        img = stars_image(xy, shape, rng)
        images.append(img)
        frames.append(write_raw(tmp_path / f"f{k}.f32", img))
    job = tmp_path / "job.json"
    job.write_text(json.dumps({"reference": write_raw(tmp_path / "r.f32", ref),
                               "frames": frames, "options": {}}))
    return _tools.run_tool(TOOL, "register", job)["frames"], ref, images


def truth_at(params, x, y):
    s, th, tx, ty = params
    return (s * np.cos(th) * x - s * np.sin(th) * y + tx, s * np.sin(th) * x + s * np.cos(th) * y + ty)


def test_synthetic_fields_against_truth_and_astroalign(tmp_path):
    results, ref, images = register(tmp_path, list(CASES.values()))
    aa = pytest.importorskip("astroalign")
    probe = np.array([[0, 0], [639, 0], [0, 479], [639, 479], [320, 240]], float)
    for (name, params), r, img in zip(CASES.items(), results, images):
        assert "error" not in r, (name, r)
        got = truth_at(r["transform"], probe[:, 0], probe[:, 1])
        want = truth_at(params, probe[:, 0], probe[:, 1])
        assert np.max(np.hypot(got[0] - want[0], got[1] - want[1])) < 0.05, name
        peer, _ = aa.find_transform(img, ref)
        pm = peer(probe)
        assert np.max(np.hypot(got[0] - pm[:, 0], got[1] - pm[:, 1])) < 0.1, name


def test_fit_similarity_against_scikit_image(tmp_path):
    from skimage.transform import SimilarityTransform
    rng = np.random.default_rng(3)
    src = rng.uniform(0, 1000, (40, 2))
    t = SimilarityTransform(scale=0.97, rotation=0.3, translation=(12.5, -7.25))
    dst = t(src) + rng.normal(0, 0.3, src.shape)
    job = tmp_path / "pairs.json"
    job.write_text(json.dumps({"pairs": np.column_stack([src, dst]).tolist()}))
    fit = _tools.run_tool(TOOL, "register", job)["fit"]
    peer = SimilarityTransform()
    assert peer.estimate(src, dst)
    assert fit[0] == pytest.approx(peer.scale, abs=1e-10)
    assert fit[1] == pytest.approx(peer.rotation, abs=1e-10)
    assert fit[2:] == pytest.approx(list(peer.translation), abs=1e-10)
