"""Live stacking throughput, push to integrated: 20 synthetic star-field frames (shifted and
rotated, with noise) of 6000 x 4000 mono float32 and of 4000 x 3000 RGB, frames per second of
quorb (the stacking test tool's live stack: each later frame calibrated, registered, resampled,
normalized and integrated with delta-sigma rejection; file reading excluded) against
astroalign.register plus a NumPy running mean on the same frames in memory (for RGB the
transform is found once on the mean of the channels and applied per channel, as register does
for colour), and against siril-cli running a convert-register-stack script on the same files
(its whole run, reading included) where it can.

Environment: QUORB_BUILD_DIR (default "build"), BENCH_THREADS (4), BENCH_SCALE (1.0: the frame
sides are multiplied by it, for a quick run), BENCH_SIRIL (1: 0 skips siril-cli).
"""
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

import _common
import numpy as np

FRAMES = 20
CASES = [("mono", 6000, 4000, 1), ("rgb", 4000, 3000, 3)]


def star_field(w, h, rng, n):
    return np.column_stack([rng.uniform(20, w - 20, n), rng.uniform(20, h - 20, n)])


def render(xy, w, h, rng, channels):
    """Gaussian stars (fluxes falling from 20000) over a background of 500 with noise of 10."""
    img = (500.0 + rng.normal(0, 10.0, (h, w))).astype(np.float32)
    yy, xx = np.mgrid[-7:8, -7:8]
    for k, (x, y) in enumerate(xy):
        x0, y0 = int(x), int(y)
        if 8 <= x0 < w - 8 and 8 <= y0 < h - 8:
            stamp = (20000.0 / (1 + k * 0.01)) * np.exp(
                -((xx + x0 - x) ** 2 + (yy + y0 - y) ** 2) / (2 * 1.5**2))
            img[y0 - 7:y0 + 8, x0 - 7:x0 + 8] += stamp.astype(np.float32)
    if channels == 1:
        return img
    return np.stack([img * f for f in (1.0, 0.9, 0.8)], axis=-1)


def frames_for(w, h, channels, rng):
    ref_xy = star_field(w, h, rng, max(300, int(w * h / 40000)))
    out = []
    for k in range(FRAMES):
        th = np.deg2rad(rng.uniform(-0.5, 0.5)) if k else 0.0
        tx, ty = rng.uniform(-15, 15, 2) if k else (0.0, 0.0)
        c, s = np.cos(th), np.sin(th)
        d = ref_xy - [tx, ty]
        xy = np.column_stack([c * d[:, 0] + s * d[:, 1], -s * d[:, 0] + c * d[:, 1]])
        out.append(render(xy, w, h, rng, channels))
    return out


def write_frames(d, frames):
    paths = []
    for k, f in enumerate(frames):
        data = f if f.ndim == 2 else np.moveaxis(f, -1, 0)  # FITS planes for colour
        paths.append(str(_common.write_fits(d / f"light_{k + 1:05d}.fits", data)))
    return paths


def quorb_seconds(tool, d, paths, threads):
    job = d / "job.json"
    job.write_text(json.dumps({"reference": paths[0], "frames": paths[1:],
                               "out": str(d / "quorb")}))
    env = dict(os.environ, QUORB_NUM_THREADS=str(threads))
    out = json.loads(subprocess.run([str(tool), "live", str(job)], check=True,
                                    capture_output=True, text=True, env=env).stdout)
    accepted = sum(1 for x in out["dispositions"] if x["accepted"])
    return out["push_seconds"], accepted


def astroalign_seconds(aa, frames):
    ref = frames[0]
    mean = ref.astype(np.float32).copy()
    t0 = time.perf_counter()
    for n, f in enumerate(frames[1:], start=2):
        if f.ndim == 2:
            aligned, _ = aa.register(f, ref)
        else:
            transform, _ = aa.find_transform(f.mean(axis=-1), ref.mean(axis=-1))
            aligned = np.stack([aa.apply_transform(transform, f[..., c], ref[..., c])[0]
                                for c in range(f.shape[-1])], axis=-1)
        mean += (aligned.astype(np.float32) - mean) / np.float32(n)
    return time.perf_counter() - t0


SIRIL_SCRIPT = """requires 1.0.0
setext fits
convert light -out=work
cd work
register light
stack r_light rej 3 3 -norm=addscale -out=result
close
"""


def siril_seconds(d):
    siril = shutil.which("siril-cli")
    if siril is None:
        return None, "siril-cli not installed"
    (d / "bench.ssf").write_text(SIRIL_SCRIPT)
    t0 = time.perf_counter()
    run = subprocess.run([siril, "-d", str(d), "-s", str(d / "bench.ssf")],
                         capture_output=True, text=True)
    seconds = time.perf_counter() - t0
    result = d / "work" / "result.fits"
    if run.returncode != 0 or not result.exists():
        tail = (run.stdout + run.stderr).strip().splitlines()[-3:]
        return None, "siril-cli script failed: " + " | ".join(tail)
    return seconds, None


def main():
    tool = _common.tool_path("quorb_stacking")
    aa = _common.optional_import("astroalign")
    if not tool.exists() or aa is None:
        print(f"skipped: {tool} not built or astroalign missing")
        return
    threads = int(os.environ.get("BENCH_THREADS", 4))
    scale = float(os.environ.get("BENCH_SCALE", 1.0))
    use_siril = os.environ.get("BENCH_SIRIL", "1") != "0"
    print("load average %.2f %.2f %.2f" % os.getloadavg())
    rng = np.random.default_rng(3)
    for label, w, h, channels in CASES:
        w, h = int(w * scale), int(h * scale)
        label = f"{label} {w}x{h}"
        frames = frames_for(w, h, channels, rng)
        with tempfile.TemporaryDirectory() as tmp:
            d = pathlib.Path(tmp)
            paths = write_frames(d, frames)
            ours, accepted = quorb_seconds(tool, d, paths, threads)
            peer = astroalign_seconds(aa, frames)
            n = FRAMES - 1
            print(f"{label}: quorb {n / ours:.2f} frames/s ({accepted}/{n} admitted, "
                  f"{threads} threads)  astroalign+numpy {n / peer:.2f} frames/s")
            print(_common.ratio_line(ours, peer, f"{label} vs astroalign", target=0.1))
            if use_siril:
                siril, why = siril_seconds(d)
                if siril is None:
                    print(f"{label}: siril-cli skipped: {why}")
                else:
                    print(f"{label}: siril-cli {FRAMES / siril:.2f} frames/s (whole script)")
                    print(_common.ratio_line(ours / n, siril / FRAMES, f"{label} vs siril-cli",
                                             target=0.5))


if __name__ == "__main__":
    main()
