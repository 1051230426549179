#!/usr/bin/env python3
"""Writes footprint test cases computed with astropy: TAN world coordinate systems, objects
around their images, and for each object whether the footprint contains it, its pixel position
and the on-image direction of north rotated by its position angle."""

import json
import math
import pathlib

import numpy as np
from astropy.coordinates import SkyCoord
from astropy.wcs import WCS


def make_wcs(crval, crpix, scale_arcsec, rotation_deg, flip, width, height):
    w = WCS(naxis=2)
    w.wcs.ctype = ["RA---TAN", "DEC--TAN"]
    w.wcs.crval = crval
    w.wcs.crpix = [crpix[0] + 1.0, crpix[1] + 1.0]
    s = scale_arcsec / 3600.0
    r = math.radians(rotation_deg)
    p = -1.0 if flip else 1.0
    cd = [[-s * math.cos(r), p * s * math.sin(r)], [s * math.sin(r), p * s * math.cos(r)]]
    w.wcs.cd = cd
    w.pixel_shape = (width, height)
    return w, cd


def case(name, crval, crpix, scale, rotation, flip, width, height, seed):
    w, cd = make_wcs(crval, crpix, scale, rotation, flip, width, height)
    rng = np.random.default_rng(seed)
    xs = rng.uniform(-40, width + 40, 30)
    ys = rng.uniform(-40, height + 40, 30)
    sky = w.pixel_to_world(xs, ys)
    objects = []
    for i, (ra, dec) in enumerate(zip(sky.ra.deg, sky.dec.deg)):
        coord = SkyCoord(ra, dec, unit="deg")
        x, y = (float(v) for v in w.world_to_pixel(coord))
        pa = float(np.float32(rng.uniform(-180, 180))) if i % 2 else None  # stored as f32
        north = w.world_to_pixel(SkyCoord(ra, min(dec + 1 / 60, 90), unit="deg"))
        east = w.world_to_pixel(
            SkyCoord(ra + (1 / 60) / max(math.cos(math.radians(dec)), 1e-6), dec, unit="deg"))
        n = np.array([float(north[0]) - x, float(north[1]) - y])
        e = np.array([float(east[0]) - x, float(east[1]) - y])
        n /= np.linalg.norm(n)
        e /= np.linalg.norm(e)
        phi = math.radians(pa or 0.0)
        d = n * math.cos(phi) + e * math.sin(phi)
        edge = min(x, y, width - 1 - x, height - 1 - y)
        objects.append({"ra": float(ra), "dec": float(dec), "pa": pa,
                        "contained": bool(w.footprint_contains(coord)), "x": x, "y": y,
                        "edge_px": float(edge),
                        "angle": math.degrees(math.atan2(d[1], d[0]))})
    return {"name": name, "crval": list(crval), "crpix": list(crpix), "cd": cd,
            "width": width, "height": height, "objects": objects}


def main():
    cases = [
        case("rotated", (150.0, 30.0), (199.5, 149.5), 2.0, 20.0, False, 400, 300, 1),
        case("flipped", (10.0, -60.0), (300.0, 100.0), 5.0, -110.0, True, 640, 480, 2),
        case("wraps ra 0", (0.05, 5.0), (128.0, 128.0), 3.0, 0.0, False, 256, 256, 3),
    ]
    out = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "objects"
    out.mkdir(parents=True, exist_ok=True)
    (out / "footprint_cases.json").write_text(json.dumps(cases, separators=(",", ":")) + "\n")


if __name__ == "__main__":
    main()
