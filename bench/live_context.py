"""Saving and opening a 26 MP x 3 live-stack context (6248 x 4176 x 3: the reference image and the
four accumulator planes, about 1.57 GB of payload) through the stacking test tool, against the
zstd command line on the very same raw payload: `zstd -1` for the save (whose time also holds the
file sync) and `zstd -d` for the open, decompressing to a file and to /dev/null. Prints each
time, its GB/s of payload and the ratios (target: at most 1.2 x the peer's time).

Environment: QUORB_BUILD_DIR (default "build"), BENCH_RUNS (3), BENCH_DIR (a temporary folder).
"""
import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import _common

W, H, C = 6248, 4176, 3


def run(*args):
    subprocess.run([str(a) for a in args], check=True, stdout=subprocess.DEVNULL)


def main():
    tool = _common.tool_path("quorb_stacking")
    if not tool.exists() or shutil.which("zstd") is None:
        print(f"skipped: {tool} not built or zstd missing")
        return
    runs = int(os.environ.get("BENCH_RUNS", 3))
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as tmp:
        tmp = Path(tmp)
        ctx = tmp / "stack.ctx"
        save = open_ = float("inf")
        for _ in range(runs):
            out = subprocess.run([str(tool), "context-bench", str(ctx), str(W), str(H), str(C)],
                                 check=True, capture_output=True, text=True)
            times = json.loads(out.stdout)
            save = min(save, times["save_seconds"])
            open_ = min(open_, times["open_seconds"])
        frame = tmp / "frame.zst"
        with open(ctx, "rb") as src, open(frame, "wb") as dst:
            src.seek(12)
            shutil.copyfileobj(src, dst, 1 << 20)
        payload = tmp / "payload.raw"
        run("zstd", "-d", "-q", "-f", frame, "-o", payload)
        size = payload.stat().st_size
        frame.unlink()
        peer = tmp / "peer.zst"
        z_save, _ = _common.best_of(lambda: run("zstd", "-1", "-q", "-f", payload, "-o", peer), runs)
        payload.unlink()
        back = tmp / "back.raw"

        def to_file():
            run("zstd", "-d", "-q", "-f", peer, "-o", back)
            back.unlink()

        z_open, _ = _common.best_of(to_file, runs)
        z_null, _ = _common.best_of(lambda: run("zstd", "-d", "-q", "-f", peer, "-o", os.devnull),
                                    runs)
    gb = size / 1e9
    print(f"payload {size} bytes, context file {ctx.name}")
    for label, seconds in (("quorb save", save), ("zstd -1", z_save), ("quorb open", open_),
                           ("zstd -d to a file", z_open), ("zstd -d to /dev/null", z_null)):
        print(f"{label}: {seconds:.3f} s, {gb / seconds:.2f} GB/s")
    print(_common.ratio_line(save, z_save, "save / zstd -1", target=1.2))
    print(_common.ratio_line(open_, z_open, "open / zstd -d to a file", target=1.2))
    print(_common.ratio_line(open_, z_null, "open / zstd -d to /dev/null"))


if __name__ == "__main__":
    main()
