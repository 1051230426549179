"""Tile-compressed FITS images read through the test-only tool, checked against files packed by
cfitsio's fpack and by astropy, and unpacked by funpack and astropy."""
import shutil
import subprocess
import zlib

import numpy as np
import pytest
from astropy.io import fits

import _tools

TOOL = _tools.FITS_TOOL

pytestmark = _tools.requires(TOOL)
needs_fpack = pytest.mark.skipif(shutil.which("fpack") is None or shutil.which("funpack") is None,
                                 reason="fpack/funpack (libcfitsio-bin) not installed")


dump = _tools.fits_dump


def physical(path):
    """Physical values of the first image HDU of a plain file as astropy reads them: stored
    value × BSCALE + BZERO in double, BLANK as NaN, rounded to float32."""
    with fits.open(path, do_not_scale_image_data=True) as hdul:
        hdu = next(h for h in hdul if h.data is not None)
        stored = np.asarray(hdu.data)
        bscale = hdu.header.get("BSCALE", 1.0)
        bzero = hdu.header.get("BZERO", 0.0)
        values = stored.astype(np.float64) * bscale + bzero
        if stored.dtype.kind in "iu" and "BLANK" in hdu.header:
            values[stored == hdu.header["BLANK"]] = np.nan
        return values.reshape((-1,) + stored.shape[-2:])[:3].astype(np.float32).ravel()


def same_bits(a, b):
    a = np.where(np.isnan(a), np.float32(np.nan), a).astype(np.float32)
    b = np.where(np.isnan(b), np.float32(np.nan), b).astype(np.float32)
    return np.array_equal(a.view(np.uint32), b.view(np.uint32))


def fpack(src, options, tmp_path, name):
    out = tmp_path / f"{name}.fits.fz"
    subprocess.run(["fpack", *options, "-O", str(out), str(src)], check=True, capture_output=True)
    back = tmp_path / f"{name}.unpacked.fits"
    subprocess.run(["funpack", "-O", str(back), str(out)], check=True, capture_output=True)
    return out, back


def integer_images():
    sky = np.random.default_rng(11).normal(1000, 30, (37, 53))
    return {
        "i16": np.clip(sky - 1000, -32768, 32767).astype(">i2"),
        "u16": (sky * 20).clip(0, 65535).astype(np.uint16),
        "u8": (sky / 8).clip(0, 255).astype(np.uint8),
        "i32": (sky * 1e5).astype(">i4"),
        "plio": (sky / 4).clip(0, 4000).astype(">i2"),
    }


def write_plain(tmp_path, name, data, **cards):
    return _tools.write_fits(tmp_path / f"{name}.fits", data, **cards)


@needs_fpack
@pytest.mark.parametrize("option", ["-r", "-g1", "-g2", "-p", "-d", "-w", "-t 16,8"])
@pytest.mark.parametrize("kind", ["i16", "u16", "u8", "i32", "plio"])
def test_fpack_integer_images_read_like_the_plain_file(tmp_path, option, kind):
    if option == "-p" and kind != "plio":
        pytest.skip("fpack applies PLIO to small non-negative integers only")
    if option == "-d" and kind == "u8":
        pytest.skip("fpack -d refuses 8-bit images")
    data = integer_images()[kind]
    plain = write_plain(tmp_path, kind, data, OBJECT="M31")
    packed, unpacked = fpack(plain, option.split(), tmp_path, kind)
    with fits.open(packed, disable_image_compression=True) as hdul:
        assert hdul[1].header["ZCMPTYPE"] == {"-r": "RICE_1", "-g1": "GZIP_1", "-g2": "GZIP_2",
                                              "-p": "PLIO_1", "-d": "NOCOMPRESS", "-w": "RICE_1",
                                              "-t 16,8": "RICE_1"}[option]
    got = dump(packed)
    assert got["ok"], got
    want = dump(plain)
    assert (got["width"], got["height"], got["planes"]) == (53, 37, 1)
    assert got["storage"] == want["storage"]
    assert same_bits(got["values"], physical(unpacked))
    assert same_bits(got["values"], want["values"])
    assert dict((k, v) for k, v in got["cards"])["OBJECT"] == ["string", "M31"]


@needs_fpack
def test_fpack_rice_bytepix_and_blank(tmp_path):
    # 8-bit images are Rice-coded with BYTEPIX 1, 16-bit with 2, 32-bit with 4; a BLANK
    # survives compression and turns its pixels into NaN.
    data = integer_images()["i16"].copy()
    data[3, 4:9] = -999
    plain = write_plain(tmp_path, "blank", data, BLANK=-999)
    packed, unpacked = fpack(plain, ["-r"], tmp_path, "blank")
    got = dump(packed)
    assert got["ok"], got
    assert np.isnan(got["values"].reshape(37, 53)[3, 4:9]).all()
    assert same_bits(got["values"], physical(unpacked))


