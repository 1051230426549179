"""Parallax scene layers on a 6000 x 4000 picture with 5000 stars, offline: star-count dust,
galaxy lifting, a nebula region, dark clouds, plane lifting, the star sprites, plane take-over,
the fine dust and its report, each timed once inside the test-only parallax tool, with the
tool's peak RSS; then the whole scene preparation of such a picture, per step. No peer does
this job: the figures are the baseline later work is held to."""
import json
import os
import subprocess

from _common import tool_path

TOOL = tool_path("quorb_parallax")


def main():
    print(f"load average: {os.getloadavg()}")
    out = subprocess.run([str(TOOL), "bench-scene", "6000", "4000", "5000"], check=True,
                         capture_output=True, text=True)
    r = json.loads(out.stdout)
    total = 0.0
    for name, seconds in r["steps"]:
        total += seconds
        print(f"{name:24s} {seconds:8.3f} s")
    print(f"{'total':24s} {total:8.3f} s")
    print(f"sprites {r['sprites']}, planes {r['planes']}, galaxy lifted {r['galaxy_lifted']}")
    print(f"peak RSS {r['peak_rss_mb']:.0f} MB")


def synthetic_picture(d, width=6000, height=4000, n=5000):
    """A synthetic solved picture written into folder `d` (emission nebula, dark nebula, galaxy,
    `n` stars with offline distances, an object catalog and distance file, an empty Gaia cache):
    a dict of the starless and stars arrays (height, width, 3) float32, the TAN parameters
    (`crval`, 0-based `crpix`, `cd`) and the file paths."""
    import hashlib
    import sys
    from pathlib import Path

    import numpy as np
    from astropy.wcs import WCS

    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
    import write_object_distances as distances
    import write_object_v3 as v3
    from write_star_distances import write_star_distances

    d = Path(d)
    scale = 1.5 / 3600.0
    crval, crpix, cd = [83.6, 22.0], [width / 2, height / 2], [[-scale, 0.0], [0.0, scale]]
    w = WCS(naxis=2)
    w.wcs.ctype = ["RA---TAN", "DEC--TAN"]
    w.wcs.crval, w.wcs.crpix, w.wcs.cd = crval, [crpix[0] + 1, crpix[1] + 1], cd
    rng = np.random.default_rng(3)
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float32)
    nx, ny, dx, dy, gx, gy = 0.3 * width, 0.4 * height, 0.7 * width, 0.3 * height, \
        0.7 * width, 0.7 * height
    base = (0.12 + 0.35 * np.exp(-((xx - nx) ** 2 + (yy - ny) ** 2) / (2 * 300.0 ** 2))
            + 0.4 * np.exp(-((xx - gx) ** 2 + (yy - gy) ** 2) / (2 * 30.0 ** 2)))
    base *= 1 - 0.7 * np.exp(-((xx - dx) ** 2 + (yy - dy) ** 2) / (2 * 200.0 ** 2))
    starless = np.repeat(base[..., None], 3, axis=2).astype(np.float32)
    del base
    sx, sy = rng.uniform(10, width - 10, n), rng.uniform(10, height - 10, n)
    peak = rng.uniform(0.2, 0.9, n)
    stars_img = np.full((height, width), 0.02, np.float32)
    for x, y, p in zip(sx, sy, peak):
        x0, y0 = int(round(x)), int(round(y))
        sl = np.s_[y0 - 4:y0 + 5, x0 - 4:x0 + 5]
        stars_img[sl] += p * np.exp(-((xx[sl] - x) ** 2 + (yy[sl] - y) ** 2) / 2.0)
    del xx, yy
    stars = np.repeat(np.clip(stars_img, 0, 1)[..., None], 3, axis=2).astype(np.float32)
    del stars_img

    def obj(name, kind, x, y, major_px):
        ra, dec = w.wcs_pix2world([[x, y]], 0)[0]
        return {"kind": kind, "ra": float(ra), "dec": float(dec), "name": name,
                "common_name": "", "id": "obj:" + name.lower().replace(" ", ""),
                "source": "bench", "major": major_px * 2 * 1.5 / 60.0}

    ra, dec = w.wcs_pix2world(np.c_[sx, sy], 0).T
    write_star_distances(d / "star-distances.bin", ra, dec, 14 - 4 * peak,
                         rng.uniform(100, 1500, n), np.zeros(n, np.uint8),
                         band_count=90, max_mag=16.0)
    section = v3.build([obj("NGC 10", 3, nx, ny, 500), obj("LDN 1", 7, dx, dy, 350),
                        obj("NGC 11", 0, gx, gy, 80)])
    (d / "objects.bin").write_bytes(section)
    (d / "object-distances.bin").write_bytes(distances.build(
        hashlib.sha256(section).digest(), "bench", [("survey", "", "", "")],
        [{"id": "obj:ldn1", "distance": 200.0, "basis": 0},
         {"id": "obj:ngc10", "distance": 470.0, "basis": 0, "method": 1}]))
    (d / "cache").mkdir(exist_ok=True)
    return {"starless": starless, "stars": stars, "crval": crval, "crpix": crpix, "cd": cd,
            "objects": d / "objects.bin", "object_distances": d / "object-distances.bin",
            "star_distances": d / "star-distances.bin", "gaia_cache": d / "cache"}


def whole_preparation(width=6000, height=4000, n=5000):
    """The whole scene preparation of a synthetic solved picture (emission nebula, dark nebula,
    galaxy, `n` stars with offline distances), timed per step from the tool's event times."""
    import tempfile
    from pathlib import Path

    with tempfile.TemporaryDirectory() as t:
        d = Path(t)
        pic = synthetic_picture(d, width, height, n)
        (d / "starless.f32").write_bytes(pic.pop("starless").tobytes())
        (d / "stars.f32").write_bytes(pic.pop("stars").tobytes())
        request = {"starless": str(d / "starless.f32"), "stars": str(d / "stars.f32"),
                   "width": width, "height": height, "crval": pic["crval"],
                   "crpix": pic["crpix"], "cd": pic["cd"], "objects": str(pic["objects"]),
                   "star_distances": str(pic["star_distances"]),
                   "gaia_cache": str(pic["gaia_cache"]), "online": False, "distance_pc": 400.0,
                   "depth_planes": True}
        del pic
        (d / "request.json").write_text(json.dumps(request))
        out = subprocess.run([str(TOOL), "prepare", str(d / "request.json")], check=True,
                             capture_output=True, text=True)
    r = json.loads(out.stdout)
    print(f"whole preparation of a {width} x {height} picture with {n} stars, offline:")
    before = 0.0
    for kind, text, at in r["events"]:
        print(f"  {at - before:8.3f} s  {kind}: {text[:90]}")
        before = at
    print(f"  total {r['seconds']:.3f} s, ok {r['ok']}, peak RSS {r['peak_rss_kib'] / 1024:.0f} MB")


if __name__ == "__main__":
    main()
    whole_preparation()
