"""stack_fits end to end from files: 20 synthetic lights of 6000 x 4000 mono float32 (shifted and
rotated star fields with noise, raw with bias, dark current and a vignetting flat) calibrated with
master bias, dark and flat files, registered, combined with rejection and written, against
ccdproc (calibration) + astroalign (registration) + astropy.stats.sigma_clip (combine) + an
astropy write on the same files, and against siril-cli running a convert-calibrate-register-stack
script on the same files where it can. Both sides time the whole job, reading included. Then
the speed-up of stack_fits from 1 to 8 pool threads (each in its own process, the pool size being
fixed per process).

Environment: QUORB_BUILD_DIR (default "build"), BENCH_SCALE (1.0: the frame sides are multiplied
by it, for a quick run), BENCH_SIRIL (1: 0 skips siril-cli), BENCH_SCALING (1: 0 skips the
thread scaling).
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import _common
import numpy as np
from live_stack import frames_for

BIAS, DARK = 300.0, 40.0


def write_inputs(d, frames):
    """Raw lights (sky x flat + bias + dark) under lights/, masters under masters/."""
    (d / "lights").mkdir()
    (d / "masters").mkdir()
    h, w = frames[0].shape
    yy, xx = np.mgrid[0:h, 0:w]
    r2 = ((xx - w / 2) ** 2 + (yy - h / 2) ** 2) / (w * w / 4)
    flat = (1.0 - 0.2 * r2).astype(np.float32)
    m = d / "masters"
    masters = {
        "bias": str(_common.write_fits(m / "bias.fits", np.full((h, w), BIAS, np.float32),
                                       IMAGETYP="BIAS")),
        "dark": str(_common.write_fits(m / "dark.fits", np.full((h, w), BIAS + DARK, np.float32),
                                       IMAGETYP="DARK", EXPTIME=60.0)),
        "flat": str(_common.write_fits(m / "flat.fits", flat * 30000.0, IMAGETYP="FLAT")),
    }
    lights = [str(_common.write_fits(d / "lights" / f"light_{k + 1:05d}.fits",
                                     (f * flat + BIAS + DARK).astype(np.float32),
                                     IMAGETYP="LIGHT", EXPTIME=60.0))
              for k, f in enumerate(frames)]
    return lights, masters


def quorb_seconds(quorb, lights, masters, out):
    return _common.timed(lambda: quorb.stack_fits(lights, out, **masters))


SCALING_RUN = """
import sys, time
sys.path.insert(0, sys.argv[1])
import quorb
lights, masters, out = sys.argv[2].split(","), dict(zip(("bias", "dark", "flat"), sys.argv[3:6])), sys.argv[6]
t0 = time.perf_counter()
quorb.stack_fits(lights, out, **masters)
seconds = time.perf_counter() - t0
# This process's own peak (VmHWM starts afresh at exec, unlike the rusage figure).
peak = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:"))
print(seconds, peak * 1024)
"""


def threads_seconds(threads, lights, masters, out):
    """stack_fits in a fresh process whose pool has `threads` threads: its seconds and the
    process's peak resident memory in bytes."""
    env = dict(os.environ, QUORB_NUM_THREADS=str(threads))
    run = subprocess.run([sys.executable, "-c", SCALING_RUN, str(_common.BUILD / "python"),
                          ",".join(lights), masters["bias"], masters["dark"], masters["flat"],
                          out], check=True, capture_output=True, text=True, env=env)
    seconds, peak = run.stdout.strip().splitlines()[-1].split()
    return float(seconds), int(peak)


