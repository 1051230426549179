"""Stacking frames, calibration and demosaicing checked through the test-only tool against
astropy-written files, a NumPy float32 reference, colour-demosaicing and scikit-image photos."""
import datetime
import functools
import json
import pathlib

import numpy as np
import pytest
from astropy.io import fits

import _tools

TOOL = _tools.tool_path("quorb_stacking")

pytestmark = _tools.requires(TOOL)

# The tool reports refusals as JSON with a non-zero exit status.
run_tool = functools.partial(_tools.run_tool, TOOL, check=False)
write = _tools.write_fits


def unix(text):
    return round(datetime.datetime.fromisoformat(text).replace(tzinfo=datetime.timezone.utc).timestamp())


@pytest.mark.parametrize(
    "cards, height, bayer, offsets, exposure",
    [
        ({"BAYERPAT": "rggb", "ROWORDER": "BOTTOM-UP"}, 8, "GBRG", (0, 0), None),
        ({"BAYERPAT": "rggb", "ROWORDER": "BOTTOM-UP"}, 7, "RGGB", (0, 0), None),
        ({"BAYERPAT": "GRBG", "ROWORDER": "TOP-DOWN", "XBAYROFF": 1, "YBAYROFF": 1.9}, 8, "GRBG", (1, 1), None),
        ({"BAYERPAT": "BGGR", "XBAYROFF": -1, "EXPTIME": 30.0}, 8, "BGGR", (0, 0), 30.0),
        ({"XPOSURE": 0, "EXPTIME": 30}, 8, None, (0, 0), None),
        ({"XPOSURE": "n/a", "EXPTIME": 30}, 8, None, (0, 0), 30.0),
        ({"EXPOSURE": "12.5"}, 8, None, (0, 0), 12.5),
    ],
)
def test_frame_layout_and_exposure(tmp_path, cards, height, bayer, offsets, exposure):
    path = write(tmp_path / "f.fits", np.zeros((height, 6), np.float32), **cards)
    out = run_tool("frame", path)
    assert out["bayer"] == bayer
    assert (out["x_offset"], out["y_offset"]) == offsets
    assert out["exposure"] == exposure


@pytest.mark.parametrize(
    "text", ["2024-03-05", "2024-03-05T21:30:15", "2024-03-05T21:30:15.5", "1999-12-31T23:59:59",
             "1969-07-20T20:17:40", "2031-02-28T00:00:00.25"]
)
def test_capture_time_matches_python(tmp_path, text):
    if "." in text and sys.version_info < (3, 11):
        pytest.skip("datetime.fromisoformat reads any fraction of a second only from Python 3.11 on")
    path = write(tmp_path / "d.fits", np.zeros((2, 2), np.float32), DATE_OBS=text + "Z")
    out = run_tool("frame", path)
    expected = datetime.datetime.fromisoformat(text).replace(tzinfo=datetime.timezone.utc).timestamp()
    assert out["signature"]["captured_at_unix"] == pytest.approx(expected, abs=0.5)


def test_metadata_roles_and_signature(tmp_path):
    path = write(tmp_path / "m.fits", np.zeros((3000, 4), np.float32), IMAGETYP="Master Dark",
                 GAIN=139.7, INSTRUME=" Cam ", BAYERPAT="rggb", ROWORDER="BOTTOM-UP",
                 CCD_TEMP=-10.5, BIASSUB="yes", DARKSUB=True, FOCALLEN=0)
    out = run_tool("frame", path)
    assert out["role"] == "dark" and out["is_master"]
    assert out["bias_subtracted"] and out["dark_subtracted"] and not out["flat_normalized"]
    sig = out["signature"]
    assert sig["gain"] == 139 and sig["camera"] == "Cam" and sig["bayer_pattern"] == "GBRG"
    assert sig["channels"] == 1 and sig["width"] == 4 and sig["height"] == 3000
    assert sig["camera_temp_c"] == -10.5 and sig["focal_length_mm"] is None