@needs_fpack
def test_fpack_cube_keeps_three_planes(tmp_path):
    cube = np.random.default_rng(13).integers(-500, 500, (5, 20, 30)).astype(">i2")
    plain = write_plain(tmp_path, "cube", cube)
    for option in (["-r"], ["-t", "30,20,2"], ["-g2", "-t", "7,6,4"]):
        packed, unpacked = fpack(plain, option, tmp_path, "cube")
        got = dump(packed)
        assert got["ok"], got
        assert (got["width"], got["height"], got["planes"]) == (30, 20, 3)
        assert same_bits(got["values"], physical(unpacked))
        (tmp_path / "cube.fits.fz").unlink()
        (tmp_path / "cube.unpacked.fits").unlink()


def float_image():
    data = np.random.default_rng(12).normal(100.0, 5.0, (41, 60)).astype(np.float32)
    data[0, 0] = 0.0
    data[5, 7:10] = 0.0
    data[10, 3] = np.nan
    return data


@needs_fpack
@pytest.mark.parametrize("option", [["-q", "4"], ["-qz", "4"], ["-q0", "4"], ["-q", "0", "-g1"],
                                    ["-g2", "-q", "0"], ["-qz", "2", "-g2"]])
def test_fpack_float_images_match_funpack(tmp_path, option):
    plain = write_plain(tmp_path, "float", float_image())
    packed, unpacked = fpack(plain, option, tmp_path, "float")
    got = dump(packed)
    assert got["ok"], got
    assert same_bits(got["values"], physical(unpacked))
    with fits.open(packed, disable_image_compression=True) as hdul:
        lossless = "ZSCALE" not in [c.upper() for c in hdul[1].columns.names] and \
            "ZSCALE" not in hdul[1].header
    if lossless:
        assert same_bits(got["values"], float_image().ravel())
    if "-qz" in option:
        # Zero-valued pixels come back as exactly 0.0 with SUBTRACTIVE_DITHER_2.
        assert (got["values"].reshape(41, 60)[5, 7:10] == 0).all()


@needs_fpack
def test_fpack_hcompress_is_refused(tmp_path):
    plain = write_plain(tmp_path, "h", integer_images()["i16"])
    out = tmp_path / "h.fits.fz"
    subprocess.run(["fpack", "-h", "-O", str(out), str(plain)], check=True, capture_output=True)
    got = dump(out)
    assert not got["ok"]
    assert got["message"] == "unsupported FITS: HCOMPRESS_1 tile compression"


@needs_fpack
def test_checksums_are_renamed(tmp_path):
    plain = tmp_path / "sum.fits"
    fits.PrimaryHDU(integer_images()["i16"]).writeto(plain, checksum=True)
    packed, _ = fpack(plain, ["-r"], tmp_path, "sum")
    with fits.open(packed, disable_image_compression=True) as hdul:
        zhecksum = hdul[1].header["ZHECKSUM"]
        zdatasum = hdul[1].header["ZDATASUM"]
    cards = dump(packed)["cards"]
    keys = [k for k, _ in cards]
    assert "ZHECKSUM" not in keys and "ZDATASUM" not in keys
    assert ["CHECKSUM", ["string", zhecksum]] in cards
    assert ["DATASUM", ["string", zdatasum]] in cards


ASTROPY_TYPES = ["RICE_1", "GZIP_1", "GZIP_2", "PLIO_1", "NOCOMPRESS"]


@pytest.mark.parametrize("compression", ASTROPY_TYPES)
@pytest.mark.parametrize("dtype", [">i2", ">i4", "u1"])
def test_astropy_integer_images(tmp_path, compression, dtype):
    data = (integer_images()["plio"] if compression == "PLIO_1" else
            integer_images()["i32"] % 200).astype(dtype)
    path = tmp_path / "c.fits"
    fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(data, compression_type=compression,
                                                       tile_shape=(8, 16))]).writeto(path)
    got = dump(path)
    assert got["ok"], got
    with fits.open(path) as hdul:
        want = np.asarray(hdul[1].data, dtype=np.float32).ravel()
    assert same_bits(got["values"], want)


