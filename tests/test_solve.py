"""quorb.solve on synthetic fields: catalog stars projected through a known astropy TAN or TAN-SIP
WCS, with jitter, dropped and false stars; the solution is compared with the truth."""
import numpy as np
import pytest
from astropy.wcs import WCS

import quorb


def truth_wcs(ra, dec, scale, rotation, flipped, width, height, sip=0.0):
    w = WCS(naxis=2)
    s = scale / 3600.0
    t = s if flipped else -s
    th = np.radians(rotation)
    w.wcs.ctype = ["RA---TAN-SIP", "DEC--TAN-SIP"] if sip else ["RA---TAN", "DEC--TAN"]
    w.wcs.crval = [ra, dec]
    w.wcs.crpix = [width / 2.0 + 0.5, height / 2.0 + 0.5]
    w.wcs.cd = [[t * np.cos(th), s * np.sin(th)], [t * np.sin(th), -s * np.cos(th)]]
    if sip:
        from astropy.wcs import Sip
        a = np.zeros((3, 3))
        b = np.zeros((3, 3))
        r = width / 2.0
        a[2, 0] = sip / r**2
        b[0, 2] = sip / r**2
        b[1, 1] = 0.5 * sip / r**2
        w.sip = Sip(a, b, None, None, w.wcs.crpix)
    return w


def field(seed=1, ra=210.0, dec=40.0, scale=1.0, rotation=0.0, flipped=False, width=3000,
          height=2000, jitter=0.2, n=30000, dropped=0.1, false_stars=10, sip=0.0, shuffle=False):
    rng = np.random.default_rng(seed)
    w = truth_wcs(ra, dec, scale, rotation, flipped, width, height, sip)
    d = 2.0 * np.sqrt(rng.uniform(0, 1, n))
    b = rng.uniform(0, 2 * np.pi, n)
    sdec = dec + d * np.cos(b)
    sra = ra + d * np.sin(b) / np.cos(np.radians(sdec))
    mag = (6 + 8 * rng.uniform(0, 1, n) ** 0.3).astype(np.float32)
    catalog = [(float(r), float(q), float(m)) for r, q, m in zip(sra, sdec, mag)]
    x, y = w.all_world2pix(sra, sdec, 0, tolerance=1e-10, maxiter=200, quiet=True)
    keep = (x >= 0) & (y >= 0) & (x <= width - 1) & (y <= height - 1) & (rng.uniform(0, 1, n) >= dropped)
    x = x[keep] + rng.normal(0, jitter / np.sqrt(2), keep.sum())
    y = y[keep] + rng.normal(0, jitter / np.sqrt(2), keep.sum())
    flux = 10 ** (-0.4 * mag[keep].astype(np.float64))
    if shuffle:
        flux = rng.permutation(flux)
    stars = list(zip(x.tolist(), y.tolist(), flux.tolist()))
    stars += [(float(rng.uniform(0, width)), float(rng.uniform(0, height)), float(f))
              for f in rng.choice(flux, false_stars)]
    return quorb.StarCatalog.from_stars(catalog), stars, w, width, height


def corner_error_px(truth, solution, width, height, scale):
    """Largest sky distance between truth and solution at the corners and centre, in pixels."""
    xs = np.array([0, width - 1, width - 1, 0, (width - 1) / 2])
    ys = np.array([0, 0, height - 1, height - 1, (height - 1) / 2])
    ra1, dec1 = truth.all_pix2world(xs, ys, 0)
    worst = 0.0
    for x, y, r1, d1 in zip(xs, ys, ra1, dec1):
        r2, d2 = solution.wcs.pixel_to_world(float(x), float(y))
        c = (np.sin(np.radians(d1)) * np.sin(np.radians(d2)) +
             np.cos(np.radians(d1)) * np.cos(np.radians(d2)) * np.cos(np.radians(r2 - r1)))
        worst = max(worst, np.degrees(np.arccos(min(1.0, c))) * 3600 / scale)
    return worst