def test_three_planes_and_two_planes(tmp_path):
    cube = np.arange(2 * 3 * 3, dtype=np.float32).reshape(3, 2, 3)
    out = run_tool("frame", write(tmp_path / "c.fits", cube, BAYERPAT="RGGB"))
    assert out["channels"] == 3 and out["bayer"] is None
    two = run_tool("frame", write(tmp_path / "t.fits", np.zeros((2, 4, 4), np.float32)))
    assert two["error"] == "invalid image: pixel buffer has 32 samples; expected 16"
    missing = run_tool("frame", tmp_path / "none.fits")
    assert missing["error"].startswith(f"failed to read FITS frame {tmp_path / 'none.fits'}: io error: ")


def calibrate(tmp_path, job):
    job_path = tmp_path / "job.json"
    job_path.write_text(json.dumps(job))
    return run_tool("calibrate", job_path)


def test_calibration_bit_exact_against_numpy(tmp_path):
    rng = np.random.default_rng(1)
    shape = (64, 96)
    light = (rng.random(shape) * 4000 + 500).astype(np.float32)
    bias = (rng.random(shape) * 10 + 300).astype(np.float32)
    dark = (rng.random(shape) * 20).astype(np.float32)
    flat = (rng.random(shape) * 0.6 + 0.7).astype(np.float32)
    flat[0, :4] = [0, 1e-6, -1, np.nan]
    bias[1, 1] = np.inf
    write(tmp_path / "l.fits", light, EXPTIME=120.0)
    write(tmp_path / "b.fits", bias)
    write(tmp_path / "d.fits", dark)
    write(tmp_path / "f.fits", flat)
    out = calibrate(tmp_path, {"lights": [str(tmp_path / "l.fits")], "outputs": [str(tmp_path / "o.fits")],
                               "bias": str(tmp_path / "b.fits"), "dark": str(tmp_path / "d.fits"),
                               "flat": str(tmp_path / "f.fits"), "dark_scalable": True, "dark_exposure": 45.0})
    assert "error" not in out
    k = np.float32(120.0 / 45.0)
    expected = (light - bias) - dark * k
    with np.errstate(invalid="ignore", divide="ignore"):
        expected = np.where(np.isfinite(flat) & (flat > np.float32(1e-6)), expected / flat, np.float32(np.nan))
    got = fits.getdata(tmp_path / "o.fits").astype(np.float32)
    np.testing.assert_array_equal(got.view(np.uint32)[np.isfinite(expected)],
                                  expected.astype(np.float32).view(np.uint32)[np.isfinite(expected)])
    assert np.array_equal(np.isnan(got), np.isnan(expected))


def test_scalable_dark_needs_an_exposure(tmp_path):
    write(tmp_path / "l.fits", np.ones((4, 4), np.float32))
    write(tmp_path / "d.fits", np.ones((4, 4), np.float32))
    out = calibrate(tmp_path, {"lights": [str(tmp_path / "l.fits")], "outputs": [str(tmp_path / "o.fits")],
                               "dark": str(tmp_path / "d.fits"), "dark_scalable": True, "dark_exposure": 10.0})
    assert out["error"] == "calibration error: light exposure is required when scaling a master dark"


def balance_factors(cfa, colour):
    lists = {0: [], 1: [], 2: []}
    for y in range(0, cfa.shape[0], 7):
        for x in range(0, cfa.shape[1], 7):
            if np.isfinite(cfa[y, x]):
                lists[int(colour[y, x])].append(cfa[y, x])
    med = [np.float32(np.median(np.array(lists[c], np.float32))) if lists[c] else None for c in range(3)]
    if any(m is None or not m > 0 for m in med):
        return np.ones(3, np.float32)
    return np.array([med[1] / med[0], 1, med[1] / med[2]], np.float32)


