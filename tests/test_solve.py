"""quorb.solve on synthetic fields: catalog stars projected through a known astropy TAN or TAN-SIP
WCS, with jitter, dropped and false stars; the solution is compared with the truth.

How closely a solution can follow the truth is set by the jitter and by the number N of matched
stars, and N is close to 100 for any field: the cone search keeps 250 catalog stars per area of
the padded field circle (the limit grows with the cone's area up to 16 times), so about
250 * W * H / (pi * J^2) of them fall inside a W x H image, J being the padded half-diagonal
in pixels: 110 for a square image with scale_tolerance 0.2, 102 for 3:2, at most 159 with no
tolerance at all. Refinement then keeps every match. With jitter sigma in each coordinate the
standard errors of a least-squares affine fit to N stars spread evenly over the image are
    centre:   sigma / sqrt(N) per axis, whatever the image size;
    scale:    sigma * sqrt(3 * (1/W^2 + 1/H^2) / N), relative;
    rotation: sigma * sqrt(12 / N) / H, radians;
so the scale bound of 1e-5 needs large images (3000 x 2000 at sigma 0.1 gives 1.1e-5, a coin
toss), and the fields below are chosen so that each tested bound sits at four standard errors or
more.
"""
import numpy as np
import pytest
from astropy.io import fits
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
          height=2000, jitter=0.15, n=30000, spread=2.0, dropped=0.1, false_stars=10, sip=0.0,
          shuffle=False):
    """A catalog of n stars within `spread` degrees of (ra, dec) and the image star list of the
    truth WCS, brightest first; `jitter` is the standard deviation of each coordinate, pixels."""
    rng = np.random.default_rng(seed)
    w = truth_wcs(ra, dec, scale, rotation, flipped, width, height, sip)
    d = spread * np.sqrt(rng.uniform(0, 1, n))
    b = rng.uniform(0, 2 * np.pi, n)
    sdec = dec + d * np.cos(b)
    sra = ra + d * np.sin(b) / np.cos(np.radians(sdec))
    mag = (6 + 8 * rng.uniform(0, 1, n) ** 0.3).astype(np.float32)
    catalog = [(float(r), float(q), float(m)) for r, q, m in zip(sra, sdec, mag)]
    x, y = w.all_world2pix(sra, sdec, 0, tolerance=1e-10, maxiter=200, quiet=True)
    keep = (x >= 0) & (y >= 0) & (x <= width - 1) & (y <= height - 1) & (rng.uniform(0, 1, n) >= dropped)
    x = x[keep] + rng.normal(0, jitter, keep.sum())
    y = y[keep] + rng.normal(0, jitter, keep.sum())
    flux = 10 ** (-0.4 * mag[keep].astype(np.float64))
    if shuffle:
        flux = rng.permutation(flux)
    stars = list(zip(x.tolist(), y.tolist(), flux.tolist()))
    stars += [(float(rng.uniform(0, width)), float(rng.uniform(0, height)), float(f))
              for f in rng.choice(flux, false_stars)]
    stars.sort(key=lambda s: -s[2])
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


def centre_error_px(truth, solution, width, height):
    """Distance in pixels, through the solution, of the truth's sky position of the image centre."""
    cx, cy = (width - 1) / 2, (height - 1) / 2
    tr, td = truth.all_pix2world([cx], [cy], 0)
    px = solution.wcs.world_to_pixel(float(tr[0]), float(td[0]))
    return float(np.hypot(px[0] - cx, px[1] - cy))


def rotation_error_deg(solution, rotation):
    return abs((solution.wcs.rotation_deg - rotation + 180) % 360 - 180)


def big_field(seed, size, jitter, rotation=0.0, flipped=False):
    """A square field of `size` pixels at 1"/px with a catalog dense enough for the cone limit."""
    spread = 1.6 * size * np.sqrt(2) / 3600
    return field(seed=seed, rotation=rotation, flipped=flipped, width=size, height=size,
                 jitter=jitter, n=3000, spread=spread)


def hinted_solve(cat, stars, w, h, **kw):
    return quorb.solve(stars, cat, w, h, ra=210.05, dec=39.97, scale_arcsec_px=1.02,
                       radius_deg=0.3, **kw)


