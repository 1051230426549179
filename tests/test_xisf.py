"""XISF reader checked against the xisf package and hand-built units, through the test-only tool."""
import functools
import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
import write_xisf_units as units  # noqa: E402

import _tools  # noqa: E402

TOOL = _tools.tool_path("quorb_xisf")
FITS_TOOL = _tools.FITS_TOOL

pytestmark = _tools.requires(TOOL)

DTYPES = {"U8": "<u1", "U16": "<u2", "I32": "<i4", "F32": "<f4", "F64": "<f8"}


run = functools.partial(_tools.run_tool, TOOL)


def dump(path):
    out = Path(str(path) + ".bin")
    result = run("dump", path, out)
    if result["ok"]:
        planes = np.fromfile(out, dtype=DTYPES[result["storage"]])
        result["pixels"] = planes.reshape(result["planes"], result["height"], result["width"])
    return result


def cards(result):
    return {k: v for k, v in result["cards"]}


def sample_image(dtype, channels, rng):
    shape = (5, 7, channels)
    if np.dtype(dtype).kind == "f":
        return rng.normal(size=shape).astype(dtype)
    return rng.integers(0, np.iinfo(dtype).max, size=shape, endpoint=True).astype(dtype)


@pytest.mark.parametrize("codec", [None, "zlib", "lz4", "lz4hc", "zstd"])
@pytest.mark.parametrize("shuffle", [False, True])
def test_xisf_package_units_read_back_identically(tmp_path, codec, shuffle):
    xisf = pytest.importorskip("xisf")
    rng = np.random.default_rng(7)
    storage = {"uint8": "U8", "uint16": "U16", "uint32": "F64", "float32": "F32", "float64": "F64"}
    for dtype, want_storage in storage.items():
        for channels in (1, 3):
            # Repetitive data so that every codec really compresses.
            data = np.repeat(sample_image(dtype, channels, rng)[:, :1], 7, axis=1)
            path = tmp_path / f"{dtype}_{channels}.xisf"
            xisf.XISF.write(str(path), data, codec=codec, shuffle=shuffle,
                            image_metadata={"FITSKeywords": {"OBJECT": [{"value": "'M42'", "comment": ""}]}})
            oracle = xisf.XISF.read(str(path))
            got = dump(path)
            assert got["ok"], got
            assert got["storage"] == want_storage
            np.testing.assert_array_equal(got["pixels"].transpose(1, 2, 0),
                                          oracle.astype(got["pixels"].dtype))
            c = cards(got)
            assert c["NAXIS1"] == ["integer", 7] and c["NAXIS2"] == ["integer", 5]
            assert c["NAXIS"] == ["integer", 3 if channels == 3 else 2]
            assert c["OBJECT"] == ["string", "M42"]


@pytest.mark.parametrize("algorithm", ["sha1", "sha-256", "sha512", "sha3-256", "sha3-512"])
def test_checksums_cover_the_stored_compressed_bytes(tmp_path, algorithm):
    pixels = np.arange(64, dtype="<u2").tobytes()
    stored = units.zlib_bytes(pixels)
    name = {"sha1": "sha1", "sha-256": "sha256", "sha512": "sha512", "sha3-256": "sha3_256",
            "sha3-512": "sha3_512"}[algorithm]
    good = units.digest(name, stored).upper()
    attrs = ('geometry="8:8:1" sampleFormat="UInt16" location="{px}" '
             f'compression="zlib:{len(pixels)}" checksum="{algorithm}:{{sum}}"')
    units.monolithic(tmp_path / "good.xisf", attrs.replace("{sum}", good), {"px": stored})
    got = dump(tmp_path / "good.xisf")
    assert got["ok"], got
    np.testing.assert_array_equal(got["pixels"].ravel(), np.arange(64))
    bad = units.digest(name, pixels)
    units.monolithic(tmp_path / "bad.xisf", attrs.replace("{sum}", bad), {"px": stored})
    got = dump(tmp_path / "bad.xisf")
    assert got["message"] == (f"malformed XISF: checksum mismatch: expected {bad}, "
                              f"got {units.digest(name, stored)}")


