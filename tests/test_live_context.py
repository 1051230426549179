"""Live-stack context files: what the stacking tool saves is read back with python-zstandard,
`zstd -d` and struct/NumPy; files written from the layout by tools/write_live_context.py (every
version 1 to 4) open and validate; damaged files fail with their messages."""
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import zstandard

import _tools

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
import write_live_context as wlc  # noqa: E402

TOOL = _tools.tool_path("quorb_stacking", "quorb_stacking_tool")
pytestmark = _tools.requires(TOOL)

W, H = 5, 4
N = W * H


def raw(tmp_path, name, values, dtype):
    path = tmp_path / name
    np.asarray(values, dtype=dtype).tofile(path)
    return str(path)


def planes(seed=1):
    rng = np.random.default_rng(seed)
    ref = rng.normal(0.2, 0.01, N).astype("<f4")
    ref[3] = np.nan
    ref[4] = -0.0
    return {
        "reference": ref,
        "mean": rng.normal(0.2, 0.01, N).astype("<f4"),
        "m2": rng.normal(0.0, 1e-4, N).astype("<f4"),
        "coverage": rng.integers(0, 4, N).astype("<u4"),
        "rejection": rng.integers(0, 1 << 31, N).astype("<u4"),
    }


def save_job(tmp_path, p, out, **extra):
    job = {
        "out": str(out),
        "reference": [raw(tmp_path, "ref.f32", p["reference"], "<f4"), W, H, 1],
        "mean": raw(tmp_path, "mean.f32", p["mean"], "<f4"),
        "m2": raw(tmp_path, "m2.f32", p["m2"], "<f4"),
        "coverage": raw(tmp_path, "cov.u32", p["coverage"], "<u4"),
        "rejection": raw(tmp_path, "rej.u32", p["rejection"], "<u4"),
        "accepted": 3,
        "rejected": 2,
        "inputs": ["/data/light 1.fits", "/data/lumière 2.fits"],
        "headers": [["EXPTIME", "float", 4591870180066957722],
                    ["GAIN", "float", 4609434218613702656],
                    ["NANCARD", "float", 0x7FF8000000000001],
                    ["NEGZERO", "float", 0x8000000000000000],
                    ["INF", "float", 0x7FF0000000000000],
                    ["ISO", "integer", -5], ["FLAG", "logical", True],
                    ["OBJECT", "string", "M 31"], ["ODD", "raw", "1.0.0"]],
        "ledger": "0a0b0c",
    }
    job.update(extra)
    path = tmp_path / "job.json"
    path.write_text(json.dumps(job))
    return path


def tool(*args, check=False):
    return _tools.run_tool(TOOL, *args, check=check)


def opened(path, prefix):
    out = tool("context-open", path, prefix)
    return out


def dumped(prefix, name, dtype):
    return np.fromfile(f"{prefix}.{name}", dtype=dtype)


def u32(a):
    return np.asarray(a).view("<u4")