# At jitter 0.1 in a 10000 x 10000 image (N about 97) the standard errors are 0.010 px per axis
# for the centre, 2.5e-6 for the scale and 2e-4 degrees for the rotation.
@pytest.mark.parametrize("rotation", [0.0, 73.0, 164.0, 255.0, 333.0])
@pytest.mark.parametrize("flipped", [False, True])
def test_rotations_and_parities(rotation, flipped):
    cat, stars, truth, w, h = big_field(int(rotation) + flipped, 10000, 0.1, rotation, flipped)
    sol = hinted_solve(cat, stars, w, h)
    assert sol.wcs.sip_order is None
    assert sol.matched_stars > 60
    assert sol.wcs.flipped == flipped
    assert abs(sol.wcs.scale_arcsec_px - 1.0) < 1e-5
    assert centre_error_px(truth, sol, w, h) < 0.05
    assert rotation_error_deg(sol, rotation) < 0.005


# At jitter 0.2 and 0.3 the image grows with the jitter, which keeps the scale's standard error
# at 2.5e-6. The centre's does not shrink with the image: it is jitter / sqrt(N), 0.020 and
# 0.030 px per axis, so a centre within 0.05 px happens only with probability
# 1 - exp(-0.05^2 N / (2 jitter^2)), 95 % and 74 %. The centre is held to five standard errors
# of its own matched count instead.
@pytest.mark.parametrize("jitter, size", [(0.2, 20000), (0.3, 30000)])
def test_scale_and_rotation_at_larger_jitter(jitter, size):
    cat, stars, truth, w, h = big_field(7, size, jitter, 118.0, True)
    sol = hinted_solve(cat, stars, w, h)
    assert sol.wcs.flipped
    assert abs(sol.wcs.scale_arcsec_px - 1.0) < 1e-5
    assert rotation_error_deg(sol, 118.0) < 0.005
    assert centre_error_px(truth, sol, w, h) < 5 * jitter / np.sqrt(sol.matched_stars)


@pytest.mark.parametrize("order", [2, 3])
def test_sip_orders_recover_distortion(order):
    # Noise-free and complete: the distortion itself is recovered to the bound.
    cat, stars, truth, w, h = field(seed=9, rotation=30.0, jitter=0.0, false_stars=0, sip=3.0,
                                    dropped=0.0)
    lin = quorb.solve(stars, cat, w, h, ra=210.0, dec=40.0, scale_arcsec_px=1.0, radius_deg=0.3)
    sol = quorb.solve(stars, cat, w, h, ra=210.0, dec=40.0, scale_arcsec_px=1.0, radius_deg=0.3,
                      sip_order=order)
    assert sol.wcs.sip_order == order
    assert corner_error_px(truth, lin, w, h, 1.0) > 0.5
    assert corner_error_px(truth, sol, w, h, 1.0) < 0.05


# With jitter the corners cannot reach 0.05 px: the error of a least-squares polynomial at an
# image corner has per-axis variance jitter^2 * h, the corner's leverage, which for N stars spread
# evenly over the image is 0.29 * 100 / N for order 2 and 0.92 * 100 / N for order 3, whatever the
# image size. At jitter 0.1 and N about 97 the radial RMS at a corner is 0.077 px (order 2) and
# 0.138 px (order 3), far above 0.05 (even jitter 0.1 with the 159 stars of a tolerance-free hint
# gives 0.060 and 0.107). The corners are held to three times that RMS.
@pytest.mark.parametrize("order, leverage", [(2, 0.29), (3, 0.92)])
def test_sip_with_jitter_stays_within_its_standard_error(order, leverage):
    cat, stars, truth, w, h = field(seed=11, rotation=250.0, jitter=0.1, sip=3.0)
    lin = quorb.solve(stars, cat, w, h, ra=210.0, dec=40.0, scale_arcsec_px=1.0, radius_deg=0.3)
    sol = quorb.solve(stars, cat, w, h, ra=210.0, dec=40.0, scale_arcsec_px=1.0, radius_deg=0.3,
                      sip_order=order)
    assert sol.wcs.sip_order == order
    corner_rms = 0.1 * np.sqrt(2 * leverage * 100 / sol.matched_stars)
    assert corner_error_px(truth, lin, w, h, 1.0) > 1.0
    assert corner_error_px(truth, sol, w, h, 1.0) < 3 * corner_rms