def quantized_oracle(path):
    """Dequantizes a GZIP_1 quantized table from its raw tiles, by the convention's formula in
    float64 (the dither sequence built here from its published generator)."""
    seq = np.empty(10000, dtype=np.float32)
    seed = 1.0
    for i in range(10000):
        temp = 16807.0 * seed
        seed = temp - 2147483647.0 * np.trunc(temp / 2147483647.0)
        seq[i] = seed / 2147483647.0
    with fits.open(path, disable_image_compression=True) as hdul:
        table = hdul[1]
        h = table.header
        method = h.get("ZQUANTIZ", "NO_DITHER").strip()
        zdither0 = h.get("ZDITHER0", 1)
        width, height = h["ZNAXIS1"], h["ZNAXIS2"]
        t1, t2 = h.get("ZTILE1", width), h.get("ZTILE2", 1)
        out = np.zeros((height, width), dtype=np.float64)
        tx = -(-width // t1)
        for row in range(len(table.data)):
            raw = zlib.decompress(bytes(table.data["COMPRESSED_DATA"][row]), 47)
            v = np.frombuffer(raw, dtype=">i4").astype(np.int64)
            scale, zero = table.data["ZSCALE"][row], table.data["ZZERO"][row]
            if method == "NO_DITHER":
                vals = v * scale + zero
            else:
                iseed = (row + zdither0 - 1) % 10000
                idx = int(seq[iseed] * 500)
                r = np.empty(len(v))
                for i in range(len(v)):
                    r[i] = seq[idx]
                    idx += 1
                    if idx == 10000:
                        iseed = (iseed + 1) % 10000
                        idx = int(seq[iseed] * 500)
                vals = (v - r + 0.5) * scale + zero
                if method == "SUBTRACTIVE_DITHER_2":
                    vals[v == -2147483646] = 0.0
            vals[v == h.get("ZBLANK", -2147483647)] = np.nan
            y0, x0 = (row // tx) * t2, (row % tx) * t1
            tile = vals.reshape(min(t2, height - y0), min(t1, width - x0))
            out[y0:y0 + tile.shape[0], x0:x0 + tile.shape[1]] = tile
        return out.astype(np.float32).ravel()


@pytest.mark.parametrize("method", ["NO_DITHER", "SUBTRACTIVE_DITHER_1", "SUBTRACTIVE_DITHER_2"])
@pytest.mark.parametrize("compression", ["RICE_1", "GZIP_1", "GZIP_2"])
def test_astropy_quantized_floats(tmp_path, compression, method):
    data = float_image()
    path = tmp_path / "q.fits"
    code = {"NO_DITHER": -1, "SUBTRACTIVE_DITHER_1": 1, "SUBTRACTIVE_DITHER_2": 2}[method]
    fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(
        data, compression_type=compression, quantize_method=code, quantize_level=8.0,
        dither_seed=17, tile_shape=(8, 25))]).writeto(path)
    got = dump(path)
    assert got["ok"], got
    with fits.open(path) as hdul:
        want = np.asarray(hdul[1].data, dtype=np.float32).ravel()
    assert same_bits(got["values"], want)
    if compression == "GZIP_1":
        assert same_bits(got["values"], quantized_oracle(path))
    if method == "SUBTRACTIVE_DITHER_2":
        assert (got["values"].reshape(41, 60)[5, 7:10] == 0).all()
    assert np.isnan(got["values"].reshape(41, 60)[10, 3])


@pytest.mark.parametrize("compression", ["GZIP_1", "GZIP_2", "NOCOMPRESS"])
@pytest.mark.parametrize("dtype", ["<f4", "<f8"])
def test_astropy_lossless_floats(tmp_path, compression, dtype):
    data = float_image().astype(dtype)
    path = tmp_path / "f.fits"
    fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(
        data, compression_type=compression, quantize_level=0.0)]).writeto(path)
    got = dump(path)
    assert got["ok"], got
    assert same_bits(got["values"], data.astype(np.float32).ravel())


def test_truncated_table_is_refused(tmp_path):
    path = tmp_path / "c.fits"
    fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(integer_images()["i16"])]).writeto(path)
    raw = path.read_bytes()
    cut = tmp_path / "cut.fits"
    cut.write_bytes(raw[:-2880])
    got = dump(cut)
    assert not got["ok"]
    assert got["message"] == "malformed FITS: data runs past EOF"


def unsigned_16_bit_image():
    """Flat areas, steps and a mildly noisy patch over the whole unsigned 16-bit range (fpack's
    PLIO coder aborts on images that are noise throughout, and on the value 32767)."""
    y, x = np.mgrid[0:37, 0:53]
    data = np.where((x - 26) ** 2 + (y - 18) ** 2 < 100, 65535,
                    np.where(x > 40, 32768, x * 3 + y * 400)).astype(np.uint16)
    data[30:, :20] = np.random.default_rng(5).normal(40000, 20, (7, 20)).astype(np.uint16)
    data[0, :6] = [0, 1, 32766, 32768, 32769, 65534]
    return data