CELLS = {"RGGB": [[0, 1], [1, 2]], "BGGR": [[2, 1], [1, 0]], "GRBG": [[1, 0], [2, 1]], "GBRG": [[1, 2], [0, 1]]}


def colour_map(pattern, shape):
    cell = np.array(CELLS[pattern])
    ys, xs = np.indices(shape)
    return cell[ys % 2, xs % 2]


def demosaic(tmp_path, cfa, pattern, method):
    write(tmp_path / "cfa.fits", cfa, BAYERPAT=pattern)
    out = calibrate(tmp_path, {"lights": [str(tmp_path / "cfa.fits")], "outputs": [str(tmp_path / "rgb.fits")],
                               "demosaic": method})
    assert "error" not in out, out
    return np.moveaxis(fits.getdata(tmp_path / "rgb.fits"), 0, -1)


@pytest.mark.parametrize("pattern", ["RGGB", "GBRG"])
@pytest.mark.parametrize("method", ["bilinear", "mhc"])
def test_bilinear_and_mhc_against_colour_demosaicing(tmp_path, pattern, method):
    cdm = pytest.importorskip("colour_demosaicing")
    rng = np.random.default_rng(7)
    cfa = (rng.random((40, 50)) * 1000 + 100).astype(np.float32)
    colour = colour_map(pattern, cfa.shape)
    factors = balance_factors(cfa, colour)
    balanced = cfa * factors[colour]
    fn = cdm.demosaicing_CFA_Bayer_bilinear if method == "bilinear" else cdm.demosaicing_CFA_Bayer_Malvar2004
    reference = fn(balanced.astype(np.float64), pattern) / factors
    got = demosaic(tmp_path, cfa, pattern, method)
    inner = (slice(2, -2), slice(2, -2))
    # Float32 cancellation near zero is bounded by the data's own scale.
    np.testing.assert_allclose(got[inner], reference[inner], rtol=1e-5, atol=1e-6 * cfa.max())
    ys, xs = np.indices(cfa.shape)
    np.testing.assert_array_equal(got[ys, xs, colour], cfa)


def psnr(a, b):
    return 10 * np.log10(1.0 / np.mean((a - b) ** 2))


@pytest.mark.parametrize("name", ["astronaut", "chelsea", "rocket", "immunohistochemistry", "hubble_deep_field"])
def test_vng_beats_bilinear_on_photographs(tmp_path, name):
    data = pytest.importorskip("skimage.data")
    rgb = getattr(data, name)()[..., :3].astype(np.float32) / 255.0
    colour = colour_map("RGGB", rgb.shape[:2])
    ys, xs = np.indices(colour.shape)
    cfa = np.ascontiguousarray(rgb[ys, xs, colour])
    vng = demosaic(tmp_path, cfa, "RGGB", "vng")
    bil = demosaic(tmp_path, cfa, "RGGB", "bilinear")
    inner = (slice(2, -2), slice(2, -2))
    assert psnr(vng[inner], rgb[inner]) > psnr(bil[inner], rgb[inner])
    np.testing.assert_array_equal(vng[ys, xs, colour], cfa)


def test_vng_uniform_and_small_frames(tmp_path):
    flat = np.full((12, 12), 3.25, np.float32)
    got = demosaic(tmp_path, flat, "GRBG", "vng")
    assert np.all(got == np.float32(3.25))
    narrow = (np.arange(4 * 9, dtype=np.float32).reshape(9, 4) + 1)
    np.testing.assert_array_equal(demosaic(tmp_path, narrow, "RGGB", "vng"),
                                  demosaic(tmp_path, narrow, "RGGB", "bilinear"))


