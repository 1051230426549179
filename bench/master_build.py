"""Master dark and master flat builds from 16-bit FITS files: quorb's test-only master tool
against ccdproc.combine on the same files. The dark is the leave-one-out combine (against
method="average", sigma_clip=True), the flat the median/MAD combine without star masks (against
method="median", sigma_clip=True; both with mem_limit=4e9 so that the peer tiles its work as it
does for sets larger than memory). Prints both times, the ratios, and quorb's peak resident memory
for half and all of the darks (it must not grow with the number of inputs); the peer is skipped
when not installed.

Environment: QUORB_BUILD_DIR (default "build"), BENCH_FRAMES (20), BENCH_WIDTH (6000),
BENCH_HEIGHT (4000).
"""
import json
import os
import pathlib
import subprocess
import tempfile

import _common
import numpy as np

write = _common.write_fits


def run_tool(tool, job_path):
    """Runs one build in a child process: (seconds, its JSON, its peak RSS in MiB)."""
    def once():
        proc = subprocess.Popen([str(tool), "build", str(job_path)], stdout=subprocess.PIPE, text=True)
        out = proc.stdout.read()
        _, _, usage = os.wait4(proc.pid, 0)
        proc.returncode = 0
        return json.loads(out), usage.ru_maxrss / 1024.0
    seconds, (out, rss) = _common.timed(once)
    return seconds, out, rss


def build_job(d, name, kind, paths):
    job = {"kind": kind, "paths": [str(p) for p in paths], "out": str(d / f"{name}.f32")}
    path = d / f"{name}.json"
    path.write_text(json.dumps(job))
    return path


def main():
    tool = _common.tool_path("quorb_stacking", "quorb_master_tool")
    if not tool.exists():
        print(f"skipped: {tool} not built")
        return
    n = int(os.environ.get("BENCH_FRAMES", 20))
    w = int(os.environ.get("BENCH_WIDTH", 6000))
    h = int(os.environ.get("BENCH_HEIGHT", 4000))
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        darks, flats = [], []
        for i in range(n):
            dark = rng.normal(1000, 10, (h, w)).clip(0, 65535).astype(np.uint16)
            darks.append(write(d / f"dark{i}.fits", dark, IMAGETYP="Dark", EXPTIME=120.0))
            flat = rng.normal(30000, 150, (h, w)).clip(0, 65535).astype(np.uint16)
            flats.append(write(d / f"flat{i}.fits", flat, IMAGETYP="Flat", EXPTIME=2.0))
        results = {}
        for label, kind, paths in (("dark", "dark", darks), ("flat", "flat", flats)):
            seconds, out, rss = run_tool(tool, build_job(d, label, kind, paths))
            if "error" in out:
                print(f"quorb {label} failed:", out["error"])
                return
            results[label] = seconds
            print(f"quorb  master {label}, {n} frames {w}x{h}: {seconds:.2f} s, peak RSS {rss:.0f} MiB")
        half = max(2, n // 2)
        _, _, rss_half = run_tool(tool, build_job(d, "dark_half", "dark", darks[:half]))
        _, _, rss_all = run_tool(tool, build_job(d, "dark_all", "dark", darks))
        print(f"quorb  master dark peak RSS: {half} inputs {rss_half:.0f} MiB, {n} inputs {rss_all:.0f} MiB")

        ccdproc = _common.optional_import("ccdproc")
        if ccdproc is None:
            print("peer skipped: ccdproc not installed")
            return
        peers = {
            "dark": lambda: ccdproc.combine([str(p) for p in darks], method="average", sigma_clip=True,
                                            unit="adu", dtype=np.float32, mem_limit=4e9),
            "flat": lambda: ccdproc.combine([str(p) for p in flats], method="median", sigma_clip=True,
                                            unit="adu", dtype=np.float32, mem_limit=4e9),
        }
        targets = {"dark": 0.2, "flat": 0.3}
        for label, fn in peers.items():
            seconds, _ = _common.timed(fn)
            print(f"ccdproc combine {label}: {seconds:.2f} s")
            print(_common.ratio_line(results[label], seconds, f"master {label} quorb/ccdproc",
                                     target=targets[label]))


if __name__ == "__main__":
    main()
