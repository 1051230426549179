"""Hashes of every output of the stacking bench cases, for a before/after comparison of two
builds: stack_fits (output file and frame dispositions), push_fits one by one and pipelined
(finished arrays, saved context, dispositions) and push of in-memory frames.

Usage: QUORB_BUILD_DIR=<build> python stack_outputs_hash.py INPUT_DIR
INPUT_DIR is filled with the bench's lights and masters on the first run and reused after, so
two builds hash the same files. Environment: BENCH_SCALE (0.5), BENCH_FRAMES (20).
"""
import hashlib
import os
import pathlib
import sys
import tempfile

import _common
import numpy as np
import live_stack
from live_stack import frames_for
from stack_fits import write_inputs

FIELDS = ("accepted", "accepted_samples", "rejected_samples", "integrated_fraction",
          "matched_stars", "normalization_mean_gain", "normalization_mean_offset",
          "overlap_fraction", "reason", "registration_drift_pixels", "registration_rms_pixels",
          "rotation_degrees", "scale", "translation_x", "translation_y")


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


def dispositions(frames):
    return digest(repr([[repr(getattr(f, k)) for k in FIELDS] for f in frames]).encode())


def arrays(finished):
    parts = finished if isinstance(finished, (tuple, list)) else [finished]
    h = hashlib.sha256()
    for p in parts:
        if isinstance(p, np.ndarray):
            h.update(np.ascontiguousarray(p).tobytes())
        elif isinstance(p, dict):
            for k in sorted(p):
                if isinstance(p[k], np.ndarray):
                    h.update(np.ascontiguousarray(p[k]).tobytes())
                else:
                    h.update(repr(p[k]).encode())
        else:
            h.update(repr(p).encode())
    return h.hexdigest()[:16]


def main():
    sys.path.insert(0, str(_common.BUILD / "python"))
    import quorb

    d = pathlib.Path(sys.argv[1])
    scale = float(os.environ.get("BENCH_SCALE", 0.5))
    live_stack.FRAMES = int(os.environ.get("BENCH_FRAMES", 20))
    w, h = int(6000 * scale), int(4000 * scale)
    if not (d / "lights").exists():
        d.mkdir(parents=True, exist_ok=True)
        write_inputs(d, frames_for(w, h, 1, np.random.default_rng(5)))
    lights = sorted(str(p) for p in (d / "lights").glob("light_*.fits"))
    masters = {k: str(d / "masters" / f"{k}.fits") for k in ("bias", "dark", "flat")}
    with tempfile.TemporaryDirectory() as tmp:
        t = pathlib.Path(tmp)
        out = t / "stack.fits"
        r = quorb.stack_fits(lights, str(out), **masters)
        print("stack_fits output     ", digest(out.read_bytes()))
        print("stack_fits frames     ", dispositions(r.frames), r.accepted_frames,
              r.rejected_frames)

        s = quorb.LiveStacker(lights[0], **masters)
        frames = [s.push_fits(p) for p in lights[1:]]
        s.save_context(str(t / "one.ctx"))
        print("push_fits frames      ", dispositions(frames))
        print("push_fits context     ", digest((t / "one.ctx").read_bytes()))
        print("push_fits finished    ", arrays(s.finish(str(t / "one.fits"))))
        print("push_fits output      ", digest((t / "one.fits").read_bytes()))

        s = quorb.LiveStacker(lights[0], **masters)
        summary = s.push_fits_pipelined(lights[1:], workers=3)
        s.save_context(str(t / "pipe.ctx"))
        print("pipelined summary     ", digest(repr(summary).encode()))
        print("pipelined context     ", digest((t / "pipe.ctx").read_bytes()))
        print("pipelined finished    ", arrays(s.finish()))

        from astropy.io import fits
        data = [fits.getdata(p).astype(np.float32) for p in lights[:6]]
        s = quorb.LiveStacker.from_array(data[0])
        frames = [s.push(a) for a in data[1:]]
        print("push frames           ", dispositions(frames))
        print("push finished         ", arrays(s.finish()))


if __name__ == "__main__":
    main()