# The VNG rule written out pixel by pixel in float32, as an independent reference.
VNG_DIRS = [(0,-1),(0,1),(-1,0),(1,0),(-1,-1),(1,-1),(-1,1),(1,1)]
VNG_PAIRS = [[((0,-1),(0,1)),((0,-2),(0,0)),((1,-1),(1,1)),((-1,-1),(-1,1))],
[((0,1),(0,-1)),((0,2),(0,0)),((-1,1),(-1,-1)),((1,1),(1,-1))],
[((-1,0),(1,0)),((-2,0),(0,0)),((-1,-1),(1,-1)),((-1,1),(1,1))],
[((1,0),(-1,0)),((2,0),(0,0)),((1,1),(-1,1)),((1,-1),(-1,-1))],
[((-1,-1),(1,1)),((-2,-2),(0,0)),((0,-2),(2,0)),((-2,0),(0,2))],
[((1,-1),(-1,1)),((2,-2),(0,0)),((2,0),(0,2)),((0,-2),(-2,0))],
[((-1,1),(1,-1)),((-2,2),(0,0)),((-2,0),(0,-2)),((0,2),(2,0))],
[((1,1),(-1,-1)),((2,2),(0,0)),((0,2),(-2,0)),((2,0),(0,-2))]]
def vng_reference(B, colour):
    h,w=B.shape; f=np.float32
    out=np.zeros((h,w,3),np.float32)
    for y in range(2,h-2):
      for x in range(2,w-2):
        W=lambda dx,dy: B[y+dy,x+dx]
        o=colour[y,x]; C=W(0,0)
        g=[]
        for d in range(8):
            p=VNG_PAIRS[d]
            a=[abs(f(W(*p[i][0])-W(*p[i][1]))) for i in range(4)]
            g.append(f(f(a[0]+a[1])+f(f(0.5)*f(a[2]+a[3]))))
        fin=[v for v in g if not np.isnan(v)]
        gmin=min(fin) if fin else f(np.inf); gmax=max(fin) if fin else f(-np.inf)
        T=f(f(f(1.5)*gmin)+f(f(0.5)*f(gmax-gmin)))
        acc=[f(0)]*3; n=f(0)
        for d,(Dx,Dy) in enumerate(VNG_DIRS):
            s=[f(0)]*3; c=[0]*3; s[o]=C; c[o]=1
            for dy in range(-2,3):
              for dx in range(-2,3):
                if dx*Dx+dy*Dy>0 and abs(dx*Dy-dy*Dx)<2:
                  k=colour[y+dy,x+dx]; s[k]=f(s[k]+W(dx,dy)); c[k]+=1
            if T<g[d]: continue
            m=[f(s[k]/f(c[k])) for k in range(3)]
            for k in range(3):
                if k!=o: acc[k]=f(acc[k]+f(m[k]-m[o]))
            n=f(n+1)
        if n>0:
          for k in range(3):
            if k!=o: out[y,x,k]=f(C+f(acc[k]/n))
    return out


@pytest.mark.parametrize("pattern", ["RGGB", "GRBG"])
def test_vng_against_a_pixel_by_pixel_reference(tmp_path, pattern):
    data = pytest.importorskip("skimage.data")
    rgb = data.coffee()[100:136, 200:245].astype(np.float32) / 255.0
    colour = colour_map(pattern, rgb.shape[:2])
    ys, xs = np.indices(colour.shape)
    cfa = np.ascontiguousarray(rgb[ys, xs, colour])
    cfa[10, 10] = np.nan
    factors = balance_factors(cfa, colour)
    reference = vng_reference((cfa * factors[colour]).astype(np.float32), colour) / factors
    got = demosaic(tmp_path, cfa, pattern, "vng")
    inner = (slice(2, -2), slice(2, -2))
    own = np.arange(3)[None, None, :] == colour[..., None]
    reference[own] = cfa[..., None].repeat(3, axis=-1)[own]
    np.testing.assert_array_equal(got[inner], reference.astype(np.float32)[inner])


# --- XISF frames, their astrometric solution, and the stack writer by extension ---

import struct  # noqa: E402
import sys  # noqa: E402

