"""Output header cards and the linear-image writer through the stacking test tool: the reference's
world coordinates carried into an output, checked with astropy.wcs against the reference, and the
written files read back by astropy, fitsio and the xisf package."""
import json

import fitsio
import numpy as np
import pytest
import xisf
from astropy import wcs
from astropy.io import fits

import _tools

TOOL = _tools.tool_path("quorb_stacking")
pytestmark = _tools.requires(TOOL)


def write_linear(ref, out, cards=()):
    return _tools.run_tool(TOOL, "write-linear", ref, out, json.dumps(list(cards)), check=False)


def sip_reference(path, data):
    w = wcs.WCS(naxis=2)
    w.wcs.ctype = ["RA---TAN-SIP", "DEC--TAN-SIP"]
    w.wcs.crval = [83.82208333333334, -5.391111111111111]
    w.wcs.crpix = [1024.5, 768.25]
    w.wcs.cd = [[-2.7777e-4, 1.234e-6], [-1.1e-6, 2.7801e-4]]
    w.wcs.radesys = "ICRS"
    w.wcs.equinox = 2000.0
    a = np.zeros((4, 4))
    b = np.zeros((4, 4))
    a[2, 0], a[1, 1], a[0, 2], a[3, 0] = 2.1e-6, -3.3e-7, 1.5e-6, 4.4e-10
    b[2, 0], b[1, 1], b[0, 2], b[0, 3] = -1.2e-6, 2.5e-6, 7.1e-7, -2.2e-10
    w.sip = wcs.Sip(a, b, None, None, w.wcs.crpix)
    header = w.to_header(relax=True)
    header["EXPTIME"] = 30.0
    header["OBJECT"] = "M42"
    fits.PrimaryHDU(data, header).writeto(path)
    return wcs.WCS(fits.getheader(path), naxis=2)


PIXELS = np.array([[0, 0], [1023.5, 767.25], [2047, 1535], [100.25, 1400.75], [1900, 10]], float)


def test_reference_wcs_survives_the_writer(tmp_path):
    data = np.random.default_rng(1).random((12, 16), dtype=np.float32)
    ref_wcs = sip_reference(tmp_path / "ref.fits", data)
    out = tmp_path / "out.fits"
    cards = [["integer", "STACKCNT", 12, "accepted input frames"], ["float", "GAINX", 1.5, ""],
             ["logical", "DONE", True, "finished"], ["string", "NOTE", "it's done", ""]]
    assert write_linear(tmp_path / "ref.fits", out, cards) == {"written": str(out)}
    with fits.open(out) as hdul:
        hdul.verify("exception")
        header = hdul[0].header
        np.testing.assert_array_equal(hdul[0].data, data)
        out_wcs = wcs.WCS(header)
    sky_ref = ref_wcs.all_pix2world(PIXELS, 0)
    sky_out = out_wcs.all_pix2world(PIXELS, 0)
    assert np.max(np.abs(sky_out - sky_ref)) < 1e-10
    assert out_wcs.sip is not None and header["A_ORDER"] == 3
    assert header["STACKCNT"] == 12 and header["DONE"] is True and header["NOTE"] == "it's done"
    assert header.comments["CRVAL1"] == "copied from reference frame"
    assert "EXPTIME" not in header and "OBJECT" not in header
    # The caller's cards come first, then the reference's in its own order.
    keys = list(header.keys())
    assert keys.index("NOTE") < keys.index("CTYPE1") < keys.index("CRVAL1") < keys.index("A_ORDER")

    # fitsio takes a value for a string only when its quote stands in column 11, while the FITS
    # writer right-justifies strings to column 30, so fitsio reads the data here and the header
    # of a file without string cards below.
    np.testing.assert_array_equal(fitsio.read(str(out)), data)


def test_numeric_cards_read_by_fitsio(tmp_path):
    data = np.arange(12, dtype=np.float32).reshape(3, 4)
    fits.PrimaryHDU(data).writeto(tmp_path / "plain.fits")
    out = tmp_path / "out.fits"
    cards = [["integer", "STACKCNT", -12, "accepted input frames"], ["float", "GAINX", 1.0e-7, ""],
             ["logical", "DONE", False, "finished"], ["float", "CRVAL1", 83.82208333333334, ""]]
    assert write_linear(tmp_path / "plain.fits", out, cards) == {"written": str(out)}
    with fits.open(out) as hdul:
        hdul.verify("exception")
    read, header = fitsio.read(str(out), header=True)
    np.testing.assert_array_equal(read, data)
    assert header["STACKCNT"] == -12 and header["DONE"] is False
    assert header["GAINX"] == 1.0e-7 and header["CRVAL1"] == pytest.approx(83.82208333333334, abs=1e-11)


def test_partial_output_wcs_keeps_its_values(tmp_path):
    data = np.zeros((6, 8), np.float32)
    sip_reference(tmp_path / "ref.fits", data)
    out = tmp_path / "out.fits"
    assert write_linear(tmp_path / "ref.fits", out, [["float", "CRPIX1", 4.0, "mine"]]) == {"written": str(out)}
    with fits.open(out) as hdul:
        hdul.verify("exception")
        header = hdul[0].header
    assert header["CRPIX1"] == 4.0 and header.comments["CRPIX1"] == "mine"
    assert header["CRPIX2"] == 768.25
    # A complete output set takes nothing from the reference.
    full = [["float", k, 1.0, ""] for k in ("CRPIX1", "CRPIX2", "CRVAL1", "CRVAL2")]
    full += [["string", "CTYPE1", "RA---TAN", ""], ["string", "CTYPE2", "DEC--TAN", ""]]
    assert write_linear(tmp_path / "ref.fits", out, full) == {"written": str(out)}
    header = fits.getheader(out)
    assert "CD1_1" not in header and "A_ORDER" not in header


def test_colour_and_xisf_outputs(tmp_path):
    cube = np.random.default_rng(2).random((3, 5, 7), dtype=np.float32) * 4000
    sip_reference(tmp_path / "ref.fits", cube)
    out = tmp_path / "out.fits"
    assert write_linear(tmp_path / "ref.fits", out) == {"written": str(out)}
    with fits.open(out) as hdul:
        hdul.verify("exception")
        np.testing.assert_array_equal(hdul[0].data, cube)
    out = tmp_path / "out.xisf"
    assert write_linear(tmp_path / "ref.fits", out) == {"written": str(out)}
    image = xisf.XISF(str(out))
    np.testing.assert_array_equal(np.moveaxis(image.read_image(0), -1, 0), cube)
    meta = image.get_images_metadata()[0]
    assert meta["bounds"] == "0:65535"
    assert "CRVAL1" in meta["FITSKeywords"]


def test_refused_names_create_nothing(tmp_path):
    sip_reference(tmp_path / "ref.fits", np.zeros((4, 4), np.float32))
    out = tmp_path / "out.jpg"
    assert write_linear(tmp_path / "ref.fits", out) == {
        "error": f"failed to write FITS frame {out}: unsupported FITS: name it .png, .tif, .fits or .xisf"}
    assert not out.exists()
    out = tmp_path / "out.xish"
    assert write_linear(tmp_path / "ref.fits", out) == {
        "error": f"failed to write XISF frame {out}: unsupported XISF: .xish names a distributed "
                 "unit's header file; write a .xisf file"}
    assert not out.exists()
    bad = tmp_path / "bad.fits"
    assert write_linear(tmp_path / "ref.fits", bad, [["integer", "BAD=KEY", 1, ""]])["error"].startswith(
        f"failed to write FITS frame {bad}: ")
    assert not bad.exists()