def test_truncated_attachments(tmp_path):
    pixels = bytes(range(32))
    units.monolithic(tmp_path / "u.xisf", 'geometry="4:4:1" sampleFormat="UInt16" location="{px}"',
                     {"px": pixels})
    data = (tmp_path / "u.xisf").read_bytes()
    (tmp_path / "u.xisf").write_bytes(data[:-1])
    assert dump(tmp_path / "u.xisf")["message"] == "malformed XISF: attachment 4112:32 is outside the file"


def test_distributed_unit_with_block_index(tmp_path):
    image = np.arange(12, dtype="<f4").reshape(1, 3, 4)
    stored = units.zlib_bytes(image.tobytes())
    # Two index nodes; the wanted block sits in the second, behind a free element of the same id.
    units.xisb(tmp_path / "blocks.xisb", [(None, [(0x1F, (0, 0)), (5, b"other")]),
                                          (0, [(0x1F, stored)])])
    units.distributed(tmp_path / "unit.xish",
                      'geometry="4:3:1" sampleFormat="Float32" '
                      f'location="path(@header_dir/blocks.xisb):0x1F" compression="zlib:48"',
                      '<Property id="Observation:Object:Name" type="String" value="Orion"/>')
    got = dump(tmp_path / "unit.xish")
    assert got["ok"], got
    np.testing.assert_array_equal(got["pixels"], image)
    assert cards(got)["OBJECT"] == ["string", "Orion"]
    # The same header read through a .xisf path is refused.
    (tmp_path / "unit.xisf").write_bytes((tmp_path / "unit.xish").read_bytes())
    assert dump(tmp_path / "unit.xisf")["message"].startswith(
        "unsupported XISF: an XML header without the XISF0100 signature is a distributed unit")


@pytest.mark.parametrize("nodes, message", [
    ([(16, [(1, b"abcd")])], "the block index loops"),
    ([(0, [(1, b"abcd")])], "the block index has no block 0x1f"),
    ([(0, [(0x1F, (10_000, 4))])], "block 0x1f is outside the file"),
])
def test_block_index_failures(tmp_path, nodes, message):
    units.xisb(tmp_path / "blocks.xisb", nodes)
    units.distributed(tmp_path / "unit.xish",
                      'geometry="2:2:1" sampleFormat="UInt8" location="path(@header_dir/blocks.xisb):31"')
    assert dump(tmp_path / "unit.xish")["message"] == (
        f"malformed XISF: {tmp_path / 'blocks.xisb'}: {message}")


def test_external_blocks_outside_the_header_directory_are_refused(tmp_path):
    (tmp_path / "secret.bin").write_bytes(b"abcd")
    (tmp_path / "sub").mkdir()
    for location in ["path(@header_dir/../secret.bin)", f"path({tmp_path / 'secret.bin'})",
                     f"url(file://{tmp_path / 'secret.bin'})"]:
        units.distributed(tmp_path / "sub" / "unit.xish",
                          f'geometry="2:2:1" sampleFormat="UInt8" location="{location}"')
        got = dump(tmp_path / "sub" / "unit.xish")
        assert got["message"].endswith("lies outside the header directory"), got


def test_normal_storage_and_cielab(tmp_path):
    rgb = bytes([1, 2, 3, 4, 5, 6])
    units.monolithic(tmp_path / "n.xisf", 'geometry="2:1:3" sampleFormat="UInt8" colorSpace="RGB" '
                     'pixelStorage="Normal" location="{px}"', {"px": rgb})
    got = dump(tmp_path / "n.xisf")
    np.testing.assert_array_equal(got["pixels"].ravel(), [1, 4, 2, 5, 3, 6])
    units.monolithic(tmp_path / "lab.xisf", 'geometry="1:1:3" sampleFormat="UInt8" colorSpace="CIELab" '
                     'location="{px}"', {"px": bytes([255, 128, 128])})
    got = dump(tmp_path / "lab.xisf")
    assert got["color_space"] == "CIELab"
    np.testing.assert_array_equal(got["pixels"].ravel(), [255, 254, 254])


