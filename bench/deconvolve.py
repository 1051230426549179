"""deconvolve against scikit-image's richardson_lucy on one 6000 x 4000 x 3 float32 image.

For psf_fwhm 2 and 10 and 4 iterations, each side runs in a child process of its own on the same
seeded array (scikit-image with the engine's Gaussian PSF, as a (K, K, 1) array over the three
channels at once), so that each child's peak RSS is its own. Prints the best time of each side, its
peak RSS and the ratio quorb / scikit-image (lower is better). The load average is printed first:
other work on the machine skews the times.

    python bench/deconvolve.py [--runs N]
"""
import argparse
import json
import os
import resource
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _common  # noqa: E402

W, H = 6000, 4000
ITERATIONS = 4
TARGET = 0.2


def image():
    """A linear sky: smooth background, seeded noise and a few thousand Gaussian stars."""
    rng = np.random.default_rng(0)
    img = rng.random((H, W, 3), dtype=np.float32)
    img *= np.float32(0.01)
    img += np.float32(0.05)
    ys = rng.integers(8, H - 8, 4000)
    xs = rng.integers(8, W - 8, 4000)
    yy, xx = np.mgrid[-6:7, -6:7]
    star = np.exp(-(xx ** 2 + yy ** 2) / 4.0).astype(np.float32)[..., None]
    for y, x, f in zip(ys, xs, rng.uniform(0.1, 1.0, 4000).astype(np.float32)):
        img[y - 6:y + 7, x - 6:x + 7] += f * star
    return img


def psf_taps(fwhm):
    """The engine's normalised Gaussian taps (see the deconvolution engine's kernel)."""
    sigma = np.float32(fwhm) * np.float32(0.4246609)
    r = max(1, int(np.ceil(np.float32(3) * sigma)))
    q = np.arange(-r, r + 1, dtype=np.float32) / sigma
    w = np.exp(np.float32(-0.5) * (q * q))
    return w / np.add.reduce(w, dtype=np.float32)


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def child(side, fwhm, runs):
    img = image()
    if side == "quorb":
        import quorb

        fn = lambda: quorb.deconvolve(img, psf_fwhm=fwhm, iterations=ITERATIONS)  # noqa: E731
    else:
        from skimage import restoration

        taps = psf_taps(fwhm)
        psf = np.outer(taps, taps)[..., None]
        fn = lambda: restoration.richardson_lucy(img, psf, num_iter=ITERATIONS, clip=False)  # noqa: E731
    base = peak_rss_mib()
    seconds, _ = _common.best_of(fn, runs)
    print(json.dumps({"seconds": seconds, "peak_rss_mib": peak_rss_mib(), "input_rss_mib": base}))


def run_side(side, fwhm, runs):
    out = subprocess.run([sys.executable, __file__, "--child", side, str(fwhm), "--runs", str(runs)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        print(f"{side} psf_fwhm {fwhm}: failed\n{out.stderr}")
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", nargs=2, metavar=("SIDE", "FWHM"))
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], float(args.child[1]), args.runs)
        return
    print("load average: " + " ".join(f"{v:.2f}" for v in os.getloadavg()))
    have_peer = _common.optional_import("skimage") is not None
    for fwhm in (2.0, 10.0):
        ours = run_side("quorb", fwhm, args.runs)
        if ours is None:
            continue
        print(f"quorb deconvolve psf_fwhm {fwhm:g}: {ours['seconds']:.3f} s, "
              f"peak RSS {ours['peak_rss_mib']:.0f} MiB (input image alone {ours['input_rss_mib']:.0f} MiB)")
        if not have_peer:
            print("scikit-image not installed; peer skipped")
            continue
        # scikit-image is slow: one run is enough to place it.
        peer = run_side("skimage", fwhm, 1)
        if peer is None:
            continue
        print(f"skimage richardson_lucy psf_fwhm {fwhm:g}: {peer['seconds']:.3f} s, "
              f"peak RSS {peer['peak_rss_mib']:.0f} MiB")
        print(_common.ratio_line(ours["seconds"], peer["seconds"], f"deconvolve psf_fwhm {fwhm:g}",
                                 target=TARGET))


if __name__ == "__main__":
    main()
