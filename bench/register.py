"""Registering one frame of 200 detected stars: quorb (through the stacking test tool, detection
included) side by side with astroalign.find_transform on the same images; prints the ratio."""
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import astroalign  # noqa: E402

import _tools  # noqa: E402
import test_registration as tr  # noqa: E402


def main():
    with tempfile.TemporaryDirectory() as d:
        params = [(1.0, 0.01, 20.5, -9.25)] * 5
        results, ref, images = tr.register(Path(d), params)
        ours = min(r["seconds"] for r in results)
        t0 = time.perf_counter()
        astroalign.find_transform(images[0], ref, max_control_points=200)
        peer = time.perf_counter() - t0
        print(f"quorb {ours * 1e3:.2f} ms  astroalign {peer * 1e3:.2f} ms  ratio {ours / peer:.3f}")


if __name__ == "__main__":
    main()