import tifffile  # noqa: E402
import xisf  # noqa: E402
from astropy.wcs import WCS  # noqa: E402
from PIL import Image  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
import write_xisf_units as units  # noqa: E402


def keywords(**cards):
    return {"FITSKeywords": {k: [{"value": v, "comment": ""}] for k, v in cards.items()}}


def test_xisf_frame_from_the_xisf_package(tmp_path):
    data = (np.arange(24, dtype=np.uint16).reshape(4, 6) * 1000)
    path = tmp_path / "light.xisf"
    xisf.XISF.write(str(path), data[..., None], "test",
                    image_metadata=keywords(BAYERPAT="'GRBG'", XBAYROFF="1", EXPTIME="45.5"))
    out = run_tool("frame", path)
    assert (out["width"], out["height"], out["channels"]) == (6, 4, 1)
    assert out["bayer"] == "GRBG" and out["x_offset"] == 1 and out["exposure"] == 45.5
    np.testing.assert_array_equal(out["samples"], data.ravel().astype(np.float32))

    rgb = tmp_path / "rgb.xisf"
    cube = np.random.default_rng(3).random((3, 5, 3), dtype=np.float32)
    xisf.XISF.write(str(rgb), cube, "test", image_metadata=keywords(BAYERPAT="'RGGB'"))
    out = run_tool("frame", rgb)
    assert out["channels"] == 3 and out["bayer"] is None
    np.testing.assert_array_equal(out["samples"], cube.ravel())

    missing = run_tool("frame", tmp_path / "none.xisf")
    assert missing["error"].startswith(f"failed to read XISF frame {tmp_path / 'none.xisf'}: I/O error: ")
    bad = tmp_path / "bad.xisf"
    bad.write_bytes(b"SIMPLE  =                    T")
    assert run_tool("frame", bad)["error"] == (
        f"failed to read XISF frame {bad}: not an XISF 1.0 file")


def solution_xml(projection="Gnomonic", system=None, pole=None):
    def hexes(*values):
        return struct.pack(f"<{len(values)}d", *values).hex()

    def vec(key, *values):
        return (f'<Property id="AstrometricSolution:{key}" type="F64Vector" length="{len(values)}" '
                f'location="inline:hex">{hexes(*values)}</Property>')

    def text(key, value):
        return f'<Property id="AstrometricSolution:{key}" type="String" value="{value}"/>'

    xml = (text("Version", "1.0") + text("ProjectionSystem", projection)
           + '<Property id="AstrometricSolution:LinearTransformationMatrix" type="F64Matrix" '
           f'rows="2" columns="2" location="inline:hex">{hexes(-2e-4, 1e-5, 1.5e-5, 2e-4)}</Property>'
           + vec("ReferenceCelestialCoordinates", 83.82, -5.39)
           + vec("ReferenceImageCoordinates", 3.0, 2.0))
    if system:
        xml += text("CelestialReferenceSystem", system)
    if pole:
        xml += vec("CelestialPoleNativeCoordinates", *pole)
    return xml


def solved_unit(path, children, keywords_xml=""):
    samples = np.linspace(0, 1, 8 * 6, dtype=np.float32)
    units.monolithic(path, 'geometry="8:6:1" sampleFormat="Float32" bounds="0:1" location="{px}"',
                     {"px": samples.tobytes()}, keywords_xml + children)
    return samples


