"""Measured star detection on a 6000 x 4000 uint16 frame of ~2000 stars, quorb against sep.

quorb runs detect_measured_stars (standard preset, Moffat PSF fit per star, and once without a
fit); sep runs Background, extract and flux_radius (half-flux radius) on the same frame as
float32. Each side runs in its own process on the same saved frame (NumPy's BLAS limited to one
thread, which neither side uses), so that its peak memory (growth of the peak resident size
during the calls, in frames of 2 bytes per pixel) is its own.
Prints the times, the peak memory, the ratios quorb / sep (lower is better) beside the targets,
and how many of quorb's stars sep places within 1 px.
"""
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

W, H, N_STARS = 6000, 4000, 2000
RUNS = 3
# quorb / sep time with and without the PSF fit, and quorb's peak memory in frames.
TARGET_FIT, TARGET_PLAIN, TARGET_MEMORY = 2.0, 0.9, 6.0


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


def peak_kib():
    # The kernel's high-water mark of this process image; getrusage's maximum would carry the
    # parent's over the fork, so it is only the fallback.
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def run_sep(sep, img):
    data = img.astype(np.float32)
    bkg = sep.Background(data, bw=64, bh=64, fw=3, fh=3)
    data -= bkg.back()
    objects = sep.extract(data, 4.0, err=bkg.rms(), minarea=5)
    radius, _ = sep.flux_radius(data, objects["x"], objects["y"], 6.0 * objects["a"], 0.5,
                                normflux=objects["flux"], subpix=5)
    return objects, radius


def side(name, frame_path):
    """One side in this process: best time of RUNS calls and the growth of the peak resident
    size over them; prints one JSON line."""
    img = np.load(frame_path)
    if name == "sep":
        import sep
        sep.set_extract_pixstack(5_000_000)
        sep.set_sub_object_limit(4096)
        call = lambda: run_sep(sep, img)  # noqa: E731
    else:
        import quorb
        psf = "moffat4" if name == "quorb-moffat4" else "none"
        call = lambda: quorb.detect_measured_stars(img, psf_type=psf)  # noqa: E731
    base = peak_kib()
    best, result = float("inf"), None
    for _ in range(RUNS):
        result = None  # the previous result is not kept alive through the next call
        t0 = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - t0)
    growth = (peak_kib() - base) * 1024 / img.nbytes
    if name == "sep":
        objects, radius = result
        out = {"x": objects["x"].tolist(), "y": objects["y"].tolist(),
               "hfr": radius.tolist()}
    else:
        out = {"x": [s.x for s in result.stars], "y": [s.y for s in result.stars],
               "hfr": [s.hfr for s in result.stars]}
    out.update(time=best, memory=growth)
    print(json.dumps(out))


def run_side(name, frame_path):
    # NumPy's idle BLAS threads would only compete with the side being timed.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--side", name, frame_path],
                          check=True, capture_output=True, text=True, env=env)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def have_sep():
    try:
        import sep  # noqa: F401
    except ImportError:  # the peer is optional
        return False
    return True


def main():
    with tempfile.TemporaryDirectory() as tmp:
        frame_path = os.path.join(tmp, "frame.npy")
        np.save(frame_path, star_field())
        names = ["quorb-moffat4", "quorb-none"] + (["sep"] if have_sep() else [])
        res = {name: run_side(name, frame_path) for name in names}
    fit, plain = res["quorb-moffat4"], res["quorb-none"]
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    print(f"{'':40s} {'time ms':>9s} {'peak (frames)':>14s} {'stars':>6s}")
    rows = [("quorb detect_measured_stars (moffat4)", fit),
            ("quorb detect_measured_stars (no PSF)", plain)]
    if "sep" in res:
        rows.append(("sep Background + extract + flux_radius", res["sep"]))
    for label, r in rows:
        print(f"{label:40s} {r['time'] * 1000:9.1f} {r['memory']:14.2f} {len(r['x']):6d}")
    mem = max(fit["memory"], plain["memory"])
    print(f"quorb peak memory: {mem:.2f} frames (target <= {TARGET_MEMORY:.1f})")
    if "sep" not in res:
        print("sep not installed; peer skipped")
        return
    s = res["sep"]
    print(f"ratio quorb (moffat4) / sep: {fit['time'] / s['time']:.3f} "
          f"(target <= {TARGET_FIT:.1f})")
    print(f"ratio quorb (no PSF) / sep:  {plain['time'] / s['time']:.3f} "
          f"(target <= {TARGET_PLAIN:.1f})")
    print(f"peak memory quorb / sep:     {mem / max(s['memory'], 1e-9):.3f}")
    print(f"no PSF: time ratio {plain['time'] / s['time']:.3f} (target <= {TARGET_PLAIN:.1f}), "
          f"peak memory {plain['memory']:.2f} frames (target <= {TARGET_MEMORY:.1f})")
    sx, sy = np.asarray(s["x"]), np.asarray(s["y"])
    agree = sum(bool(np.hypot(sx - x, sy - y).min() <= 1.0) for x, y in zip(fit["x"], fit["y"]))
    print(f"{agree} of {len(fit['x'])} quorb stars within 1 px of a sep object; "
          f"median hfr quorb {np.median(fit['hfr']):.3f}, sep {np.median(s['hfr']):.3f}")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--side":
        side(sys.argv[2], sys.argv[3])
    else:
        main()
