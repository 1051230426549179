"""Writes the seed corpus of the fuzz drivers into tests/fixtures/fuzz/<reader>/.

Independent of quorb: FITS files come from astropy and fitsio (tile compression also from
fpack when it is installed), XISF units from the xisf package and tools/write_xisf_units.py,
pictures from Pillow and tifffile, EXIF containers from Pillow and tools/write_exif_containers.py,
and the catalog formats from the writers in tools/. Every file is small (a few KiB) so that the
replay of the whole corpus with mutants stays within seconds.

    python tools/write_fuzz_seeds.py [OUT_DIR]
"""

from __future__ import annotations

import base64
import hashlib
import io
import shutil
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np

TOOLS = Path(__file__).resolve().parent
sys.path.insert(0, str(TOOLS))

import build_blind_index  # noqa: E402
import write_object_distances  # noqa: E402
import write_object_legacy  # noqa: E402
import write_object_v3  # noqa: E402
import write_object_v4  # noqa: E402
import write_star_distances  # noqa: E402
import write_star_tiles  # noqa: E402
import write_xisf_units  # noqa: E402
from write_exif_containers import heif_with_exif  # noqa: E402


def fits_bytes(hdus) -> bytes:
    from astropy.io import fits

    buf = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fits.HDUList(hdus).writeto(buf, output_verify="silentfix")
    return buf.getvalue()


def plain_fits(out: Path, rng) -> None:
    from astropy.io import fits

    out.mkdir(parents=True, exist_ok=True)
    (out / "u8.fits").write_bytes(fits_bytes([fits.PrimaryHDU(rng.integers(0, 255, (12, 16), dtype=np.uint8))]))
    (out / "u16_bzero.fits").write_bytes(fits_bytes([fits.PrimaryHDU(rng.integers(0, 65535, (10, 9), dtype=np.uint16))]))
    hdu = fits.PrimaryHDU(rng.integers(-1000, 1000, (8, 8), dtype=np.int16))
    hdu.header["BSCALE"] = 2.5
    hdu.header["BZERO"] = -3.0
    hdu.header["BLANK"] = -1000
    hdu.header["HISTORY"] = "scaled"
    (out / "i16_scaled_blank.fits").write_bytes(fits_bytes([hdu]))
    (out / "f32_rgb.fits").write_bytes(fits_bytes([fits.PrimaryHDU(rng.random((3, 6, 7), dtype=np.float32))]))
    (out / "f64_extension.fits").write_bytes(
        fits_bytes([fits.PrimaryHDU(), fits.ImageHDU(rng.random((5, 4)), name="SCI")]))
    (out / "i32_i64.fits").write_bytes(
        fits_bytes([fits.PrimaryHDU(rng.integers(-(2**31), 2**31 - 1, (4, 5), dtype=np.int32)),
                    fits.ImageHDU(rng.integers(-(2**40), 2**40, (3, 3), dtype=np.int64))]))
    # fitsio writes through cfitsio: a second, independent FITS writer.
    import fitsio

    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "f.fits"
        fitsio.write(str(path), rng.integers(0, 4000, (9, 11), dtype=np.uint16),
                     header=[{"name": "EXPTIME", "value": 30.0}], clobber=True)
        (out / "fitsio_u16.fits").write_bytes(path.read_bytes())


def compressed_fits(out: Path, rng) -> None:
    from astropy.io import fits

    out.mkdir(parents=True, exist_ok=True)
    ints = rng.integers(0, 3000, (20, 24)).astype(np.int16)
    floats = rng.normal(100.0, 5.0, (16, 18)).astype(np.float32)
    for kind, data, name in (("RICE_1", ints, "rice_i16"), ("GZIP_1", ints, "gzip1_i16"),
                             ("GZIP_2", floats, "gzip2_f32"), ("PLIO_1", ints, "plio_i16"),
                             ("RICE_1", floats, "rice_f32")):
        hdu = fits.CompImageHDU(data, compression_type=kind, tile_shape=(8, 8))
        (out / f"{name}.fits").write_bytes(fits_bytes([fits.PrimaryHDU(), hdu]))
    if shutil.which("fpack"):
        with tempfile.TemporaryDirectory() as tmp:
            src = Path(tmp) / "plain.fits"
            src.write_bytes(fits_bytes([fits.PrimaryHDU(rng.integers(0, 60000, (17, 19), dtype=np.uint16))]))
            subprocess.run(["fpack", "-r", "-O", str(Path(tmp) / "p.fz"), str(src)], check=True)
            (out / "fpack_rice_u16.fits").write_bytes((Path(tmp) / "p.fz").read_bytes())


