"""Writes the fuzz seeds that quorb itself writes: live-stack contexts of versions 3 and 4 (with
a real admitted-frame ledger, weight records and frame warps), the frame-record and options JSON
they carry, and master calibration frames. The independent seeds come from
tools/write_fuzz_seeds.py; this script needs a built module and the test-only stacking tools.

    QUORB_BUILD_DIR=build PYTHONPATH=build/python python scripts/write_fuzz_system_seeds.py [OUT]

Every context is kept twice: as saved (`.ctx`) and with its payload outside the zstd frame
(`.payload`, the magic and version word then the bare payload), which the context driver frames
again so that mutants reach the metadata and the sections.
"""

from __future__ import annotations

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import zstandard
from astropy.io import fits

import quorb

ROOT = Path(__file__).resolve().parent.parent
SHAPE = (28, 32)


def tool(name: str) -> Path:
    build = Path(os.environ.get("QUORB_BUILD_DIR", ROOT / "build"))
    return build / "src" / "quorb_stacking" / name


def run_json(*args) -> dict:
    out = subprocess.run([str(a) for a in args], check=True, capture_output=True, text=True,
                         timeout=60).stdout
    return json.loads(out)


def write_fits(path: Path, data, **cards) -> str:
    fits.PrimaryHDU(data, header=fits.Header(cards)).writeto(path, overwrite=True)
    return str(path)


def star_field(rng, shift=(0.0, 0.0), angle=0.0, background=100.0):
    """Nine stars on a loose grid, moved by a small rotation and shift, with noise."""
    h, w = SHAPE
    grid = np.array([(x, y) for y in (5.0, 14.0, 23.0) for x in (6.0, 15.0, 24.0)])
    xy = grid + np.random.default_rng(3).uniform(-2, 2, grid.shape)
    c, s = np.cos(angle), np.sin(angle)
    d = xy - shift
    xy = np.column_stack([c * d[:, 0] + s * d[:, 1], -s * d[:, 0] + c * d[:, 1]])
    yy, xx = np.mgrid[0:h, 0:w]
    img = np.full(SHAPE, background) + rng.normal(0, 2.0, SHAPE)
    for k, (x, y) in enumerate(xy):
        img += (3000 - 20 * k) * np.exp(-((xx - x) ** 2 + (yy - y) ** 2) / 2.0)
    return img.astype(np.float32)


def masters(work: Path, out: Path, rng) -> dict:
    """Bias, dark and flat masters of the lights' shape, and a Bayer dark, built by quorb."""
    out.mkdir(parents=True, exist_ok=True)

    def noisy(level, sigma, shape=SHAPE):
        return (level + rng.normal(0, sigma, shape)).astype(np.float32)

    bias = [write_fits(work / f"b{i}.fits", noisy(50, 2), IMAGETYP="Bias", INSTRUME="cam",
                       GAIN=100) for i in range(3)]
    darks = [write_fits(work / f"d{i}.fits", noisy(60, 2), IMAGETYP="Dark", EXPTIME=30.0,
                        INSTRUME="cam", GAIN=100, CCD_TEMP=-10.0) for i in range(3)]
    flats = [write_fits(work / f"f{i}.fits", noisy(20000 + 500 * i, 50), IMAGETYP="Flat",
                        EXPTIME=1.5, INSTRUME="cam", GAIN=100, FILTER="L") for i in range(3)]
    made = {"bias": work / "bias.fits", "dark": work / "dark.fits", "flat": work / "flat.fits"}
    quorb.build_bias(bias, made["bias"])
    quorb.build_dark(darks, made["dark"], bias=made["bias"])
    quorb.build_flat(flats, made["flat"], bias=made["bias"])
    raws = [write_fits(work / f"cfa{i}.fits",
                       np.clip(np.round(noisy(1100, 8, (12, 16))), 0, 65535).astype(np.uint16),
                       IMAGETYP="Dark", EXPTIME=120.0, BAYERPAT="GBRG", XBAYROFF=1,
                       ROWORDER="BOTTOM-UP", INSTRUME="cam", XBINNING=2) for i in range(3)]
    quorb.build_dark(raws, work / "dark_bayer.fits")
    for name in ("bias", "dark", "flat", "dark_bayer"):
        (out / f"{name}.fits").write_bytes((work / f"{name}.fits").read_bytes())
    return made


def lights(work: Path, rng) -> list[str]:
    paths = []
    for k in range(4):
        shift = (0.0, 0.0) if k == 0 else tuple(rng.uniform(-1.5, 1.5, 2))
        angle = 0.0 if k == 0 else np.deg2rad(rng.uniform(-0.5, 0.5))
        img = star_field(rng, shift, angle) + np.float32(60.0)
        paths.append(write_fits(work / f"light{k}.fits", img, IMAGETYP="Light", EXPTIME=30.0,
                                INSTRUME="cam", GAIN=100, FILTER="L"))
        # The ledger records each input's modification time: fixed, so the seeds repeat.
        os.utime(paths[-1], ns=(1_709_294_400_000_000_000 + k, 1_709_294_400_000_000_000 + k))
    return paths


def payload_of(saved: bytes) -> bytes:
    return zstandard.ZstdDecompressor().decompress(saved[12:])


def keep(out: Path, name: str, saved: bytes) -> bytes:
    (out / f"{name}.ctx").write_bytes(saved)
    payload = payload_of(saved)
    (out / f"{name}.payload").write_bytes(saved[:12] + payload)
    return payload


def metadata_text(payload: bytes) -> str:
    (n,) = struct.unpack("<Q", payload[:8])
    return payload[8:8 + n].decode()


