"""Background extraction on a 6000 x 4000 x 3 float32 frame, quorb against photutils.

quorb fits the background (degree-2 polynomial, and the radial basis with 192 control points),
renders it and subtracts it; photutils runs Background2D (64 px boxes, 3 x 3 median filter,
3-sigma clipping, median estimator) on each channel and subtracts its background. Both work on
the same frame: a smooth gradient, noise and a few thousand stars. Prints the times and the ratios
quorb / photutils (lower is better) beside the target.
"""
import sys

import numpy as np

from _common import best_of, optional_import, ratio_line

W, H, C, N_STARS = 6000, 4000, 3, 3000
RUNS = 3
TARGET = 0.5


def frame(seed=0):
    rng = np.random.default_rng(seed)
    u = np.linspace(-1.0, 1.0, W, dtype=np.float32)[None, :]
    v = np.linspace(-1.0, 1.0, H, dtype=np.float32)[:, None]
    img = np.empty((H, W, C), np.float32)
    for c in range(C):
        img[..., c] = 1000.0 + 100.0 * c + 40.0 * u - 25.0 * v + 15.0 * u * v + 30.0 * u * u
        img[..., c] += rng.normal(0.0, 10.0, (H, W)).astype(np.float32)
    r = 10
    yy, xx = np.mgrid[-r:r + 1, -r:r + 1]
    for _ in range(N_STARS):
        cx, cy = rng.uniform(r, W - r - 1), rng.uniform(r, H - r - 1)
        amp, s = rng.uniform(200, 20000), rng.uniform(1.5, 3.0)
        ix, iy = int(cx), int(cy)
        stamp = amp * np.exp(-((xx + ix - cx) ** 2 + (yy + iy - cy) ** 2) / (2 * s * s))
        img[iy - r:iy + r + 1, ix - r:ix + r + 1, :] += stamp[..., None].astype(np.float32)
    return img


def run_quorb(quorb, img, **kwargs):
    model = quorb.fit_background(img, **kwargs)
    background = model.render()
    corrected = model.correct(img)
    return background, corrected


def run_photutils(img):
    from astropy.stats import SigmaClip
    from photutils.background import Background2D, MedianBackground

    out = np.empty_like(img)
    for c in range(img.shape[2]):
        bkg = Background2D(img[..., c], (64, 64), filter_size=(3, 3),
                           sigma_clip=SigmaClip(sigma=3.0), bkg_estimator=MedianBackground())
        out[..., c] = img[..., c] - bkg.background
    return out


def main():
    import quorb

    img = frame()
    cases = [("polynomial degree 2", {"model": "polynomial", "degree": 2}),
             ("radial basis 192", {"model": "radial_basis", "max_control_points": 192})]
    ours = {}
    for label, kwargs in cases:
        ours[label], _ = best_of(lambda: run_quorb(quorb, img, **kwargs), RUNS)
        print(f"quorb {label}: fit + render + correct {ours[label]:.3f} s")
    if optional_import("photutils") is None:
        print("photutils not installed: peer skipped")
        return 0
    peer, _ = best_of(lambda: run_photutils(img), RUNS)
    print(f"photutils Background2D + subtraction: {peer:.3f} s")
    for label, _ in cases:
        print(ratio_line(ours[label], peer, label, target=TARGET))
    return 0


if __name__ == "__main__":
    sys.exit(main())
