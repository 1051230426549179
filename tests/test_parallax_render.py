"""Frame drawing of the parallax video against NumPy renderings of small scenes, and a few
composed frames checked as pictures against committed reference PNG files."""
import json
import os
import subprocess

import numpy as np
import pytest

import _tools

PIL = pytest.importorskip("PIL.Image")

TOOL = _tools.tool_path("quorb_parallax", "quorb_parallax_render_tool")
REFERENCES = _tools.REPO / "tests" / "fixtures" / "parallax_frames"
pytestmark = _tools.requires(TOOL)


def render(tmp_path, far, shot, sprites=(), frame=0, far_depth=1000.0, focal=100000.0):
    far_path = tmp_path / "far.f32"
    np.ascontiguousarray(far, np.float32).tofile(far_path)
    sprite_rows = []
    for k, (light, left, top, x, y, pc) in enumerate(sprites):
        path = tmp_path / f"sprite{k}.f32"
        np.ascontiguousarray(light, np.float32).tofile(path)
        sprite_rows.append([str(path), light.shape[1], light.shape[0], left, top, x, y, pc])
    job = {"far": [str(far_path), far.shape[1], far.shape[0]], "far_depth": far_depth,
           "focal": focal, "sprites": sprite_rows, "shot": shot, "frame": frame,
           "canvas": str(tmp_path / "canvas.f32"), "rgb": str(tmp_path / "rgb.u8")}
    job_path = tmp_path / "job.json"
    job_path.write_text(json.dumps(job))
    subprocess.run([str(TOOL), "frame", str(job_path)], check=True, capture_output=True)
    w, h = shot["width"], shot["height"]
    canvas = np.fromfile(tmp_path / "canvas.f32", np.float32).reshape(h, w, 3)
    rgb = np.fromfile(tmp_path / "rgb.u8", np.uint8).reshape(h, w, 3)
    return canvas, rgb


def bilinear(img, x, y):
    """Bilinear samples at (x, y) arrays, pixel centres at whole numbers, zero outside."""
    h, w = img.shape[:2]
    x0 = np.floor(x).astype(np.int64)
    y0 = np.floor(y).astype(np.int64)
    fx = (x - x0)[..., None]
    fy = (y - y0)[..., None]
    out = np.zeros(x.shape + (3,))
    for dx, dy, wgt in [(0, 0, (1 - fx) * (1 - fy)), (1, 0, fx * (1 - fy)),
                        (0, 1, (1 - fx) * fy), (1, 1, fx * fy)]:
        px, py = x0 + dx, y0 + dy
        ok = (px >= 0) & (py >= 0) & (px < w) & (py < h)
        vals = np.zeros(x.shape + (3,))
        vals[ok] = img[py[ok], px[ok]]
        out += vals * wgt
    return out


def noise(shape, seed, scale=1.0):
    return np.random.default_rng(seed).random(shape).astype(np.float32) * scale


@pytest.mark.parametrize("zoom,roll", [(1.0, 0.0), (2.0, 0.0), (1.6, 0.4)])
def test_far_field_against_numpy(tmp_path, zoom, roll):
    far = noise((49, 65, 3), 1, 0.5)
    shot = {"width": 64, "height": 48, "focus": [32.0, 24.0], "dolly": 0.0, "zoom": zoom,
            "roll": [roll, roll], "frames": 3}
    canvas, _ = render(tmp_path, far, shot)
    # Frame 0 of a still move: Q = C0 + X R(θ) (P − F), X = min(2·32/64, 2·24/48) / zoom.
    X = 1.0 / zoom
    py, px = np.mgrid[0:48, 0:64].astype(np.float64)
    dx, dy = px - 31.5, py - 23.5
    qx = 32.0 + X * (dx * np.cos(roll) - dy * np.sin(roll))
    qy = 24.0 + X * (dx * np.sin(roll) + dy * np.cos(roll))
    expected = bilinear(far.astype(np.float64), qx, qy)
    np.testing.assert_allclose(canvas, expected, atol=2e-5)


def test_magnified_sprite_against_numpy(tmp_path):
    far = np.zeros((49, 65, 3), np.float32)
    yy, xx = np.mgrid[0:9, 0:9]
    star = np.exp(-((xx - 4.2) ** 2 + (yy - 3.9) ** 2) / 4.0)[..., None] * [1.0, 0.8, 0.6]
    star = star.astype(np.float32)
    left, top, sx, sy = 20, 14, 24.2, 17.9
    shot = {"width": 64, "height": 48, "focus": [32.0, 24.0], "dolly": 0.0, "zoom": 2.0,
            "frames": 2}
    canvas, _ = render(tmp_path, far, shot, sprites=[(star, left, top, sx, sy, 500.0)])
    # Still camera: the sprite's scale is 1 / X = 2 and its centre lands at F + (x − C0) / X.
    X = 0.5
    cx, cy = 31.5 + (sx - 32.0) / X, 23.5 + (sy - 24.0) / X
    py, px = np.mgrid[0:48, 0:64].astype(np.float64)
    u = (px - cx) * X + (sx - left)
    v = (py - cy) * X + (sy - top)
    expected = bilinear(star.astype(np.float64), u, v)
    # Only the sprite's frame rectangle is drawn; the light outside it is zero anyway.
    np.testing.assert_allclose(canvas, expected, atol=1e-5)
    assert canvas.sum() > 10


def golden_scene():
    rng = np.random.default_rng(5)
    h, w = 270, 480
    yy, xx = np.mgrid[0:h, 0:w] / np.array([h, w])[:, None, None]
    far = np.stack([0.25 + 0.2 * xx, 0.1 + 0.25 * yy, 0.3 + 0.1 * np.sin(6 * xx + 3 * yy)], -1)
    far = (far * (0.8 + 0.2 * rng.random((h, w, 1)))).astype(np.float32)
    g = np.mgrid[0:7, 0:7]
    sprites = []
    for k in range(40):
        x, y = rng.uniform(10, w - 10), rng.uniform(10, h - 10)
        left, top = int(x) - 3, int(y) - 3
        prof = np.exp(-((g[1] + left - x) ** 2 + (g[0] + top - y) ** 2) / 1.5)
        colour = rng.uniform(0.6, 1.0, 3) * rng.uniform(1.0, 4.0)
        sprites.append(((prof[..., None] * colour).astype(np.float32), left, top, x, y,
                        rng.uniform(200, 900)))
    return far, sprites


@pytest.mark.parametrize("name,frame,extra", [
    ("start", 0, {}),
    ("middle", 12, {}),
    ("end", 24, {"high": True}),
])
def test_composed_frames_look_like_the_references(tmp_path, name, frame, extra):
    far, sprites = golden_scene()
    shot = {"width": 320, "height": 180, "focus": [300.0, 120.0], "dolly": 0.5, "pan": 0.3,
            "roll": [0.0, 0.15], "frames": 25, **extra}
    _, rgb = render(tmp_path, far, shot, sprites=sprites, frame=frame)
    out = tmp_path / f"{name}.png"
    PIL.fromarray(rgb).save(out)
    reference = REFERENCES / f"{name}.png"
    if os.environ.get("QUORB_UPDATE_REFERENCES") == "1":
        REFERENCES.mkdir(parents=True, exist_ok=True)
        PIL.fromarray(rgb).save(reference)
    written = np.asarray(PIL.open(out).convert("RGB"), np.int16)
    expected = np.asarray(PIL.open(reference).convert("RGB"), np.int16)
    assert written.shape == expected.shape == (180, 320, 3)
    diff = np.abs(written - expected)
    assert diff.mean() < 0.5
    assert np.percentile(diff, 99.9) <= 8