def leb(n: int) -> bytes:
    out = bytearray()
    while True:
        b, n = n & 0x7F, n >> 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def read_leb(data: bytes) -> int:
    value = shift = 0
    for b in data:
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value
    raise ValueError("truncated")


def weighted_context(work: Path, v3: bytes) -> bytes:
    """The plain stack saved again by the stacking tool as a weighted stack with frame warps and
    a scalable master dark of a Bayer sensor."""
    meta = json.loads(metadata_text(v3))
    (n_meta,) = struct.unpack("<Q", v3[:8])
    n = SHAPE[0] * SHAPE[1]
    at = 8 + n_meta
    planes = {}
    for name, dtype in (("reference", "<f4"), ("mean", "<f4"), ("m2", "<f4"),
                        ("coverage", "<u4"), ("rejection", "<u4")):
        planes[name] = np.frombuffer(v3[at:at + 4 * n], dtype=dtype)
        at += 4 * n
    (ledger_len,) = struct.unpack("<Q", v3[at:at + 8])
    ledger = v3[at + 8:at + 8 + ledger_len]
    frames = read_leb(ledger)
    files = {}
    for name, values in planes.items():
        files[name] = work / f"{name}.raw"
        values.tofile(files[name])
    files["dark"] = work / "dark_signal.raw"
    np.full(n, 0.5, "<f4").tofile(files["dark"])
    files["weights"] = work / "weights.raw"
    weights = np.where(planes["coverage"] == 0, 0.0, planes["coverage"] * 0.8)
    weights.astype("<f4").tofile(files["weights"])
    # Weight records in their layout, re-encoded by the ledger's own encoder.
    f32s = lambda vs: leb(len(vs)) + b"".join(struct.pack("<f", v) for v in vs)
    records = leb(frames) + b"".join(f32s([0.01 + 0.001 * k]) + f32s([1.0 - 0.1 * k])
                                     for k in range(frames))
    (work / "weights.bin").write_bytes(records)
    decoded = run_json(tool("quorb_replay_tool"), "weights", work / "weights.bin")
    assert decoded["ok"], decoded
    warp = {"order": 2, "centre": [15.5, 13.5], "scale": 16.0,
            "x": [15.6, 16.0, 0.01, 0.0, 0.002, -0.001],
            "y": [13.4, -0.01, 16.0, 0.001, 0.0, 0.002]}
    options = meta["options"]
    options["registration"]["model"] = "quadratic"
    options["cosmetic"] = {"low_sigma": 5.0, "high_sigma": 4.0}
    options["weighting"] = {"mode": "inverse-noise-variance", "minimum_weight": 0.1,
                            "maximum_weight": 10.0}
    options["interpolation"] = "lanczos3"
    options["demosaic"] = "bilinear"
    job = {
        "out": str(work / "v4.ctx"),
        "reference": [str(files["reference"]), SHAPE[1], SHAPE[0], 1],
        "mean": str(files["mean"]), "m2": str(files["m2"]), "coverage": str(files["coverage"]),
        "rejection": str(files["rejection"]), "weights": str(files["weights"]), "noise": [0.01],
        "options": options,
        "masters": {"dark": [str(files["dark"]), SHAPE[1], SHAPE[0], 1], "dark_exposure": 30.0,
                    "dark_scaling_safe": True, "dark_bayer": ["RGGB", 0, 1]},
        "headers": [["EXPTIME", "float", struct.unpack("<Q", struct.pack("<d", 30.0))[0]],
                    ["IMAGETYP", "string", "Light"], ["GAIN", "integer", 100]],
        "accepted": meta["accepted_frames"], "rejected": 1,
        "inputs": meta["input_paths"] + ["/data/rejected light.fits"],
        "ledger": ledger.hex(), "weight_records": decoded["encoded"],
        "warps": [None] + [warp] * (frames - 1),
    }
    (work / "job.json").write_text(json.dumps(job))
    saved = run_json(tool("quorb_stacking_tool"), "context-save", work / "job.json")
    assert saved.get("version") == 4, saved
    return (work / "v4.ctx").read_bytes()


def options_text(metadata: str) -> str:
    """The options member exactly as written."""
    start = metadata.index('"options":') + len('"options":')
    _, end = json.JSONDecoder().raw_decode(metadata, start)
    return metadata[start:end]


def main() -> None:
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "tests" / "fixtures" / "fuzz"
    rng = np.random.default_rng(41)
    contexts, records = root / "live_context", root / "frame_records"
    contexts.mkdir(parents=True, exist_ok=True)
    records.mkdir(parents=True, exist_ok=True)
    # A fixed working directory: the saved stacks record their input paths.
    work = Path(tempfile.gettempdir()) / "quorb-fuzz-seeds"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    try:
        made = masters(work, root / "master_header", rng)
        paths = lights(work, rng)
        plain = quorb.LiveStacker(paths[0])
        calibrated = quorb.LiveStacker(paths[0], bias=made["bias"], dark=made["dark"],
                                       flat=made["flat"])
        for p in paths[1:]:
            assert plain.push_fits(p).accepted, p
            assert calibrated.push_fits(p).accepted, p
        plain.save_context(str(work / "v3.ctx"))
        calibrated.save_context(str(work / "v3_masters.ctx"))
        v3 = keep(contexts, "v3_ledger", (work / "v3.ctx").read_bytes())
        v3m = keep(contexts, "v3_masters", (work / "v3_masters.ctx").read_bytes())
        v4 = keep(contexts, "v4_weights_warps", weighted_context(work, v3))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for name, payload in (("v3_masters", v3m), ("v4_weights_warps", v4)):
        text = metadata_text(payload)
        (records / f"{name}_metadata.json").write_text(text)
        (records / f"{name}_options.json").write_text(options_text(text))


if __name__ == "__main__":
    main()
