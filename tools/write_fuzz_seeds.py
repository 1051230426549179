"""Writes the seed corpus of the fuzz drivers into tests/fixtures/fuzz/<reader>/.

Independent of quorb: FITS files come from astropy and fitsio (tile compression also from
fpack when it is installed), XISF units from the xisf package and tools/write_xisf_units.py,
pictures from Pillow and tifffile, EXIF containers from Pillow and tools/write_exif_containers.py,
the catalog formats and the version 1 and 2 live-stack contexts from the writers in tools/, and
TLE element sets and the JSON and CSV documents of the services and of rc-astro from their
layouts. Every file is small (a few KiB) so that the replay of the
whole corpus with mutants stays within seconds. The seeds quorb writes itself (contexts of
versions 3 and 4, their frame records, master frames) come from
scripts/write_fuzz_system_seeds.py.

    python tools/write_fuzz_seeds.py [OUT_DIR]
"""

from __future__ import annotations

import base64
import datetime
import hashlib
import io
import json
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
import write_live_context  # noqa: E402
import write_photometry_tiles  # noqa: E402
import write_star_distances  # noqa: E402
import write_catalog_bundle  # noqa: E402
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


def live_contexts(out: Path) -> None:
    """Versions 1 and 2, which quorb reads but no longer writes: saved and as bare payloads."""
    rng = np.random.default_rng(52)
    out.mkdir(parents=True, exist_ok=True)
    wlc = write_live_context
    w, h = 4, 3
    n = w * h
    planes = [rng.normal(0.2, 0.01, n), rng.normal(0.2, 0.01, n), rng.normal(0, 1e-4, n),
              rng.integers(0, 3, n), rng.integers(0, 1 << 20, n)]
    headers = [("EXPTIME", wlc.float_bits(30.0)), ("IMAGETYP", {"string": "Light"})]
    calibration = {"bias": wlc.shape(w, h, 1),
                   "bias_signature": {"camera": "cam", "width": w, "height": h, "channels": 1},
                   "dark_signal": None, "dark_exposure_seconds": None, "dark_bayer": None,
                   "flat_response": None, "flat_bayer": None}
    for name, version, kw, masters in (
            ("v1", 1, {"reference_metadata": False}, ()),
            ("v2_bias", 2, {"calibration": calibration, "headers": headers,
                            "inputs": ["/data/light 1.fits", "/data/light 2.fits"]},
             (rng.normal(0.01, 0.001, n),))):
        doc = wlc.metadata(version, wlc.shape(w, h, 1), accepted=2, **kw)
        stream = wlc.payload(doc, *planes, masters=masters)
        head = wlc.MAGIC + version.to_bytes(4, "little")
        (out / f"{name}.ctx").write_bytes(wlc.container(version, stream))
        (out / f"{name}.payload").write_bytes(head + stream)


def tle_checksum(line: str) -> str:
    return str(sum(int(c) if c.isdigit() else c == "-" for c in line) % 10)


def tle_lines(norad: int, epoch: datetime.datetime, mean_motion: float, ecc: float, incl: float):
    """Two TLE lines in the fixed columns of the format, checksums included."""
    start = datetime.datetime(epoch.year, 1, 1)
    day = 1 + (epoch - start).total_seconds() / 86400.0
    l1 = (f"1 {norad:05d}U 98067A   {epoch.year % 100:02d}{day:012.8f}  .00016717  00000-0 "
          f" 28000-3 0  999")
    l2 = (f"2 {norad:05d} {incl:8.4f} {177.6169:8.4f} {round(ecc * 1e7):07d} {68.7549:8.4f} "
          f"{40.107:8.4f} {mean_motion:11.8f}{44123:5d}")
    return l1 + tle_checksum(l1), l2 + tle_checksum(l2)


ELEMENT_SETS = [  # norad, mean motion (rev/day), eccentricity, inclination: near-Earth,
    (25544, 15.5, 0.0007, 51.6),   # deep space with 12-hour and 1-day resonances, and a decay
    (40001, 2.006, 0.72, 63.4), (40002, 1.0027, 0.0002, 0.05), (40003, 16.4, 0.001, 97.5)]
