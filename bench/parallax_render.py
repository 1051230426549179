"""Parallax frame drawing beside OpenCV and NumPy on the same sizes.

A 1920 x 1080 frame of a 4000 x 3000 far field with 2000 star sprites, at standard and high
quality (quorb's best of five frames, timed inside the test-only render tool), beside OpenCV's
warpAffine of the far field through the same affine map, 2000 sprites added with warpAffine
into their frame rectangles, and NumPy's tone map to bytes. Prints both times and
quorb / peer (lower is better); the load average comes first. Last, one label line drawn at
the label size of a 1080-line video (the best of 200 draws inside the tool) beside Pillow's
FreeType drawing of the same line with the same Inter face into a gray image.
"""
import json
import os
import subprocess
import tempfile
from pathlib import Path

import numpy as np

from _common import best_of, optional_import, ratio_line, tool_path

W, H, FW, FH, SPRITES = 4000, 3000, 1920, 1080, 2000
TOOL = tool_path("quorb_parallax", "quorb_parallax_render_tool")


def scene(folder):
    rng = np.random.default_rng(3)
    far = (rng.random((H, W, 3)) * 0.4).astype(np.float32)
    far_path = folder / "far.f32"
    far.tofile(far_path)
    g = np.mgrid[0:9, 0:9]
    star = np.exp(-((g[0] - 4.0) ** 2 + (g[1] - 4.0) ** 2) / 3.0)[..., None].repeat(3, -1)
    star = star.astype(np.float32)
    star_path = folder / "star.f32"
    star.tofile(star_path)
    sprites = []
    for _ in range(SPRITES):
        x, y = rng.uniform(10, W - 10), rng.uniform(10, H - 10)
        sprites.append([str(star_path), 9, 9, int(x) - 4, int(y) - 4, x, y,
                        float(rng.uniform(200, 900))])
    return far, star, far_path, sprites


def quorb_frame(folder, far_path, sprites, high):
    job = {"far": [str(far_path), W, H], "far_depth": 1000.0, "focal": 100000.0,
           "sprites": sprites, "frame": 12, "repeat": 5,
           "shot": {"width": FW, "height": FH, "focus": [2100.0, 1400.0], "dolly": 0.4,
                    "pan": 0.2, "roll": [0.0, 0.1], "frames": 25, "high": high}}
    path = folder / "job.json"
    path.write_text(json.dumps(job))
    out = subprocess.run([str(TOOL), "frame", str(path)], check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout)["seconds"]


def peer_frame(cv2, far, star, sprites, scale):
    w, h = FW * scale, FH * scale
    m = np.array([[0.5 / scale, 0.0, 1100.0], [0.0, 0.5 / scale, 1000.0]], np.float32)
    canvas = cv2.warpAffine(far, m, (w, h), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP)
    for s in sprites[:SPRITES]:
        fx, fy = (s[5] - 1100.0) * 2 * scale, (s[6] - 1000.0) * 2 * scale
        x0, y0 = int(fx) - 9 * scale, int(fy) - 9 * scale
        if x0 < 0 or y0 < 0 or x0 + 18 * scale > w or y0 + 18 * scale > h:
            continue
        sm = np.array([[2.0, 0, 0], [0, 2.0, 0]], np.float32)
        patch = cv2.warpAffine(star, sm, (18 * scale, 18 * scale))
        canvas[y0:y0 + 18 * scale, x0:x0 + 18 * scale] += patch
    if scale == 2:
        canvas = cv2.resize(canvas, (FW, FH), interpolation=cv2.INTER_AREA)
    light = np.maximum(canvas, 0)
    mx = light.max(-1, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        f = np.where(mx > 0, (1 - np.exp(-mx)) / mx, 0)
    return np.clip(light * f * 255 + 0.5, 0, 255).astype(np.uint8)


LABEL = "NGC 7000 \u00b7 North America Nebula"
LABEL_SIZE = 1080 / 42
FACE_FILE = Path(__file__).resolve().parent.parent / "src" / "quorb_draw" / "fonts" / \
    "inter-regular.ttf"


def quorb_text(folder):
    path = folder / "text.json"
    path.write_text(json.dumps({"text": LABEL, "size": LABEL_SIZE, "repeat": 200}))
    out = subprocess.run([str(TOOL), "text", str(path)], check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout)["seconds"]


def peer_text(image_font, image_draw, image):
    # Pillow's size is the em; the labels' size spans descender to ascender (2478 of 2048 units).
    font = image_font.truetype(str(FACE_FILE), round(LABEL_SIZE * 2048 / 2478))
    width = int(font.getlength(LABEL)) + 4
    canvas = image.new("L", (width, int(LABEL_SIZE * 1.4) + 4))

    def draw():
        c = canvas.copy()
        image_draw.Draw(c).text((2, 2), LABEL, font=font, fill=255)
        return c

    return best_of(draw, 200)[0]


def main():
    print("load average: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))
    cv2 = optional_import("cv2")
    with tempfile.TemporaryDirectory() as d:
        folder = Path(d)
        far, star, far_path, sprites = scene(folder)
        for label, high in (("standard", False), ("high", True)):
            ours = quorb_frame(folder, far_path, sprites, high)
            print(f"quorb frame {label}: {ours:.4f} s")
            if cv2 is None:
                print("opencv not installed: peer skipped")
                continue
            peer, _ = best_of(lambda: peer_frame(cv2, far, star, sprites, 2 if high else 1), 5)
            print(f"opencv+numpy frame {label}: {peer:.4f} s")
            print(ratio_line(ours, peer, f"frame {label}"))
        ours = quorb_text(folder)
        print(f"quorb label text: {ours * 1e6:.1f} us")
        pil = optional_import("PIL")
        if pil is None or not FACE_FILE.exists():
            print("Pillow or the Inter face file missing: peer skipped")
            return
        from PIL import Image, ImageDraw, ImageFont
        peer = peer_text(ImageFont, ImageDraw, Image)
        print(f"pillow label text: {peer * 1e6:.1f} us")
        print(ratio_line(ours, peer, "label text"))


if __name__ == "__main__":
    main()