@pytest.mark.parametrize("order", [0, 3])
def test_fits_header_text_round_trips_through_astropy(order):
    cat, stars, truth, w, h = field(seed=9, rotation=30.0, jitter=0.0, false_stars=0, sip=3.0,
                                    dropped=0.0)
    sol = quorb.solve(stars, cat, w, h, ra=210.0, dec=40.0, scale_arcsec_px=1.0, radius_deg=0.3,
                      sip_order=order)
    text = sol.fits_header_text()
    header = fits.Header.fromstring(text)
    assert len(text) % 80 == 0 and text.endswith("END" + " " * 77)
    parsed = WCS(header)
    cards = sol.fits_header_cards()
    assert set(header.keys()) == set(cards)
    for key, value in cards.items():
        if isinstance(value, float):
            assert header[key] == pytest.approx(value, rel=1e-13, abs=1e-300)
        else:
            assert header[key] == value
    np.testing.assert_allclose(parsed.wcs.crpix - 1, sol.wcs.crpix, rtol=1e-13)
    np.testing.assert_allclose(parsed.wcs.crval, sol.wcs.crval, rtol=1e-13)
    np.testing.assert_allclose(parsed.wcs.cd, sol.wcs.cd, rtol=1e-12)
    if order:
        assert parsed.sip is not None and parsed.sip.a_order == order
        coeffs = sol.wcs.sip_coefficients()
        for name, array in [("A", parsed.sip.a), ("B", parsed.sip.b), ("AP", parsed.sip.ap),
                            ("BP", parsed.sip.bp)]:
            for (p, q), value in coeffs[name].items():
                assert array[p, q] == pytest.approx(value, rel=1e-12, abs=1e-300)
    else:
        assert parsed.sip is None
    # The same transform: astropy's pixel-to-sky (SIP included) against the solution's.
    xs, ys = np.meshgrid(np.linspace(0, w - 1, 7), np.linspace(0, h - 1, 5))
    ra, dec = parsed.all_pix2world(xs.ravel(), ys.ravel(), 0)
    for x, y, r, d in zip(xs.ravel(), ys.ravel(), ra, dec):
        r2, d2 = sol.wcs.pixel_to_world(float(x), float(y))
        assert abs((r2 - r) * np.cos(np.radians(d))) < 1e-9 and abs(d2 - d) < 1e-9


def test_shuffled_brightness_solves_through_the_fallback():
    cat, stars, truth, w, h = field(seed=4, rotation=200.0, flipped=True, shuffle=True)
    sol = quorb.solve(stars, cat, w, h, ra=210.02, dec=40.01, scale_arcsec_px=1.0, radius_deg=0.05)
    assert corner_error_px(truth, sol, w, h, 1.0) < 0.2
    assert sol.matched_stars >= 12


def test_solution_centre_and_text():
    cat, stars, truth, w, h = field(seed=7, width=1500, height=1000)
    sol = quorb.solve(stars, cat, w, h, ra=210.0, dec=40.0, scale_arcsec_px=1.0)
    # The centre of the pixel grid, ((w - 1) / 2, (h - 1) / 2).
    assert sol.center == sol.wcs.pixel_to_world((w - 1) / 2, (h - 1) / 2)
    assert (sol.ra, sol.dec) == sol.center
    ra, dec = sol.center
    assert repr(sol) == (f'Solution(ra={ra:.5f}, dec={dec:+.5f}, scale={sol.scale_arcsec_px:.3f}"/px, '
                         f'matched={sol.matched_stars}, rms={sol.rms_arcsec:.2f}")')


# With the default radius of 2 degrees a hint 1.6 degrees from the field still finds it; with the
# default scale tolerance of 0.2 a hinted scale 30 % off does not.
@pytest.mark.parametrize("hint, solves", [
    (dict(ra=210.0, dec=41.6, scale_arcsec_px=1.0), True),
    (dict(ra=210.0, dec=40.0, scale_arcsec_px=1.3), False),
])
def test_default_radius_and_scale_tolerance(hint, solves):
    cat, stars, truth, w, h = field(seed=5, width=1500, height=1000, spread=4.0, n=60000)
    if solves:
        assert corner_error_px(truth, quorb.solve(stars, cat, w, h, **hint), w, h, 1.0) < 0.5
    else:
        with pytest.raises(quorb.SolveError):
            quorb.solve(stars, cat, w, h, **hint)


