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


# Polynomial warps.

def warp_basis(order, ref, width, height):
    cx, cy, s = width * 0.5, height * 0.5, max(width, height) * 0.5
    u, v = (ref[:, 0] - cx) / s, (ref[:, 1] - cy) / s
    cols = [np.ones_like(u), u, v] + ([u * u, u * v, v * v] if order == 2 else [])
    return np.column_stack(cols)


def lstsq_warp(order, ref, frame, width, height):
    a = warp_basis(order, ref, width, height)
    return (np.linalg.lstsq(a, frame[:, 0], rcond=None)[0],
            np.linalg.lstsq(a, frame[:, 1], rcond=None)[0])


def replay_rejection(order, ref, frame, width, height):
    """The three rejection passes and the final fit, with NumPy's least squares."""
    minimum = 15 if order == 1 else 30
    for _ in range(3):
        ax, ay = lstsq_warp(order, ref, frame, width, height)
        a = warp_basis(order, ref, width, height)
        r = np.hypot(a @ ax - frame[:, 0], a @ ay - frame[:, 1])
        keep = r <= 3 * np.sort(r)[len(r) // 2] + 0.05
        ref, frame = ref[keep], frame[keep]
        assert len(ref) >= minimum
    ax, ay = lstsq_warp(order, ref, frame, width, height)
    a = warp_basis(order, ref, width, height)
    r = np.hypot(a @ ax - frame[:, 0], a @ ay - frame[:, 1])
    return ax, ay, len(ref), np.sqrt(np.mean(r * r))


def distorted(ref, width, height):
    """A small quadratic distortion plus a shift, reference to frame."""
    u = (ref[:, 0] - width / 2) / (width / 2)
    v = (ref[:, 1] - height / 2) / (width / 2)
    return np.column_stack([ref[:, 0] + 3.2 + 1.5 * u * u - 0.8 * u * v,
                            ref[:, 1] - 2.1 + 1.1 * v * v + 0.6 * u])


def run_warp(tmp_path, job):
    path = tmp_path / "warp.json"
    path.write_text(json.dumps(job))
    return _tools.run_tool(TOOL, "warp", path)


def assert_coefficients(got, want):
    want = np.asarray(want)
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9 * np.max(np.abs(want)))


@pytest.mark.parametrize("order", [1, 2])
def test_warp_fit_against_lstsq_and_replayed_rejection(tmp_path, order):
    rng = np.random.default_rng(order)
    w, h = 1024, 768
    ref = np.column_stack([rng.uniform(0, w, 120), rng.uniform(0, h, 120)])
    frame = distorted(ref, w, h) + rng.normal(0, 0.08, ref.shape)
    frame[[5, 40, 77]] += [[9.0, -4.0], [0.0, 3.0], [-2.5, -2.5]]  # gross outliers
    out = run_warp(tmp_path, {"order": order, "width": w, "height": h,
                              "pairs": np.column_stack([ref, frame]).tolist()})
    ax, ay = lstsq_warp(order, ref, frame, w, h)
    assert out["fit"]["order"] == order
    assert out["fit"]["centre"] == [512.0, 384.0] and out["fit"]["scale"] == 512.0
    assert_coefficients(out["fit"]["x"], ax)
    assert_coefficients(out["fit"]["y"], ay)

    ax, ay, n, rms = replay_rejection(order, ref, frame, w, h)
    got = out["rejection"]
    assert got["pairs"] == n and n <= 117
    assert got["rms"] == pytest.approx(rms, rel=1e-9)
    assert_coefficients(got["warp"]["x"], ax)
    assert_coefficients(got["warp"]["y"], ay)


def test_warp_needs_its_minimum_pairs(tmp_path):
    ref = np.random.default_rng(2).uniform(0, 500, (29, 2))
    pairs = np.column_stack([ref, ref + 1.0])
    for order, count, present in [(1, 14, False), (1, 15, True), (2, 29, False)]:
        out = run_warp(tmp_path, {"order": order, "width": 500, "height": 500,
                                  "pairs": pairs[:count].tolist()})
        assert (out["rejection"] is not None) == present, (order, count)


def test_frame_warps_bytes_against_struct_pack(tmp_path):
    import struct
    affine = {"order": 1, "centre": [512.0, 384.0], "scale": 512.0,
              "x": [1.5, -0.25, 3e-7], "y": [-2.0, 1e300, 0.125]}
    quad = {"order": 2, "centre": [0.5, 7.0], "scale": 3.5,
            "x": [0.1 * k for k in range(6)], "y": [-0.3 * k for k in range(6)]}

    def entry(wp):
        if wp is None:
            return b"\x00"
        return (b"\x01" + struct.pack("<B3d", wp["order"], *wp["centre"], wp["scale"])
                + bytes([len(wp["x"])]) + struct.pack(f"<{len(wp['x'])}d", *wp["x"])
                + bytes([len(wp["y"])]) + struct.pack(f"<{len(wp['y'])}d", *wp["y"]))

    warps = [None, affine, quad, None]
    got = bytes.fromhex(run_warp(tmp_path, {"encode": warps})["bytes"])
    assert got == bytes([4]) + b"".join(entry(wp) for wp in warps)
    assert [len(entry(wp)) for wp in warps] == [1, 76, 124, 1]
    assert got.startswith(bytes.fromhex("0400010100000000000080400000000000007840"
                                        "000000000000804003"))
    assert bytes.fromhex(run_warp(tmp_path, {"encode": []})["bytes"]) == b"\x00"


def test_registration_recovers_a_polynomial_distortion(tmp_path):
    rng = np.random.default_rng(21)
    shape = (480, 640)
    h, w = shape
    ref_xy = np.column_stack([rng.uniform(15, w - 15, 220), rng.uniform(15, h - 15, 220)])
    frame_xy = distorted(ref_xy, w, h)
    ref = stars_image(ref_xy, shape, rng)
    frame = stars_image(frame_xy, shape, rng)
    probe = np.column_stack([rng.uniform(40, w - 40, 50), rng.uniform(40, h - 40, 50)])
    truth = distorted(probe, w, h)
    for model, order in [("quadratic", 2), ("affine", 1), ("similarity", None)]:
        job = tmp_path / "job.json"
        job.write_text(json.dumps({"reference": write_raw(tmp_path / "r.f32", ref),
                                   "frames": [write_raw(tmp_path / "f.f32", frame)],
                                   "options": {"model": model}}))
        r = _tools.run_tool(TOOL, "register", job)["frames"][0]
        assert "error" not in r, r
        if order is None:
            assert r["warp"] is None
            continue
        wp = r["warp"]
        assert wp["order"] == order and wp["centre"] == [320.0, 240.0] and wp["scale"] == 320.0
        got = warp_basis(order, probe, w, h) @ np.column_stack([wp["x"], wp["y"]])
        err = np.hypot(*(got - truth).T)
        if order == 2:
            assert np.max(err) < 0.05 and r["rms"] < 0.05, (np.max(err), r)
            assert r["matched"] >= 150
        else:
            # An affine warp cannot follow the curvature, but it follows its mean slope.
            assert np.median(err) < 0.5 and np.max(err) < 1.5 and r["matched"] >= 15
