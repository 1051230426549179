"""Parallax scene inputs beside NumPy and SciPy on the same sizes.

Light images: a 6000 x 4000 RGB float32 picture converted from display values to light, back to
8-bit display bytes, halved once, and halved into a pyramid (quorb's best of three runs, timed
inside the test-only parallax tool, beside NumPy renderings of the same rules on a seeded array).
Distance matching: 20000 detected stars against 200000 projected Gaia stars (quorb's 16-pixel
hash with its candidate rules, beside SciPy's cKDTree nearest-within-radius queries of the same
counts). Prints both times and quorb / peer (lower is better); the load average comes first.
"""
import json
import os
import subprocess

import numpy as np

from _common import best_of, optional_import, ratio_line, tool_path

W, H = 6000, 4000
TOOL = tool_path("quorb_parallax")


def tool(*args):
    out = subprocess.run([str(TOOL), *map(str, args)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def np_from_display(d):
    c = np.clip(np.nan_to_num(d, nan=0.0), np.float32(0), np.float32(1))
    m = c.max(axis=-1, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        k = -np.log(np.float32(1) - np.minimum(m, np.float32(0.9999847412109375))) / m
    return np.where(m > 0, c * k, np.float32(0))


def np_to_rgb8(light):
    c = np.maximum(light, np.float32(0))
    m = c.max(axis=-1, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        f = (np.float32(1) - np.exp(-m)) / m
    return np.where(m > 0, np.clip(c * f * np.float32(255) + np.float32(0.5), 0, 255), 0).astype(
        np.uint8)


def np_halved(img):  # even sides here: plain 2 x 2 means
    h, w, _ = img.shape
    return img.reshape(h // 2, 2, w // 2, 2, 3).mean(axis=(1, 3), dtype=np.float32)


def np_pyramid(img):
    levels = [img.copy()]
    while levels[-1].shape[0] > 64 and levels[-1].shape[1] > 64:
        last = levels[-1]
        h, w = last.shape[0] // 2 * 2, last.shape[1] // 2 * 2
        levels.append(np_halved(last[:h, :w]))
    return levels


def main():
    print(f"load average: {os.getloadavg()}")
    ours = tool("bench-light", W, H, 3)
    rng = np.random.default_rng(0)
    display = rng.random((H, W, 3), dtype=np.float32)
    peer = {}
    peer["from_display"], light = best_of(lambda: np_from_display(display))
    peer["to_display_rgb8"], _ = best_of(lambda: np_to_rgb8(light))
    peer["halved"], _ = best_of(lambda: np_halved(light))
    peer["pyramid"], _ = best_of(lambda: np_pyramid(light))
    for key in ("from_display", "to_display_rgb8", "halved", "pyramid"):
        print(f"quorb {key} {W}x{H}: {ours[key]:.3f} s   numpy: {peer[key]:.3f} s")
        print(ratio_line(ours[key], peer[key], key))

    spatial = optional_import("scipy.spatial")
    match = tool("bench-match", 20000, 200000, 3)
    print(f"quorb match_distances 20000 x 200000: {match['match']:.3f} s")
    if spatial is not None:
        gaia = np.column_stack([rng.uniform(0, 6000, 200000), rng.uniform(0, 4000, 200000)])
        detected = gaia[:20000] + rng.uniform(-0.5, 0.5, (20000, 2))

        def kd():
            tree = spatial.cKDTree(gaia)
            return tree.query(detected, k=1, distance_upper_bound=4.0)

        seconds, _ = best_of(kd)
        print(f"scipy cKDTree build + nearest within 4 px: {seconds:.3f} s")
        print(ratio_line(match["match"], seconds, "match_distances vs cKDTree"))


if __name__ == "__main__":
    main()