@pytest.mark.parametrize("rotation", [0.0, 73.0, 164.0, 255.0, 333.0])
@pytest.mark.parametrize("flipped", [False, True])
def test_rotations_and_parities(rotation, flipped):
    cat, stars, truth, w, h = field(seed=int(rotation) + flipped, rotation=rotation, flipped=flipped,
                                    jitter=0.1)
    sol = quorb.solve(stars, cat, w, h, ra=210.05, dec=39.97, scale_arcsec_px=1.02, radius_deg=0.3)
    assert sol.wcs.sip_order is None
    assert sol.matched_stars > 60
    assert sol.wcs.flipped == flipped
    true_scale = 1.0
    assert abs(sol.wcs.scale_arcsec_px / true_scale - 1) < 3e-5
    assert corner_error_px(truth, sol, w, h, true_scale) < 0.1
    # Centre of the image against the truth, in pixels.
    cx, cy = (w - 1) / 2, (h - 1) / 2
    tr, td = truth.all_pix2world([cx], [cy], 0)
    px = sol.wcs.world_to_pixel(float(tr[0]), float(td[0]))
    assert np.hypot(px[0] - cx, px[1] - cy) < 0.05
    assert abs((sol.wcs.rotation_deg - rotation + 180) % 360 - 180) < 0.005


@pytest.mark.parametrize("order", [2, 3])
def test_sip_orders_recover_distortion(order):
    # Noise-free and complete (refinement rejects no outlier, so a dropped star's stand-in would
    # show in the residuals).
    cat, stars, truth, w, h = field(seed=9, rotation=30.0, jitter=0.0, false_stars=0, sip=3.0,
                                    dropped=0.0)
    lin = quorb.solve(stars, cat, w, h, ra=210.0, dec=40.0, scale_arcsec_px=1.0, radius_deg=0.3)
    sol = quorb.solve(stars, cat, w, h, ra=210.0, dec=40.0, scale_arcsec_px=1.0, radius_deg=0.3,
                      sip_order=order)
    assert sol.wcs.sip_order == order
    assert corner_error_px(truth, lin, w, h, 1.0) > 0.5
    assert corner_error_px(truth, sol, w, h, 1.0) < 0.05


def test_shuffled_brightness_solves_through_the_fallback():
    cat, stars, truth, w, h = field(seed=4, rotation=200.0, flipped=True, shuffle=True)
    sol = quorb.solve(stars, cat, w, h, ra=210.02, dec=40.01, scale_arcsec_px=1.0, radius_deg=0.05)
    assert corner_error_px(truth, sol, w, h, 1.0) < 0.2
    assert sol.matched_stars >= 12


def test_errors():
    cat, stars, truth, w, h = field(seed=2, n=3000)
    with pytest.raises(quorb.SolveError) as e:
        quorb.solve(stars[:3], cat, w, h, ra=210.0, dec=40.0, scale_arcsec_px=1.0)
    assert str(e.value).startswith("solve failed: solve failed: only 3 stars detected; need at "
                                   "least 4; solve failed: only 3 stars; rank-robust")
    with pytest.raises(ValueError, match="sip_order must be between 0 and 5"):
        quorb.solve("not stars", cat, w, h, ra=210.0, dec=40.0, scale_arcsec_px=1.0, sip_order=6)
    with pytest.raises(TypeError, match="argument 'catalog'"):
        quorb.solve(stars, None, w, h, ra=210.0, dec=40.0, scale_arcsec_px=1.0)
    with pytest.raises(TypeError):
        quorb.solve(stars, cat, w, h, ra=210.0, dec=40.0)
    with pytest.raises(OverflowError):
        quorb.solve(stars, cat, -1, h, ra=210.0, dec=40.0, scale_arcsec_px=1.0)
    empty = quorb.StarCatalog.from_stars([])
    with pytest.raises(quorb.SolveError, match="only 0 catalog stars within"):
        quorb.solve(stars, empty, w, h, ra=210.0, dec=40.0, scale_arcsec_px=1.0)


def test_huge_radius_is_clamped():
    cat, stars, truth, w, h = field(seed=3, scale=20.0, width=400, height=300, n=3000)
    sol = quorb.solve(stars, cat, w, h, ra=210.0, dec=40.0, scale_arcsec_px=20.0, radius_deg=1e12)
    assert corner_error_px(truth, sol, w, h, 20.0) < 0.3
    assert (sol.wcs.crval[0], sol.wcs.crval[1]) != (210.0, 40.0)
