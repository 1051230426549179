"""stretch of a 6000 x 4000 x 3 float32 image against NumPy/astropy AsinhStretch on the same array.

quorb runs the default request (percentile-asinh, linked: analysis of 200000 samples, then the
curve over every sample) and auto-mtf; the peer is astropy's AsinhStretch over a ManualInterval
whose points NumPy takes at the same percentiles of the same strided samples. Best of three runs;
prints both times and quorb / peer (lower is better). The load average comes first: other work on
the machine skews the times.
"""
import os

import numpy as np

import quorb
from _common import best_of, optional_import, ratio_line

W, H = 6000, 4000
TARGET = 0.2


def peer_asinh(image, visualization):
    samples = image.reshape(-1, 3)
    stride = -(-len(samples) // (200000 // 3))
    s = np.sort(samples[::stride].ravel())
    n = len(s)
    black = s[min(int(0.01 * n), n - 1)]
    white = max(s[min(int(0.995 * n), n - 1)], black + np.float32(2.0**-23))
    interval = visualization.ManualInterval(black, white)
    return visualization.AsinhStretch(a=0.1)(interval(image, clip=True), clip=True)


def main():
    visualization = optional_import("astropy.visualization")
    print(f"load average: {os.getloadavg()}")
    rng = np.random.default_rng(0)
    image = (rng.random((H, W, 3), dtype=np.float32) ** 4) * np.float32(0.8)

    ours, _ = best_of(lambda: quorb.stretch(image))
    print(f"quorb stretch percentile-asinh linked: {ours:.3f} s")
    ours_mtf, _ = best_of(lambda: quorb.stretch(image, model="auto-mtf"))
    print(f"quorb stretch auto-mtf linked: {ours_mtf:.3f} s")
    if visualization is None:
        print("astropy not installed; peer skipped")
        return
    peer, _ = best_of(lambda: peer_asinh(image, visualization))
    print(f"numpy/astropy AsinhStretch: {peer:.3f} s")
    print(ratio_line(ours, peer, "stretch percentile-asinh / astropy", target=TARGET))
    print(ratio_line(ours_mtf, peer, "stretch auto-mtf / astropy", target=TARGET))


if __name__ == "__main__":
    main()