def peer_seconds(lights, masters, out):
    import astroalign
    import ccdproc
    from astropy import units as u
    from astropy.io import fits
    from astropy.nddata import CCDData
    from astropy.stats import sigma_clip

    def job():
        bias = CCDData.read(masters["bias"], unit="adu")
        dark = CCDData.read(masters["dark"], unit="adu")
        dark = ccdproc.subtract_bias(dark, bias)
        flat = CCDData.read(masters["flat"], unit="adu")
        flat = ccdproc.subtract_bias(flat, bias)
        aligned, ref = [], None
        for p in lights:
            ccd = CCDData.read(p, unit="adu")
            ccd = ccdproc.ccd_process(ccd, master_bias=bias, dark_frame=dark, master_flat=flat,
                                      exposure_key="EXPTIME", exposure_unit=u.second,
                                      dark_scale=True)
            img = np.asarray(ccd.data, np.float32)
            if ref is None:
                ref = img
                aligned.append(img)
            else:
                aligned.append(astroalign.register(img, ref)[0].astype(np.float32))
        cube = np.stack(aligned)
        mean = sigma_clip(cube, sigma=3.0, axis=0, masked=True).mean(axis=0).filled(np.nan)
        fits.PrimaryHDU(mean.astype(np.float32)).writeto(out, overwrite=True)

    return _common.timed(job)[0]


def siril_script(masters):
    return f"""requires 1.0.0
setext fits
convert light -out=work
cd work
preprocess light -bias={masters['bias']} -dark={masters['dark']} -flat={masters['flat']}
register pp_light
stack r_pp_light rej 3 3 -norm=addscale -out=result
close
"""


def siril_seconds(d, masters):
    siril = shutil.which("siril-cli")
    if siril is None:
        return None, "siril-cli not installed"
    script = d / "bench.ssf"
    script.write_text(siril_script(masters))
    t0 = time.perf_counter()
    run = subprocess.run([siril, "-d", str(d / "lights"), "-s", str(script)],
                         capture_output=True, text=True)
    seconds = time.perf_counter() - t0
    if run.returncode != 0 or not (d / "lights" / "work" / "result.fits").exists():
        tail = (run.stdout + run.stderr).strip().splitlines()[-3:]
        return None, "siril-cli script failed: " + " | ".join(tail)
    return seconds, None


def main():
    sys.path.insert(0, str(_common.BUILD / "python"))
    quorb = _common.optional_import("quorb")
    missing = [n for n in ("quorb", "ccdproc", "astroalign") if _common.optional_import(n) is None]
    if missing:
        print(f"skipped: {', '.join(missing)} missing")
        return
    scale = float(os.environ.get("BENCH_SCALE", 1.0))
    w, h = int(6000 * scale), int(4000 * scale)
    frames = frames_for(w, h, 1, np.random.default_rng(5))
    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        lights, masters = write_inputs(d, frames)
        del frames
        print("load average %.2f %.2f %.2f" % os.getloadavg())
        ours, result = quorb_seconds(quorb, lights, masters, str(d / "quorb.fits"))
        print(f"{w}x{h} x {len(lights)}: quorb stack_fits {ours:.2f} s "
              f"({result.accepted_frames} accepted, {result.rejected_frames} rejected)")
        peer = peer_seconds(lights, masters, str(d / "peer.fits"))
        print(f"{w}x{h} x {len(lights)}: ccdproc+astroalign+sigma_clip {peer:.2f} s")
        print(_common.ratio_line(ours, peer, "stack_fits vs ccdproc+astroalign+sigma_clip",
                                 target=0.05))
        if os.environ.get("BENCH_SIRIL", "1") != "0":
            siril, why = siril_seconds(d, masters)
            if siril is None:
                print(f"siril-cli skipped: {why}")
            else:
                print(f"{w}x{h} x {len(lights)}: siril-cli {siril:.2f} s (whole script)")
                print(_common.ratio_line(ours, siril, "stack_fits vs siril-cli", target=0.5))
        if os.environ.get("BENCH_SCALING", "1") != "0":
            one, _ = threads_seconds(1, lights, masters, str(d / "one.fits"))
            eight, peak = threads_seconds(8, lights, masters, str(d / "eight.fits"))
            print(f"{w}x{h} x {len(lights)}: stack_fits {one:.2f} s on 1 thread, "
                  f"{eight:.2f} s on 8 threads")
            print(f"speed-up stack_fits 1 -> 8 threads: {one / eight:.2f}x (target >= 5)")
            files = sum(os.path.getsize(p) for p in lights)
            print(f"peak memory of stack_fits on 8 threads: {peak / 2**20:.0f} MiB, "
                  f"{peak / files:.2f}x the light files (target <= 0.59)")
        print("load average %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
