"""Blind solving of synthetic star lists, quorb.solve_blind against solve-field.

A synthetic sky of about 20 000 stars is indexed twice: by tools/build_blind_index.py for quorb
and, when the peer's tools are on PATH, by build-astrometry-index from the same stars. Ten
fields of 0.5 to 4 degrees (1500 x 1000 pixels) are projected from the sky with jitter, dropped
and false stars; both solvers get the same star lists and the same scale bounds (0.1 to 20
arcsec/px). Prints success counts, total times and the ratio quorb / peer (lower is better).
"""
import importlib.util
import pathlib
import shutil
import subprocess
import tempfile

import numpy as np
from _common import ratio_line, timed
from astropy.io import fits
from astropy.wcs import WCS

import quorb

HERE = pathlib.Path(__file__).resolve().parent
_spec = importlib.util.spec_from_file_location(
    "build_blind_index", HERE.parent / "tools" / "build_blind_index.py")
bbi = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bbi)

W, H = 1500, 1000
RA0, DEC0, SKY_RADIUS = 150.0, 30.0, 6.0
FIELDS = [0.5, 0.8, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.0]


def synthetic_sky(seed=0, n=20000):
    rng = np.random.default_rng(seed)
    d = SKY_RADIUS * np.sqrt(rng.uniform(0, 1, n))
    b = rng.uniform(0, 2 * np.pi, n)
    dec = DEC0 + d * np.cos(b)
    ra = RA0 + d * np.sin(b) / np.cos(np.radians(dec))
    mag = 4 + 10 * rng.uniform(0, 1, n) ** 0.3
    return ra, dec, mag


def field(sky, field_deg, seed):
    rng = np.random.default_rng(seed)
    ra, dec, mag = sky
    w = WCS(naxis=2)
    s = field_deg / W
    th = rng.uniform(0, 2 * np.pi)
    flip = -1 if rng.uniform() < 0.5 else 1
    w.wcs.ctype = ["RA---TAN", "DEC--TAN"]
    off = rng.uniform(-1, 1, 2) * (SKY_RADIUS - field_deg) * 0.5
    w.wcs.crval = [RA0 + off[0] / np.cos(np.radians(DEC0)), DEC0 + off[1]]
    w.wcs.crpix = [W / 2 + 0.5, H / 2 + 0.5]
    w.wcs.cd = [[flip * s * np.cos(th), s * np.sin(th)], [flip * s * np.sin(th), -s * np.cos(th)]]
    x, y = w.all_world2pix(ra, dec, 0)
    keep = (x >= 0) & (y >= 0) & (x < W) & (y < H) & (rng.uniform(0, 1, len(ra)) > 0.1)
    order = np.argsort(mag[keep])[:300]
    xs = x[keep][order] + rng.normal(0, 0.2, len(order))
    ys = y[keep][order] + rng.normal(0, 0.2, len(order))
    flux = 10 ** (-0.4 * mag[keep][order])
    stars = list(zip(xs.tolist(), ys.tolist(), flux.tolist()))
    return stars, w


def run_quorb(catalog, index, stars):
    try:
        quorb.solve_blind(stars, catalog, index, W, H, min_scale_arcsec_px=0.1,
                          max_scale_arcsec_px=20.0)
        return True
    except quorb.SolveError:
        return False


def peer_index(sky, tmp):
    ra, dec, mag = sky
    cat = tmp / "stars.fits"
    fits.BinTableHDU.from_columns([
        fits.Column(name="RA", format="D", array=ra),
        fits.Column(name="DEC", format="D", array=dec),
        fits.Column(name="MAG", format="E", array=mag)]).writeto(cat, overwrite=True)
    indexes = []
    for scale in range(0, 8):
        out = tmp / f"index-{scale:02d}.fits"
        subprocess.run(["build-astrometry-index", "-i", str(cat), "-o", str(out), "-P", str(scale),
                        "-E", "-S", "MAG", "-I", f"{scale:02d}"], check=True, capture_output=True)
        indexes.append(out)
    cfg = tmp / "peer.cfg"
    cfg.write_text("inparallel\n" + "".join(f"index {p}\n" for p in indexes))
    return cfg


def run_peer(cfg, stars, tmp, n):
    xy = tmp / f"field{n}.xyls"
    x, y, f = (np.array(c) for c in zip(*stars))
    fits.BinTableHDU.from_columns([
        fits.Column(name="X", format="D", array=x + 1), fits.Column(name="Y", format="D", array=y + 1),
        fits.Column(name="FLUX", format="D", array=f)]).writeto(xy, overwrite=True)
    subprocess.run(["solve-field", "--config", str(cfg), "--overwrite", "--no-plots",
                    "--no-remove-lines", "--no-verify-uniformize", "--width", str(W), "--height",
                    str(H), "--scale-units", "arcsecperpix", "--scale-low", "0.1", "--scale-high",
                    "20", "--dir", str(tmp), str(xy)], capture_output=True)
    return (tmp / f"field{n}.solved").exists()


def main():
    sky = synthetic_sky()
    catalog = quorb.StarCatalog.from_stars(list(zip(*(a.tolist() for a in sky))))
    fields = [field(sky, f, n) for n, f in enumerate(FIELDS)]
    with tempfile.TemporaryDirectory() as d:
        tmp = pathlib.Path(d)
        t_build, built = timed(lambda: bbi.build_index(list(zip(*(a.tolist() for a in sky))),
                                                       min_radius_deg=0.02, max_radius_deg=2.5))
        (tmp / "q.idx").write_bytes(built)
        print(f"quorb index build (Python tool): {t_build:6.1f} s")
        index = quorb.BlindIndex.open(tmp / "q.idx")
        t_quorb, ok = timed(lambda: sum(run_quorb(catalog, index, stars) for stars, _ in fields))
        print(f"quorb solve_blind: {ok}/{len(fields)} solved in {t_quorb:7.2f} s")
        if not (shutil.which("solve-field") and shutil.which("build-astrometry-index")):
            print("solve-field / build-astrometry-index not on PATH; peer skipped")
            return
        cfg = peer_index(sky, tmp)
        t_peer, peer_ok = timed(
            lambda: sum(run_peer(cfg, stars, tmp, n) for n, (stars, _) in enumerate(fields)))
        print(f"solve-field:       {peer_ok}/{len(fields)} solved in {t_peer:7.2f} s")
        print(ratio_line(t_quorb, t_peer, "quorb / solve-field"))


if __name__ == "__main__":
    main()
