"""Measured star detection on a 6000 x 4000 uint16 frame of ~2000 stars, quorb against sep.

quorb runs detect_measured_stars (standard preset, Moffat PSF fit per star, and once without a
fit); sep runs Background, extract and flux_radius (half-flux radius) on the same frame as
float32. Prints the times, the ratio quorb / sep (lower is better) and how many of quorb's
stars sep places within 1 px.
"""
import time

import numpy as np

import quorb

try:
    import sep
except ImportError:  # the peer is optional
    sep = None

W, H, N_STARS = 6000, 4000, 2000


def star_field(seed=0):
    rng = np.random.default_rng(seed)
    img = rng.normal(1000.0, 10.0, (H, W))
    r = 12
    yy, xx = np.mgrid[-r:r + 1, -r:r + 1]
    for _ in range(N_STARS):
        cx, cy = rng.uniform(30, W - 30), rng.uniform(30, H - 30)
        amp, s = rng.uniform(300, 20000), rng.uniform(1.5, 3.0)
        ix, iy = int(cx), int(cy)
        stamp = amp * np.exp(-((xx + ix - cx) ** 2 + (yy + iy - cy) ** 2) / (2 * s * s))
        img[iy - r:iy + r + 1, ix - r:ix + r + 1] += stamp
    return np.clip(np.rint(img), 0, 65535).astype(np.uint16)


def best_of(fn, runs=3):
    best, result = float("inf"), None
    for _ in range(runs):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def run_sep(img):
    data = img.astype(np.float32)
    bkg = sep.Background(data, bw=64, bh=64, fw=3, fh=3)
    data -= bkg.back()
    objects = sep.extract(data, 4.0, err=bkg.rms(), minarea=5)
    radius, _ = sep.flux_radius(data, objects["x"], objects["y"], 6.0 * objects["a"], 0.5,
                                normflux=objects["flux"], subpix=5)
    return objects, radius


def main():
    img = star_field()
    t_fit, result = best_of(lambda: quorb.detect_measured_stars(img))
    print(f"quorb detect_measured_stars (moffat4): {t_fit * 1000:9.1f} ms  ({len(result.stars)} stars)")
    t_plain, plain = best_of(lambda: quorb.detect_measured_stars(img, psf_type="none"))
    print(f"quorb detect_measured_stars (no PSF):  {t_plain * 1000:9.1f} ms  ({len(plain.stars)} stars)")
    if sep is None:
        print("sep not installed; peer skipped")
        return
    sep.set_extract_pixstack(5_000_000)
    sep.set_sub_object_limit(4096)
    t_sep, (objects, radius) = best_of(lambda: run_sep(img))
    print(f"sep Background + extract + flux_radius: {t_sep * 1000:9.1f} ms  ({len(objects)} objects)")
    print(f"ratio quorb (moffat4) / sep: {t_fit / t_sep:.3f}")
    print(f"ratio quorb (no PSF) / sep:  {t_plain / t_sep:.3f}")
    xy = np.column_stack([objects["x"], objects["y"]])
    agree = sum(bool(np.hypot(xy[:, 0] - s.x, xy[:, 1] - s.y).min() <= 1.0) for s in result.stars)
    print(f"{agree} of {len(result.stars)} quorb stars within 1 px of a sep object; "
          f"median hfr quorb {np.median([s.hfr for s in result.stars]):.3f}, "
          f"sep {np.median(radius):.3f}")


if __name__ == "__main__":
    main()