@needs_fpack
@pytest.mark.parametrize("writer", ["fpack", "fitsio"])
def test_plio_unsigned_16_bit_images_match_funpack(tmp_path, writer):
    # cfitsio stores value + 32768 in the line lists of BZERO 32768 images, not the stored value.
    fitsio = pytest.importorskip("fitsio")
    data = unsigned_16_bit_image()
    if writer == "fpack":
        plain = write_plain(tmp_path, "u16", data)
        packed, unpacked = fpack(plain, ["-p"], tmp_path, "u16")
    else:
        packed = tmp_path / "u16.fits"
        fitsio.write(str(packed), data, compress="PLIO")
        unpacked = tmp_path / "u16.unpacked.fits"
        subprocess.run(["funpack", "-O", str(unpacked), str(packed)], check=True,
                       capture_output=True)
    with fits.open(packed, disable_image_compression=True) as hdul:
        table = next(h for h in hdul if h.header.get("ZIMAGE"))
        assert (table.header["ZCMPTYPE"], table.header["ZBITPIX"], table.header["BZERO"]) == \
            ("PLIO_1", 16, 32768)
    got = dump(packed)
    assert got["ok"], got
    assert got["storage"] == "U16"
    assert same_bits(got["values"], physical(unpacked))
    assert same_bits(got["values"], data.astype(np.float32).ravel())


def write_plio_table(path, width, height, lists, tile=None, **cards):
    """A PLIO_1 compressed image written from its line lists (one per tile) by astropy's table
    writer, so any list, header or BZERO can be tried."""
    column = fits.Column(name="COMPRESSED_DATA", format="1PI(%d)" % max(len(w) for w in lists),
                         array=[np.array(w, dtype=">i2") for w in lists])
    table = fits.BinTableHDU.from_columns([column])
    h = table.header
    t1, t2 = tile or (width, 1)
    for key, value in [("ZIMAGE", True), ("ZTILE1", t1), ("ZTILE2", t2), ("ZCMPTYPE", "PLIO_1"),
                       ("ZBITPIX", cards.pop("ZBITPIX", 16)), ("ZNAXIS", 2), ("ZNAXIS1", width),
                       ("ZNAXIS2", height), *cards.items()]:
        h[key] = value
    fits.HDUList([fits.PrimaryHDU(), table]).writeto(path)


def funpack_physical(path, tmp_path):
    back = tmp_path / (path.name + ".unpacked.fits")
    subprocess.run(["funpack", "-O", str(back), str(path)], check=True, capture_output=True)
    return physical(back)


@needs_fpack
@pytest.mark.parametrize("cards", [
    {"BZERO": 32768, "BSCALE": 1}, {"BZERO": 32768.0, "BSCALE": 2}, {"BZERO": 32768.5},
    {"BZERO": 100}, {}, {"ZBITPIX": 32, "BZERO": 32768}, {"ZBITPIX": 32, "BZERO": 2147483648},
], ids=lambda c: "-".join(f"{k}{v}" for k, v in c.items()) or "none")
def test_plio_line_list_values_follow_bzero_as_funpack(tmp_path, cards):
    # Values 0, 1, 100, 4000: set by a zero run ending in the value 1, then two increments.
    words = [0, 7, -100, 10, 0, 0, 0, 20482, 24576 + 99, 24576 + 3900]
    path = tmp_path / "list.fits"
    write_plio_table(path, 4, 2, [words, words], **cards)
    got = dump(path)
    assert got["ok"], got
    assert same_bits(got["values"], funpack_physical(path, tmp_path))


@needs_fpack
def test_plio_zero_images_of_few_words_open(tmp_path):
    # A 3-word list without instructions holds a whole 5000 × 5000 tile of zeros.
    path = tmp_path / "three.fits"
    write_plio_table(path, 5000, 5000, [[0, 0, 3]], tile=(5000, 5000))
    got = dump(path)
    assert got["ok"], got
    want = funpack_physical(path, tmp_path)
    assert want.size == 5000 * 5000 and not want.any()
    assert same_bits(got["values"], want)
    del got, want
    plain = write_plain(tmp_path, "zeros", np.zeros((5000, 5000), dtype=">i2"))
    packed, unpacked = fpack(plain, ["-p", "-t", "5000,5000"], tmp_path, "zeros")
    got = dump(packed)
    assert got["ok"], got
    assert same_bits(got["values"], physical(unpacked))


def test_plio_lists_too_short_for_a_huge_image_are_refused(tmp_path):
    # 40000 × 50000 declared, each row tile a list that runs out of words after 4 pixels.
    path = tmp_path / "hostile.fits"
    write_plio_table(path, 40000, 50000, [[0, 7, 9, 16388]] * 50000)
    got = dump(path)
    assert not got["ok"]
    assert got["message"] == "malformed FITS: compressed image is larger than its tiles could hold"