def xisf_units(out: Path, rng) -> None:
    import xisf

    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, data, codec in (("u16_mono", rng.integers(0, 65535, (9, 8, 1), dtype=np.uint16), None),
                                  ("f32_rgb_zlib", rng.random((6, 5, 3), dtype=np.float32), "zlib"),
                                  ("u8_lz4", np.repeat(rng.integers(0, 255, (7, 1, 1), dtype=np.uint8), 6, axis=1), "lz4")):
            path = Path(tmp) / f"{name}.xisf"
            xisf.XISF.write(str(path), data, codec=codec, shuffle=codec is not None,
                            image_metadata={"FITSKeywords": {"OBJECT": [{"value": "'M42'", "comment": ""}]}})
            (out / f"{name}.xisf").write_bytes(path.read_bytes())
    pixels = rng.integers(0, 65535, 12, dtype=np.uint16).tobytes()
    write_xisf_units.monolithic(
        out / "units_inline_property.xisf",
        'geometry="4:3:1" sampleFormat="UInt16" colorSpace="Gray" location="{px}"',
        {"px": pixels}, children='<Property id="Observation:Object:Name" type="String" value="M 31"/>',
        header_room=1024)
    write_xisf_units.monolithic(
        out / "units_zlib_checksum.xisf",
        'geometry="4:3:1" sampleFormat="UInt16" colorSpace="Gray" location="{px}" '
        f'compression="zlib:{len(pixels)}" checksum="sha1:{write_xisf_units.digest("sha1", write_xisf_units.zlib_bytes(pixels))}"',
        {"px": write_xisf_units.zlib_bytes(pixels)}, header_room=1024)
    # A header file alone: its pixels inline, so the unit reads without a data-blocks file.
    write_xisf_units.distributed(
        out / "distributed_inline.xish",
        'geometry="3:2:1" sampleFormat="UInt8" colorSpace="Gray" location="inline:base64"',
        base64.b64encode(bytes([1, 2, 3, 4, 5, 6])).decode())


def star_tiles(out: Path, rng) -> None:
    out.mkdir(parents=True, exist_ok=True)
    for name, n, bands, version in (("v1_bands4", 60, 4, 1), ("v2_bands12", 150, 12, 2),
                                    ("v1_empty", 0, 1, 1)):
        ra = rng.uniform(0, 360, n)
        dec = np.degrees(np.arcsin(rng.uniform(-1, 1, n)))
        mag = rng.uniform(2, 14, n)
        write_star_tiles.write_star_tiles(out / f"{name}.bin", ra, dec, mag, band_count=bands,
                                          version=version, header_text="seed")


def star_distances(out: Path) -> None:
    # Its own generator: adding these seeds leaves every other seed as it was.
    rng = np.random.default_rng(18103)
    out.mkdir(parents=True, exist_ok=True)
    for name, n, bands, text in (("bands6", 80, 6, "seed"), ("bands1_text7", 12, 1, "seven.."),
                                 ("empty", 0, 3, "")):
        ra = rng.uniform(0, 360, n)
        dec = np.degrees(np.arcsin(rng.uniform(-1, 1, n)))
        dist = np.where(rng.random(n) < 0.2, np.nan, 10 ** rng.uniform(0, 5, n))
        write_star_distances.write_star_distances(
            out / f"{name}.bin", ra, dec, rng.uniform(-3, 20, n), dist, rng.random(n) < 0.3,
            band_count=bands, max_mag=17.0, header_text=text)


def blind_index(out: Path, rng) -> None:
    out.mkdir(parents=True, exist_ok=True)
    n = 40
    ra = 120.0 + rng.uniform(-1.5, 1.5, n)
    dec = -30.0 + rng.uniform(-1.5, 1.5, n)
    stars = [(float(a), float(d), float(m)) for a, d, m in zip(ra, dec, rng.uniform(5, 12, n))]
    (out / "small.idx").write_bytes(build_blind_index.build_index(stars, 0.3, 1.2, 1.5))