EPOCH = datetime.datetime(2024, 3, 1, 12)


def tle_text(three_line: bool, sets=ELEMENT_SETS) -> str:
    out = []
    for k, (norad, mm, ecc, incl) in enumerate(sets):
        l1, l2 = tle_lines(norad, EPOCH + datetime.timedelta(hours=k), mm, ecc, incl)
        out += ([f"SAT {norad}"] if three_line else []) + [l1, l2]
    return "\n".join(out) + "\n"


def omm_record(norad: int, mm: float, ecc: float, incl: float, **extra) -> dict:
    doc = {"OBJECT_NAME": f"SAT {norad}", "OBJECT_ID": "1998-067A", "NORAD_CAT_ID": norad,
           "EPOCH": "2024-03-01T12:00:00.000000", "MEAN_MOTION": mm, "ECCENTRICITY": ecc,
           "INCLINATION": incl, "RA_OF_ASC_NODE": 177.6, "ARG_OF_PERICENTER": 68.8,
           "MEAN_ANOMALY": 40.1, "BSTAR": 0.00028, "MEAN_MOTION_DOT": 1.0e-5,
           "MEAN_MOTION_DDOT": 0, "EPHEMERIS_TYPE": 0, "CLASSIFICATION_TYPE": "U",
           "ELEMENT_SET_NO": 999, "REV_AT_EPOCH": 4412}
    doc.update(extra)
    return doc


def element_sets(tle_out: Path, omm_out: Path) -> None:
    tle_out.mkdir(parents=True, exist_ok=True)
    omm_out.mkdir(parents=True, exist_ok=True)
    (tle_out / "two_line.tle").write_text(tle_text(False))
    (tle_out / "three_line_crlf.tle").write_text(tle_text(True).replace("\n", "\r\n"))
    broken = tle_text(True, ELEMENT_SETS[:2]).splitlines()
    broken[2] = broken[2][:-1] + str((int(broken[2][-1]) + 1) % 10)  # a wrong checksum
    (tle_out / "one_broken.tle").write_text("\n".join(broken) + "\n")
    records = [omm_record(*s) for s in ELEMENT_SETS]
    (omm_out / "array.json").write_text(json.dumps(records, indent=1))
    (omm_out / "one.json").write_text(json.dumps(omm_record(25544, 15.5, 0.0007, 51.6,
                                                            CENTER_NAME="EARTH",
                                                            REF_FRAME="TEME",
                                                            TIME_SYSTEM="UTC",
                                                            MEAN_ELEMENT_THEORY="SGP4")))
    (omm_out / "strings.json").write_text(json.dumps(
        [{k: str(v) for k, v in r.items()} for r in records[:2]]))


def satellite_cache(out: Path) -> None:
    """Cache files as the providers name them (first line) with their content."""
    out.mkdir(parents=True, exist_ok=True)
    tle = tle_text(True, ELEMENT_SETS[:2])
    digest = hashlib.sha256(tle.encode()).hexdigest()
    q_ms, r_s = 1709294400000, 1709300000
    for name, file_name, content in (
            ("celestrak", "celestrak-active-1709300000.json",
             json.dumps([omm_record(*s) for s in ELEMENT_SETS[:2]])),
            ("satchecker", f"satchecker-epoch-{q_ms}-cached-{r_s}.tle", tle),
            ("mirror", f"quorb-mirror-epoch-{q_ms}-cached-{r_s}-{digest}.tle", tle)):
        (out / f"{name}.cache").write_text(f"{file_name}\n{content}")