@pytest.mark.parametrize("options, solved", [
    ({}, True),
    ({"system": "ICRS", "pole": (180, 12)}, True),
    ({"system": "FK5"}, False),
    ({"projection": "Stereographic"}, False),
    ({"pole": (0, 90)}, False),
])
def test_xisf_solution_becomes_tan_cards_in_the_stack(tmp_path, options, solved):
    ref = tmp_path / "ref.xisf"
    samples = solved_unit(ref, solution_xml(**options))
    frame = run_tool("frame", ref)
    assert frame["sample_bounds"] == [0, 1]
    wcs_cards = [c for c in frame["cards"] if c[0] in ("CTYPE1", "CRPIX1", "CD1_1", "RADESYS")]
    out = tmp_path / "stack.fits"
    assert run_tool("stack", ref, out, 12, 3) == {"written": str(out)}
    with fits.open(out) as hdul:
        header = hdul[0].header
        np.testing.assert_array_equal(hdul[0].data.ravel(), samples)
    assert (header["STACKCNT"], header["STACKREJ"]) == (12, 3)
    assert (header.comments["STACKCNT"], header.comments["STACKREJ"]) == (
        "accepted input frames", "rejected input frames")
    if not solved:
        assert wcs_cards == [] and "CTYPE1" not in header
        return
    assert wcs_cards == [["CTYPE1", "RA---TAN"], ["CRPIX1", 3.5], ["CD1_1", -2e-4], ["RADESYS", "ICRS"]]
    # astropy reads the copied solution: the reference pixel maps to the reference coordinates.
    ra, dec = WCS(header).all_pix2world([[3.5, 2.5]], 1)[0]
    assert abs(ra - 83.82) < 1e-9 and abs(dec + 5.39) < 1e-9
    assert header["CRPIX2"] == 2.5 and header["CD2_2"] == 2e-4


def test_xisf_header_coordinates_win_over_the_solution(tmp_path):
    ref = tmp_path / "ref.xisf"
    solved_unit(ref, solution_xml(), '<FITSKeyword name="CRVAL1" value="10.5" comment=""/>')
    cards = run_tool("frame", ref)["cards"]
    assert ["CRVAL1", 10.5] in cards
    assert not any(c[0] in ("CTYPE1", "CD1_1", "RADESYS") for c in cards)


def test_stack_writer_by_extension(tmp_path):
    rng = np.random.default_rng(5)
    mono = np.concatenate([[-0.5, 0, 1, 2, np.float32(0.5)], rng.random(30 - 5)]).astype(np.float32)
    src = write(tmp_path / "src.fits", mono.reshape(5, 6), CTYPE1="RA---TAN", CTYPE2="DEC--TAN",
                CRVAL1=1.0, CRVAL2=2.0, CRPIX1=3.0, CRPIX2=4.0)
    expected16 = np.round(np.clip(mono, 0, 1).astype(np.float64) * 65535).astype(np.uint16)
    for name in ("s.png", "s.PNG", "s.tif", "s.tiff"):
        out = tmp_path / name
        assert run_tool("stack", src, out, 1, 0) == {"written": str(out)}
        if name.lower().endswith("png"):
            with Image.open(out) as im:
                assert im.format == "PNG"
                got = np.array(im, dtype=np.uint16)
        else:
            got = tifffile.imread(out)
            assert got.dtype == np.uint16
        np.testing.assert_array_equal(got.ravel(), expected16, err_msg=name)

    out = tmp_path / "s.xisf"
    assert run_tool("stack", src, out, 4, 2) == {"written": str(out)}
    image = xisf.XISF(str(out))
    np.testing.assert_array_equal(image.read_image(0).ravel(), mono)
    kw = image.get_images_metadata()[0]["FITSKeywords"]
    assert kw["STACKCNT"][0]["value"] == "4" and "CRVAL1" in kw

    for name in ("s.fits", "s.fit", "stack.dat"):
        out = tmp_path / name
        assert run_tool("stack", src, out, 4, 2) == {"written": str(out)}
        with fits.open(out) as hdul:
            np.testing.assert_array_equal(hdul[0].data.ravel(), mono)
            assert hdul[0].header["CRVAL1"] == 1.0

    jpeg = run_tool("stack", src, tmp_path / "s.jpg", 1, 0)
    assert jpeg["error"] == (f"failed to write FITS frame {tmp_path / 's.jpg'}: "
                             "unsupported FITS: name it .png, .tif, .fits or .xisf")
    assert not (tmp_path / "s.jpg").exists()
