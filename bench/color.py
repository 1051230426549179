"""combine_rgb with percentile normalisation of three 6000 x 4000 float32 planes against the
equivalent NumPy on the same arrays: np.percentile of each plane at the same two percentiles,
scaling and clipping, then np.dstack.

quorb reads its two points from a strided sample of at most 1000000 values per plane (the
default); NumPy takes them from every pixel. Best of three runs; prints both times and
quorb / NumPy (lower is better). The load average comes first: other work on the machine skews
the times.
"""
import os

import numpy as np

import quorb
from _common import best_of, ratio_line

W, H = 6000, 4000
TARGET = 0.2


def peer(planes, black_p=0.001, white_p=0.995):
    out = []
    for p in planes:
        black, white = np.percentile(p, [100 * black_p, 100 * white_p])
        scale = np.float32(1.0 / (white - black))
        out.append(np.clip((p - np.float32(black)) * scale, 0, 1))
    return np.dstack(out)


def main():
    print(f"load average: {os.getloadavg()}")
    rng = np.random.default_rng(0)
    planes = [(rng.random((H, W), dtype=np.float32) ** 3) * np.float32(1000 + 100 * i)
              for i in range(3)]

    ours, result = best_of(lambda: quorb.combine_rgb(*planes))
    print(f"quorb combine_rgb percentile: {ours:.3f} s")
    theirs, expected = best_of(lambda: peer(planes))
    print(f"numpy percentile + scaling + dstack: {theirs:.3f} s")
    print(f"largest difference from numpy: {float(np.abs(result - expected).max()):.2e}")
    print(ratio_line(ours, theirs, "combine_rgb / numpy", target=TARGET))


if __name__ == "__main__":
    main()