def test_cielab_converts_like_the_colour_package(tmp_path):
    """Normalised CIELab (L* = 100 L, a* = 862.07 (a - 0.5), b* = 344.83 (b - 0.5)) through the
    D50 white and the default working space (sRGB primaries adapted to D50), sRGB-encoded."""
    colour = pytest.importorskip("colour")
    grid = np.array([(l, a, b) for l in (0.05, 0.2, 0.5, 0.8) for a in (0.45, 0.5, 0.55)
                     for b in (0.45, 0.5, 0.55)], dtype="<f4")
    planes = np.ascontiguousarray(grid.T)
    units.monolithic(tmp_path / "lab.xisf",
                     f'geometry="{len(grid)}:1:3" sampleFormat="Float32" colorSpace="CIELab" '
                     'bounds="0:1" location="{px}"', {"px": planes.tobytes()})
    got = dump(tmp_path / "lab.xisf")
    assert got["ok"], got
    factor = 1 / 0.58
    lab = np.stack([100 * grid[:, 0], 500 * factor * (grid[:, 1] - 0.5),
                    200 * factor * (grid[:, 2] - 0.5)], axis=1).astype(np.float64)
    white = np.array([0.96422, 1.0, 0.82521])
    xyz = colour.Lab_to_XYZ(lab, illuminant=colour.XYZ_to_xy(white))
    x, y = np.array([0.648431, 0.321152, 0.155886]), np.array([0.330856, 0.597871, 0.066044])
    lum = np.array([0.222491, 0.716888, 0.060621])
    rgb_to_xyz = np.stack([x * lum / y, lum, (1 - x - y) * lum / y])
    linear = np.clip(xyz @ np.linalg.inv(rgb_to_xyz).T, 0, 1)
    want = colour.models.eotf_inverse_sRGB(linear)
    np.testing.assert_allclose(got["pixels"][:, 0, :].T, want, atol=2e-5)


@pytest.mark.skipif(not FITS_TOOL.exists(), reason="FITS tool is not built")
def test_fits_and_xisf_of_the_same_data_give_the_same_image(tmp_path):
    from astropy.io import fits
    data = np.random.default_rng(3).normal(size=(6, 9)).astype(">f4")
    fits.PrimaryHDU(data).writeto(tmp_path / "a.fits")
    units.monolithic(tmp_path / "a.xisf", 'geometry="9:6:1" sampleFormat="Float32" location="{px}"',
                     {"px": data.astype("<f4").tobytes()})
    x = dump(tmp_path / "a.xisf")
    out = subprocess.run([str(FITS_TOOL), "dump", str(tmp_path / "a.fits"), str(tmp_path / "a.f32")],
                         check=True, capture_output=True, text=True)
    f = json.loads(out.stdout)
    np.testing.assert_array_equal(np.fromfile(tmp_path / "a.f32", dtype="<f4"), x["pixels"].ravel())
    fits_cards = {k: v for k, v in f["cards"]}
    for key in ("BITPIX", "NAXIS", "NAXIS1", "NAXIS2"):
        assert cards(x)[key] == fits_cards[key], key


def test_astrometric_solution(tmp_path):
    def vec(key, values, kind="F64Vector", extra=""):
        hexdata = np.asarray(values, dtype="<f8").tobytes().hex()
        shape = f'length="{len(values)}"' if kind.endswith("Vector") else extra
        return (f'<Property id="AstrometricSolution:{key}" type="{kind}" {shape} '
                f'location="inline:hex">{hexdata}</Property>')
    props = ('<Property id="AstrometricSolution:Version" type="String" value="1.0"/>'
             '<Property id="AstrometricSolution:ProjectionSystem" type="String" value="Gnomonic"/>'
             + vec("LinearTransformationMatrix", [1e-4, 0, 0, 1e-4], "F64Matrix", 'rows="2" columns="2"')
             + vec("ReferenceCelestialCoordinates", [83.8, -5.4])
             + vec("ReferenceImageCoordinates", [1000, 750])
             + vec("ProjectiveTransformation:ImageToProjection", [1] * 9, "F64Matrix", 'rows="3" columns="3"'))
    units.monolithic(tmp_path / "s.xisf", 'geometry="1:1:1" sampleFormat="UInt8" location="{px}"',
                     {"px": b"\0"}, props)
    s = run("solution", tmp_path / "s.xisf")["solution"]
    assert s["linear"] == [1e-4, 0, 0, 1e-4]
    assert s["image"] == [1000, 750] and s["native"] == [0, 90] and s["system"] == "ICRS"
    assert s["warnings"] == ["layer 2: only one direction of the projective transformation is present"]