def mirror_manifests(out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    entries = []
    for k, encoding in enumerate(("identity", "zstd", "identity")):
        sha = hashlib.sha256(f"snapshot {k}".encode()).hexdigest()
        e = {"query_time_utc": f"2024-03-0{k + 1}T12:00:00Z",
             "source_url": f"https://celestrak.example/gp.php?epoch={k}",
             "key": f"artifacts/{sha}/satellites.tle" + (".zst" if encoding == "zstd" else ""),
             "sha256": sha, "size_bytes": 1000 + k, "encoding": encoding}
        if encoding == "zstd":
            e["encoded_sha256"] = hashlib.sha256(f"encoded {k}".encode()).hexdigest()
            e["encoded_size_bytes"] = 400 + k
        entries.append(e)
    doc = {"schema_version": 1, "generated_at_utc": "2024-03-04T00:00:00Z", "snapshots": entries}
    (out / "three.json").write_text(json.dumps(doc, indent=1))
    (out / "empty.json").write_text(json.dumps({**doc, "snapshots": []}))


def bundle_manifests(out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)

    def entry(name, v4=True):
        digest = hashlib.sha256(name.encode()).hexdigest()
        e = {"name": name, "bytes": 1000 + len(name), "sha256": digest}
        if v4:
            e["key"] = f"artifacts/{digest}/{name}"
        return e

    names = list(write_catalog_bundle.STANDARD) + ["star-distances.bin"]
    v4 = {"version": "catalog-bundle-v4-2024.03", "files": [entry(n) for n in names],
          "transports": []}
    t = hashlib.sha256(b"objects.bin.zst").hexdigest()
    v4["transports"].append({"name": "objects.bin", "encoding": "zstd",
                             "key": f"artifacts/{t}/objects.bin.zst", "bytes": 700, "sha256": t})
    (out / "v4.json").write_text(json.dumps(v4, indent=1))
    v2 = {"version": "catalog-bundle-v2-2023.11", "files": [entry(n, False) for n in names[:8]]}
    (out / "v2.json").write_text(json.dumps(v2))


def photometry_tiles(out: Path) -> None:
    rng = np.random.default_rng(63)
    out.mkdir(parents=True, exist_ok=True)
    n = 60
    ra, dec = rng.uniform(0, 360, n), np.degrees(np.arcsin(rng.uniform(-1, 1, n)))
    colour = np.where(rng.random(n) < 0.2, np.nan, rng.uniform(-0.5, 3.0, n))
    flags = (rng.random(n) < 0.3).astype(np.uint8)
    (out / "bands6.bin").write_bytes(write_photometry_tiles.photometry_file_bytes(
        ra, dec, rng.uniform(5, 18, n), colour, flags, band_count=6, header_text=b"seed"))
    (out / "empty.bin").write_bytes(write_photometry_tiles.photometry_file_bytes(
        [], [], [], band_count=2, header_text=b""))


def tap_answers(out: Path) -> None:
    rng = np.random.default_rng(74)
    out.mkdir(parents=True, exist_ok=True)
    rows = lambda k, f: "\n".join(f(i) for i in range(k))
    (out / "hipparcos.csv").write_text(
        "HIP,RArad,DErad,Plx,e_Plx,Hpmag,pmRA,pmDE\n" + rows(6, lambda i: (
            f"{1000 + i},{rng.uniform(0, 360):.8f},{rng.uniform(-90, 90):.8f},"
            f"{rng.uniform(0, 50):.2f},{rng.uniform(0, 2):.2f},{rng.uniform(2, 9):.4f},"
            f"{rng.normal(0, 20):.2f},{'' if i == 2 else f'{rng.normal(0, 20):.2f}'}")) + "\n")
    (out / "gaia_distances.csv").write_text(
        "ra,dec,pmra,pmdec,phot_g_mean_mag,phot_bp_mean_mag,phot_rp_mean_mag,parallax,"
        "parallax_error,r_med_geo,r_lo_geo,r_hi_geo\r\n" + rows(5, lambda i: (
            f"{rng.uniform(0, 360):.10f},{rng.uniform(-90, 90):.10f},{rng.normal(0, 5):.4f},"
            f"{rng.normal(0, 5):.4f},{rng.uniform(8, 18):.5f},,{rng.uniform(8, 18):.5f},"
            f"{rng.uniform(0, 5):.4f},0.05,{rng.uniform(100, 3000):.1f},90.0,3100.0")).replace(
                "\n", "\r\n") + "\r\n")
    (out / "gaia_photometry.csv").write_text(
        "ra,dec,pmra,pmdec,phot_g_mean_mag,phot_bp_mean_mag,phot_rp_mean_mag,ruwe\n"
        + rows(6, lambda i: (
            f"{120 + rng.uniform(-0.5, 0.5):.10f},{-30 + rng.uniform(-0.5, 0.5):.10f},"
            f"{rng.normal(0, 5):.4f},{rng.normal(0, 5):.4f},{rng.uniform(8, 18):.5f},"
            f"{rng.uniform(8, 18):.5f},{'' if i == 3 else f'{rng.uniform(8, 18):.5f}'},"
            f"{rng.uniform(0.8, 1.6):.3f}")) + "\n\n")


def tap_jobs(out: Path, answers: Path) -> None:
    """Job documents as the TAP services send them, with the answers they lead to: the phase of
    the first poll, the error document, the job result and a synchronous answer, joined by form
    feeds (the layout the job driver reads)."""
    out.mkdir(parents=True, exist_ok=True)
    csv = (answers / "gaia_photometry.csv").read_text()
    error = ('<?xml version="1.0" encoding="UTF-8"?>\n<VOTABLE version="1.3">\n<RESOURCE '
             'type="results">\n<INFO name="QUERY_STATUS" value="ERROR">Query execution time '
             'limit exceeded</INFO>\n</RESOURCE>\n</VOTABLE>\n')
    for name, parts in (("completed", ["COMPLETED", "", csv, csv]),
                        ("executing_then_error", ["EXECUTING\n", error, "", error]),
                        ("error_empty_document", ["  ERROR\r\n", " \n ", csv, "ra,dec\n"]),
                        ("aborted", ["ABORTED", "", "", "<html>service down</html>"])):
        (out / f"{name}.job").write_text("\f".join(parts))


def rc_astro(contract_out: Path, events_out: Path) -> None:
    contract_out.mkdir(parents=True, exist_ok=True)
    events_out.mkdir(parents=True, exist_ok=True)
    params = [
        {"name": "strength", "flag": "--strength", "type": "float", "default": 0.5, "min": 0.0,
         "max": 1.0, "label": "Strength", "description": "How much to remove"},
        {"name": "iterations", "flag": "-i", "type": "int", "default": 3, "min": 1, "max": 10},
        {"name": "stars", "flag": "--stars", "type": "bool", "default": False},
        {"name": "unbounded", "flag": "--u", "type": "float", "default": -2.5e3},
        {"name": "hidden", "type": "int", "default": -7},
    ]
    doc = {"schemaVersion": 6, "cliVersion": "1.4.2", "key": "sxt", "name": "StarRemover",
           "mlVersion": 11, "parameters": params}
    (contract_out / "sxt.json").write_text(json.dumps(doc, indent=2) + "\n")
    (contract_out / "minimal.json").write_text('{"schemaVersion":1}')
    events = [{"event": "device", "device": "CPU"},
              {"event": "info", "topic": "device", "device": "GPU 0"},
              {"event": "progress", "done": 12.5}, {"event": "progress", "done": 100},
              {"event": "warning", "message": "tile 3 of 4 is mostly empty"},
              {"event": "status", "phase": "complete", "output": "out-stars.fits"},
              {"event": "error", "message": "model file missing"}]
    (events_out / "run.jsonl").write_text(
        "".join(json.dumps(e) + "\n" for e in events) + "plain text between events\n")
    (events_out / "crlf_unfinished.jsonl").write_text(
        '{"event":"progress","done":-5}\r\n{"event":"status","phase":"complete","output":"o.fits"}')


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
    live_contexts(root / "live_context")
    element_sets(root / "tle", root / "omm")
    satellite_cache(root / "satellite_cache")
    mirror_manifests(root / "mirror_manifest")
    bundle_manifests(root / "bundle_manifest")
    photometry_tiles(root / "photometry")
    tap_answers(root / "tap_csv")
    tap_jobs(root / "tap_job", root / "tap_csv")
    rc_astro(root / "rcastro_contract", root / "rcastro_events")


if __name__ == "__main__":
    main()