class Payload:
    """A reader of the decompressed stream with struct and NumPy."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def u64(self):
        (v,) = struct.unpack_from("<Q", self.data, self.pos)
        self.pos += 8
        return v

    def take(self, n):
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def run(self, count, dtype):
        return np.frombuffer(self.take(4 * count), dtype=dtype)

    def section(self):
        return self.take(self.u64())


def test_saved_context_reads_with_independent_decoders(tmp_path):
    p = planes()
    rng = np.random.default_rng(3)
    bias = rng.normal(0.01, 0.001, N).astype("<f4")
    warp = {"order": 1, "centre": [2.5, 2.0], "scale": 2.5, "x": [0.1, 1.0, 0.0],
            "y": [-0.2, 0.0, 1.0]}
    out = tmp_path / "stack.ctx"
    job = save_job(tmp_path, p, out, masters={"bias": [raw(tmp_path, "bias.f32", bias, "<f4"),
                                                        W, H, 1]},
                   warps=[None, warp, None])
    assert tool("context-save", job) == {"written": str(out), "version": 3}
    data = out.read_bytes()
    assert data[:8] == b"DAVEVIVO"
    assert struct.unpack_from("<I", data, 8) == (3,)

    params = zstandard.get_frame_parameters(data[12:])
    assert params.has_checksum
    stream = zstandard.ZstdDecompressor().decompress(data[12:])
    assert params.content_size == len(stream)
    by_cli = subprocess.run(["zstd", "-d", "-c"], input=data[12:], capture_output=True, check=True)
    assert by_cli.stdout == stream

    s = Payload(stream)
    doc = json.loads(s.take(s.u64()))
    assert doc["schema_version"] == 3
    assert doc["reference"] == {"width": W, "height": H, "channels": 1}
    assert doc["frame_warps"] is True
    assert "external_reference" not in doc and "alignment_reference" not in doc
    assert doc["calibration"]["bias"] == {"width": W, "height": H, "channels": 1}
    assert doc["calibration"]["dark_signal"] is None
    cards = {c["name"]: c["value"] for c in doc["reference_headers"]}
    assert cards["EXPTIME"] == {"float-bits": 4591870180066957722}
    assert cards["EXPTIME"] == wlc.float_bits(0.1)
    assert cards["GAIN"] == wlc.float_bits(1.5) == {"float-bits": 4609434218613702656}
    assert cards["NANCARD"] == {"float-bits": 0x7FF8000000000001}
    assert cards["NEGZERO"] == wlc.float_bits(-0.0)
    assert cards["ISO"] == {"integer": -5} and cards["ODD"] == {"raw": "1.0.0"}
    assert doc["input_paths"] == ["/data/light 1.fits", "/data/lumière 2.fits"]
    assert doc["accepted_frames"] == 3 and doc["rejected_frames"] == 2
    for name, dtype in (("reference", "<f4"), ("mean", "<f4"), ("m2", "<f4"),
                        ("coverage", "<u4"), ("rejection", "<u4")):
        assert (u32(s.run(N, dtype)) == u32(p[name])).all(), name
    assert (u32(s.run(N, "<f4")) == u32(bias)).all()
    assert s.section() == bytes.fromhex("0a0b0c")
    warps = s.section()
    assert warps[0] == 3 and list(warps[1:]) [:1] == [0] and warps[2] == 1
    assert s.pos == len(stream)

    back = opened(out, tmp_path / "back")
    assert back["version"] == 3
    assert back["metadata"] == doc
    assert back["warps"][1]["x"] == warp["x"] and back["warps"][0] is None
    for name, dtype in (("reference", "<f4"), ("mean", "<f4"), ("m2", "<f4"),
                        ("coverage", "<u4"), ("rejection", "<u4")):
        assert (u32(dumped(tmp_path / "back", name, dtype)) == u32(p[name])).all(), name
    assert (u32(dumped(tmp_path / "back", "bias", "<f4")) == u32(bias)).all()


def test_weighted_external_stack_is_version_four(tmp_path):
    p = planes(5)
    weights = np.where(p["coverage"] == 0, 0.0, 1.5).astype("<f4")
    alignment = np.arange(N, dtype="<f4")
    out = tmp_path / "w.ctx"
    job = save_job(tmp_path, p, out, weights=raw(tmp_path, "w.f32", weights, "<f4"),
                   noise=[0.004],
                   options={"weighting": {"mode": "inverse-noise-variance",
                                          "minimum_weight": 0.1, "maximum_weight": 10.0}},
                   weight_records="ff00", alignment=[raw(tmp_path, "a.f32", alignment, "<f4"), W, H, 1],
                   reference_path="/data/ref.fits")
    saved = tool("context-save", job)
    assert saved == {"written": str(out), "version": 4}, saved
    stream = zstandard.ZstdDecompressor().decompress(out.read_bytes()[12:])
    s = Payload(stream)
    doc = json.loads(s.take(s.u64()))
    assert doc["external_reference"] is True
    assert doc["alignment_reference"] == {"width": W, "height": H, "channels": 1}
    assert doc["reference_image_path"] == "/data/ref.fits"
    s.run(5 * N, "<u4")
    assert (u32(s.run(N, "<f4")) == u32(weights)).all()
    assert s.run(1, "<f4")[0] == np.float32(0.004)
    assert s.section() == bytes.fromhex("0a0b0c")
    assert s.section() == bytes.fromhex("ff00")
    assert (s.run(N, "<f4") == alignment).all()
    assert s.pos == len(stream)
    back = opened(out, tmp_path / "b")
    assert back["version"] == 4 and back["weight_records"] == "ff00"
    assert (u32(dumped(tmp_path / "b", "weights", "<f4")) == u32(weights)).all()
    assert (dumped(tmp_path / "b", "alignment", "<f4") == alignment).all()


def fixture(version, **kw):
    p = planes(11)
    p["coverage"] = np.minimum(p["coverage"], 2)
    ref = wlc.shape(W, H, 1)
    weighted = version >= 4
    meta = kw.pop("meta", {})
    options = meta.pop("options", {"weighting": {"mode": "inverse-noise-variance",
                                                 "minimum_weight": 0.5, "maximum_weight": 2.0}}
                       if weighted else {})
    doc = wlc.metadata(version, ref, options=options, accepted=2,
                       reference_metadata=kw.pop("reference_metadata", version >= 2),
                       headers=[("EXPTIME", wlc.float_bits(30.0))], **meta)
    extra = {}
    if version >= 3:
        extra["ledger"] = b""
    if weighted:
        extra["weights"] = np.where(p["coverage"] == 0, 0.0, 1.0)
        extra["noise"] = [0.01]
        extra["weight_records"] = b""
    extra.update(kw)
    stream = wlc.payload(doc, p["reference"], p["mean"], p["m2"], p["coverage"], p["rejection"],
                         **extra)
    return p, doc, stream


@pytest.mark.parametrize("version", [1, 2, 3, 4])
def test_fixtures_of_every_version_open(tmp_path, version):
    p, doc, stream = fixture(version)
    path = tmp_path / f"v{version}.ctx"
    path.write_bytes(wlc.container(version, stream))
    back = opened(path, tmp_path / "o")
    assert "error" not in back, back
    assert back["version"] == version
    assert back["metadata"]["schema_version"] == version
    assert (back["ledger"] == "") and (back["weight_records"] is None) == (version < 4)
    for name, dtype in (("reference", "<f4"), ("mean", "<f4"), ("coverage", "<u4")):
        assert (u32(dumped(tmp_path / "o", name, dtype)) == u32(p[name])).all()
    # A file without a content size in its frame header reads the same.
    path.write_bytes(wlc.container(version, stream, content_size=False, level=7))
    assert opened(path, tmp_path / "o")["version"] == version


def test_version_two_needs_reference_metadata(tmp_path):
    _, _, stream = fixture(2, reference_metadata=False)
    path = tmp_path / "v2.ctx"
    path.write_bytes(wlc.container(2, stream))
    assert opened(path, tmp_path / "o") == {
        "error": f"failed to read stack context {path}: context is missing reference-frame metadata"}


def with_warps_section(stream_cut):
    """A version-3 stream that says frame warps follow, cut or extended by `stream_cut`."""
    _, _, stream = fixture(3, meta={"frame_warps": True})
    return stream_cut(stream)


def padded_metadata(length):
    p, doc, _ = fixture(3)
    text = json.dumps(doc, separators=(",", ":"))
    text += " " * (length - len(text))
    return wlc.container(3, wlc.payload(doc, p["reference"], p["mean"], p["m2"], p["coverage"],
                                        p["rejection"], ledger=b"", metadata_text=text))


def declared_length(length):
    p, doc, _ = fixture(3)
    text = json.dumps(doc, separators=(",", ":")).encode()
    return wlc.container(3, struct.pack("<Q", length) + text)


MUTATIONS = [
    ("magic", lambda: b"DAVEVIVX" + wlc.container(3, fixture(3)[2])[8:],
     "not a Quorb live-stack context"),
    ("version 0", lambda: wlc.container(0, fixture(3)[2]), "unsupported context format version 0"),
    ("version 5", lambda: wlc.container(5, fixture(3)[2]), "unsupported context format version 5"),
    ("metadata of 8388608 bytes", lambda: padded_metadata(8388608), None),
    ("metadata of 8388609 bytes", lambda: declared_length(8388609),
     "context metadata is too large"),
    ("warps section of 2^32", lambda: wlc.container(3, with_warps_section(
        lambda s: s + struct.pack("<Q", 1 << 32))), "frame warps are truncated"),
    ("warps section of 2^32 + 1", lambda: wlc.container(3, with_warps_section(
        lambda s: s + struct.pack("<Q", (1 << 32) + 1))), "frame warps are too large"),
    ("warps section missing", lambda: wlc.container(3, with_warps_section(lambda s: s)),
     "unexpected end of file"),
    ("warps section length cut", lambda: wlc.container(3, with_warps_section(
        lambda s: s + bytes(5))), "unexpected end of file"),
    ("warps 60 of 100 bytes", lambda: wlc.container(3, with_warps_section(
        lambda s: s + struct.pack("<Q", 100) + bytes(60))), "frame warps are truncated"),
    ("trailing payload byte", lambda: wlc.container(3, fixture(3)[2] + b"\0"),
     "context has trailing payload data"),
    ("second frame", lambda: wlc.container(3, fixture(3)[2]) + zstandard.ZstdCompressor().compress(b"x"),
     "context has trailing payload data"),
    ("garbage after the frame", lambda: wlc.container(3, fixture(3)[2]) + b"\x01",
     "context has trailing payload data"),
    ("flipped checksum", lambda: flipped(-1), "Restored data doesn't match checksum"),
    ("stream one byte short in the rejection plane",
     lambda: wlc.container(1, fixture(1)[2][:-1], content_size=False), "unexpected end of file"),
    ("frame declaring one byte less than the planes",
     lambda: wlc.container(1, fixture(1)[2][:-1]),
     "context declares more samples than its payload holds"),
    ("weighted options in version 3", lambda: wlc.container(3, fixture(3, meta={
        "options": {"weighting": {"mode": "inverse-noise-variance", "minimum_weight": 0.5,
                                  "maximum_weight": 2.0}}})[2]),
     "context format version 3 cannot hold a weighted stack"),
    ("unknown key", lambda: wlc.container(3, fixture(3, meta={"frame_warp": True})[2]),
     "unknown field `frame_warp`, expected one of `external_reference`, `alignment_reference`, "
     "`reference_image_path`, `schema_version`, `options`, `calibration`, `reference`, "
     "`reference_headers`, `reference_metadata`, `accepted_frames`, `rejected_frames`, "
     "`input_paths`, `input_mode`, `frame_warps` at line 1 column "),
]


def flipped(index):
    data = bytearray(wlc.container(3, fixture(3)[2]))
    data[index] ^= 0x01
    return bytes(data)


@pytest.mark.parametrize("name,build,expected", MUTATIONS, ids=[m[0] for m in MUTATIONS])
def test_damaged_files_fail_with_their_messages(tmp_path, name, build, expected):
    path = tmp_path / "m.ctx"
    path.write_bytes(build())
    out = opened(path, tmp_path / "o")
    if expected is None:
        assert "error" not in out, out
    else:
        assert out["error"].startswith(f"failed to read stack context {path}: {expected}"), out


def test_flipped_compressed_byte_never_yields_other_data(tmp_path):
    # Every flip fails, or (a bit the decoder does not depend on) restores the very same stack:
    # the content checksum vouches for whatever is handed back.
    good = tmp_path / "g.ctx"
    good.write_bytes(wlc.container(3, fixture(3)[2]))
    reference = opened(good, tmp_path / "g")
    planes_of = lambda prefix: [dumped(prefix, n, "<u4").tobytes()
                                for n in ("reference", "mean", "m2", "coverage", "rejection")]
    texts = set()
    for index in range(12, good.stat().st_size):
        path = tmp_path / "f.ctx"
        path.write_bytes(flipped(index))
        out = opened(path, tmp_path / "o")
        if "error" in out:
            texts.add(out["error"].split(": ", 1)[1])
        else:
            assert out == reference and planes_of(tmp_path / "o") == planes_of(tmp_path / "g")
    assert "Restored data doesn't match checksum" in texts


def peak_rss_kib(path, tmp_path):
    child = subprocess.Popen([str(TOOL), "context-open", str(path), str(tmp_path / "o")],
                             stdout=subprocess.PIPE, text=True)
    out = json.loads(child.stdout.read())
    child.stdout.close()
    _, _, usage = os.wait4(child.pid, 0)
    child.returncode = 0
    return out, usage.ru_maxrss


def test_small_file_declaring_a_huge_stack_fails_with_little_memory(tmp_path):
    small = tmp_path / "small.ctx"
    small.write_bytes(wlc.small_v1())
    baseline = peak_rss_kib(small, tmp_path)
    assert "error" not in baseline[0]
    cases = (((1 << 20, 1 << 20, 3), True, "context declares more samples than its payload holds"),
             ((1 << 20, 1 << 20, 3), False, "context declares more samples than its payload holds"),
             # Within what the file could expand to: the planes fill until the bytes run out.
             ((40, 40, 3), False, "unexpected end of file"))
    for dims, content_size, message in cases:
        doc = wlc.metadata(1, wlc.shape(*dims), reference_metadata=False)
        text = json.dumps(doc, separators=(",", ":")).encode()
        stream = struct.pack("<Q", len(text)) + text + bytes(400)
        path = tmp_path / "huge.ctx"
        path.write_bytes(wlc.container(1, stream, content_size=content_size))
        assert path.stat().st_size < 1024
        out, rss = peak_rss_kib(path, tmp_path)
        assert out == {"error": f"failed to read stack context {path}: {message}"}
        # At most the first 4 MiB growth step beyond what a tiny file needs.
        assert rss - baseline[1] < 16 * 1024, (rss, baseline[1])


def mode_of(path):
    return stat.S_IMODE(path.stat().st_mode)


def test_permissions_and_failed_saves(tmp_path):
    p = planes()
    new = tmp_path / "new.ctx"
    assert tool("context-save", save_job(tmp_path, p, new))["version"] == 3
    assert mode_of(new) == 0o600
    kept = tmp_path / "kept.ctx"
    kept.write_bytes(b"old")
    kept.chmod(0o640)
    assert tool("context-save", save_job(tmp_path, p, kept))["version"] == 3
    assert mode_of(kept) == 0o640
    before = kept.read_bytes()
    out = tool("context-save", save_job(tmp_path, p, kept, accepted=0))
    assert out == {"error": f"failed to write stack context {kept}: "
                            "context must contain at least its reference frame"}
    p["coverage"][17] = 9
    out = tool("context-save", save_job(tmp_path, p, kept))
    assert out["error"].endswith("context coverage 9 exceeds accepted frame count 3 at sample 17")
    assert kept.read_bytes() == before
    assert sorted(f.name for f in tmp_path.iterdir() if f.name.startswith(".")) == []


def test_saving_over_an_input_is_refused(tmp_path):
    p = planes()
    light = tmp_path / "light.fits"
    light.write_bytes(b"input")
    link = tmp_path / "link.ctx"
    link.symlink_to(light)
    out = tool("context-save", save_job(tmp_path, p, link, inputs=[str(light)]))
    assert out == {"error": f"failed to write stack context {link}: "
                            "context path must not replace a stack input or calibration master"}
    assert light.read_bytes() == b"input"