@pytest.mark.parametrize("stars", [
    [[0.0, 0.0, 1.0]] * 4,  # a list is not a tuple
    [(0.0, 0.0)] * 4,
    [(0.0, 0.0, 1.0, 1.0)] * 4,
    [(0.0, 0.0, "bright")] * 4,
])
def test_star_items_must_be_stars_or_triples(stars):
    cat = quorb.StarCatalog.from_stars([])
    with pytest.raises(ValueError, match=r"^stars must be quorb\.Star objects or \(x, y, flux\) tuples$"):
        quorb.solve(stars, cat, 100, 100, ra=0.0, dec=0.0, scale_arcsec_px=1.0)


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
    with pytest.raises(TypeError,
                       match=r"^solve\(\) missing 1 required keyword-only argument: 'scale_arcsec_px'$"):
        quorb.solve(stars, cat, w, h, ra=210.0, dec=40.0)
    with pytest.raises(OverflowError, match="^can't convert negative int to unsigned$"):
        quorb.solve(stars, cat, -1, h, ra=210.0, dec=40.0, scale_arcsec_px=1.0)
    empty = quorb.StarCatalog.from_stars([])
    with pytest.raises(quorb.SolveError, match="only 0 catalog stars within"):
        quorb.solve(stars, empty, w, h, ra=210.0, dec=40.0, scale_arcsec_px=1.0)


def random_stars(seed, n, width, height):
    rng = np.random.default_rng(seed)
    return [(float(rng.uniform(0, width)), float(rng.uniform(0, height)), float(n - i))
            for i in range(n)]


# Both searches end in their own failure: the triangle search's best candidate could be chance
# (or refinement collapsed), and the fallback verifies nothing.
NO_SOLUTION = (r"^solve failed: solve failed: (best candidate matched only \d+ of \d+ stars|"
               r"refinement collapsed to \d+ matches|no plausible triangle correspondences "
               r"found); solve failed: rank-robust search found no verified transform$")


@pytest.mark.parametrize("seed,n", [(0, 50), (2, 1000)])
def test_random_stars_with_the_true_hint_give_no_solution(seed, n):
    cat, _, _, w, h = field(seed=3, width=1500, height=1000)
    with pytest.raises(quorb.SolveError, match=NO_SOLUTION):
        quorb.solve(random_stars(seed, n, w, h), cat, w, h, ra=210.0, dec=40.0,
                    scale_arcsec_px=1.0)


@pytest.mark.parametrize("hint", [
    dict(ra=210.0, dec=42.5, scale_arcsec_px=1.0, radius_deg=1.0),  # centre 2.5° away
    dict(ra=213.5, dec=40.0, scale_arcsec_px=1.0, radius_deg=2.0),  # 2.7° away, cone edge
    dict(ra=210.0, dec=40.0, scale_arcsec_px=1.5),  # scale 50 % too large
    dict(ra=210.0, dec=40.0, scale_arcsec_px=0.5),  # scale 50 % too small
])
def test_wrong_hints_give_no_solution_or_the_right_one(hint):
    cat, stars, truth, w, h = field(seed=5, width=1500, height=1000, spread=4.0, n=60000)
    try:
        sol = quorb.solve(stars, cat, w, h, **hint)
    except quorb.SolveError as e:
        assert str(e).startswith("solve failed: solve failed: ")
        assert "; solve failed: " in str(e)
        return
    assert corner_error_px(truth, sol, w, h, 1.0) < 0.5


@pytest.mark.parametrize("width,height", [(2**32 - 1, 2**32 - 1), (65536, 65536), (2**32 - 1, 2)])
def test_sizes_of_2_to_the_32_pixels_are_refused(width, height):
    cat, stars, truth, w, h = field(seed=2, n=3000)
    with pytest.raises(ValueError, match=r"^image is too large: width \* height must be below 2\*\*32$"):
        quorb.solve(stars, cat, width, height, ra=210.0, dec=40.0, scale_arcsec_px=1.0)
    # The largest size that is still an image passes to the solver.
    with pytest.raises(quorb.SolveError, match="^solve failed: solve failed: only 3 stars detected; need at "
                       "least 4; solve failed: only 3 stars; rank-robust matching needs at least 30$"):
        quorb.solve(stars[:3], cat, 2**32 - 1, 1, ra=210.0, dec=40.0, scale_arcsec_px=1.0)


def test_huge_radius_is_clamped():
    cat, stars, truth, w, h = field(seed=3, scale=20.0, width=400, height=300, n=3000)
    sol = quorb.solve(stars, cat, w, h, ra=210.0, dec=40.0, scale_arcsec_px=20.0, radius_deg=1e12)
    assert corner_error_px(truth, sol, w, h, 20.0) < 0.3
    assert (sol.wcs.crval[0], sol.wcs.crval[1]) != (210.0, 40.0)
