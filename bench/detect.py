"""Star detection on a 6000 x 4000 float32 field of ~3000 stars, quorb against sep.

sep runs Background plus extract on the same array (no filter, no deblending, the same 4 sigma
threshold and minimum area). Prints both times, the ratio quorb / sep (lower is better) and how
many of quorb's 500 brightest stars sep places within 0.05 px.
"""
import numpy as np
from _common import best_of, optional_import, ratio_line

import quorb

sep = optional_import("sep")

W, H, N_STARS = 6000, 4000, 3000


def star_field(seed=0):
    rng = np.random.default_rng(seed)
    img = rng.normal(1000.0, 10.0, (H, W)).astype(np.float32)
    r = 8
    yy, xx = np.mgrid[-r:r + 1, -r:r + 1]
    for _ in range(N_STARS):
        cx, cy = rng.uniform(20, W - 20), rng.uniform(20, H - 20)
        amp, s = rng.uniform(50, 5000), rng.uniform(1.0, 2.2)
        ix, iy = int(cx), int(cy)
        stamp = amp * np.exp(-((xx + ix - cx) ** 2 + (yy + iy - cy) ** 2) / (2 * s * s))
        img[iy - r:iy + r + 1, ix - r:ix + r + 1] += stamp.astype(np.float32)
    return img


def run_sep(img):
    bkg = sep.Background(img, bw=64, bh=64, fw=3, fh=3)
    data = img - bkg.back()
    return sep.extract(data, 4.0, err=bkg.rms(), minarea=3, filter_kernel=None,
                       deblend_cont=1.0, clean=False)


def main():
    img = star_field()
    t_quorb, stars = best_of(lambda: quorb.detect(img, max_stars=10000))
    print(f"quorb detect: {t_quorb * 1000:9.1f} ms  ({len(stars)} stars)")
    if sep is None:
        print("sep not installed; peer skipped")
        return
    sep.set_extract_pixstack(5_000_000)
    sep.set_sub_object_limit(4096)
    t_sep, objects = best_of(lambda: run_sep(img))
    print(f"sep Background + extract: {t_sep * 1000:9.1f} ms  ({len(objects)} objects)")
    print(ratio_line(t_quorb, t_sep, "quorb / sep", target=0.33))
    xy = np.column_stack([objects["x"], objects["y"]])
    brightest = stars[:500]
    agree = 0
    for s in brightest:
        d = np.hypot(xy[:, 0] - s.x, xy[:, 1] - s.y)
        agree += bool(d.size and d.min() <= 0.05)
    print(f"brightest {len(brightest)}: {agree} within 0.05 px of a sep object")


if __name__ == "__main__":
    main()