def object_catalogs(out: Path, dist_out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    dist_out.mkdir(parents=True, exist_ok=True)
    legacy = write_object_legacy
    v3, v4 = write_object_v3, write_object_v4
    (out / "legacy.bin").write_bytes(legacy.build([legacy.record(**r) for r, _ in legacy.FIXTURE]))
    section = v3.build(v3.FIXTURE_OBJECTS)
    (out / "v3.bin").write_bytes(section)
    n = len(v3.FIXTURE_OBJECTS)
    index, data = v4.detail_sections(v4.fixture_details(v3.FIXTURE_OBJECTS))
    (out / "v4.bin").write_bytes(v4.build([v4.canonical_section(section, n), index, data,
                                           v4.vertex_section(v4.FIXTURE_VERTICES)]))
    (out / "v4_canonical_only.bin").write_bytes(v4.build([v4.canonical_section(section, n)]))
    d = write_object_distances
    (dist_out / "v3.bin").write_bytes(
        d.build(hashlib.sha256(section).digest(), "fixture catalog", d.FIXTURE_SOURCES, d.FIXTURE_ENTRIES))
    (dist_out / "legacy.bin").write_bytes(
        d.build(legacy.identity([o for _, o in legacy.FIXTURE]), "", [], []))


def frames(out: Path, rng) -> None:
    from astropy.io import fits

    out.mkdir(parents=True, exist_ok=True)
    hdu = fits.PrimaryHDU(rng.integers(0, 65535, (8, 10), dtype=np.uint16))
    hdu.header.update({"BAYERPAT": "RGGB", "XBAYROFF": 1, "YBAYROFF": 0, "ROWORDER": "TOP-DOWN",
                       "EXPTIME": 120.0, "DATE-OBS": "2024-03-01T21:30:00.5", "IMAGETYP": "Light Frame"})
    (out / "bayer_u16.fits").write_bytes(fits_bytes([hdu]))
    hdu = fits.PrimaryHDU(rng.random((3, 5, 6), dtype=np.float32))
    hdu.header.update({"EXPOSURE": 30.0, "FILTER": "L", "GAIN": 100})
    (out / "rgb_f32.fits").write_bytes(fits_bytes([hdu]))
    hdu = fits.PrimaryHDU(rng.integers(0, 255, (6, 6), dtype=np.uint8))
    hdu.header.update({"BAYERPAT": "GBRG", "ROWORDER": "BOTTOM-UP", "IMAGETYP": "Dark"})
    (out / "bayer_u8_bottom_up.fits").write_bytes(fits_bytes([hdu]))


def exif_block():
    from PIL import Image, TiffImagePlugin

    R = TiffImagePlugin.IFDRational
    e = Image.Exif()
    e.update({0x010F: "Canon", 0x0110: "EOS R6", 0x0112: 6})
    e.get_ifd(0x8769).update({0x9003: "2023:07:14 23:05:33", 0x9011: "+02:00", 0x9291: "12",
                              0x829A: R(1, 250), 0x920A: R(425, 100), 0xA405: 26})
    e.get_ifd(0x8825).update({1: "N", 2: (R(48, 1), R(30, 1), R(0, 1)), 3: "W",
                              4: (R(2, 1), R(15, 1), R(36, 1)), 5: b"\x00", 6: R(35, 1),
                              16: "T", 17: R(1805, 10)})
    return e


def pictures(out: Path, rng) -> None:
    from PIL import Image
    import tifffile

    out.mkdir(parents=True, exist_ok=True)

    def save(name, image, fmt, **kw):
        buf = io.BytesIO()
        image.save(buf, format=fmt, **kw)
        (out / name).write_bytes(buf.getvalue())

    rgb = Image.fromarray(rng.integers(0, 255, (7, 9, 3), dtype=np.uint8))
    save("rgb8.png", rgb, "PNG")
    save("gray16.png", Image.fromarray(rng.integers(0, 65535, (5, 6), dtype=np.uint16)), "PNG")
    save("palette.png", rgb.convert("P"), "PNG")
    save("rgba.png", rgb.convert("RGBA"), "PNG")
    save("rgb.jpg", rgb, "JPEG", quality=90)
    save("gray_progressive.jpg", rgb.convert("L"), "JPEG", progressive=True)
    save("oriented.jpg", rgb, "JPEG", exif=exif_block())
    save("lzw.tif", rgb, "TIFF", compression="tiff_lzw")
    for name, data, kw in (("u16_rgb.tif", rng.integers(0, 65535, (5, 4, 3), dtype=np.uint16), {"photometric": "rgb"}),
                           ("u16_deflate.tif", rng.integers(0, 65535, (6, 5), dtype=np.uint16), {"compression": "zlib"}),
                           ("u8_tiled.tif", rng.integers(0, 255, (32, 32), dtype=np.uint8), {"tile": (16, 16)})):
        buf = io.BytesIO()
        tifffile.imwrite(buf, data, **kw)
        (out / name).write_bytes(buf.getvalue())


def photo_metadata(out: Path) -> None:
    from PIL import Image

    out.mkdir(parents=True, exist_ok=True)
    exif = exif_block()
    image = Image.new("RGB", (8, 6), (10, 20, 30))
    for name, fmt, value in (("exif.jpg", "JPEG", exif), ("exif.png", "PNG", exif),
                             ("exif.webp", "WEBP", exif.tobytes()[6:]), ("exif.tif", "TIFF", exif)):
        buf = io.BytesIO()
        image.save(buf, format=fmt, exif=value)
        (out / name).write_bytes(buf.getvalue())
    block = exif.tobytes()[6:]
    (out / "block.tiff-exif").write_bytes(block)
    (out / "box_v0.heic").write_bytes(heif_with_exif(block, 0, pad=6))
    (out / "box_v1.heic").write_bytes(heif_with_exif(block, 1, pad=0))


def main() -> None:
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else TOOLS.parent / "tests" / "fixtures" / "fuzz"
    rng = np.random.default_rng(2024)
    plain_fits(root / "fits", rng)
    compressed_fits(root / "fits_compressed", rng)
    xisf_units(root / "xisf", rng)
    star_tiles(root / "star_tiles", rng)
    star_distances(root / "star_distances")
    blind_index(root / "blind_index", rng)
    object_catalogs(root / "objects", root / "object_distances")
    frames(root / "fits_frame", rng)
    pictures(root / "picture", rng)
    photo_metadata(root / "photo_metadata")


if __name__ == "__main__":
    main()
