"""Satellite prediction against independent oracles: SGP4 against the published verification
set and the sgp4 package, frames against ERFA and astropy, topocentric positions against
skyfield (built-in timescale only), clipping against shapely; then the Python track classes."""
import datetime as dt
import json
import math
import os
import struct
import subprocess
from pathlib import Path

import erfa
import numpy as np
import pytest
import sgp4
import shapely
from sgp4.api import WGS72, Satrec
from skyfield.api import EarthSatellite, load, wgs84

import quorb
from _tools import join, requires, tool_path

TOOL = tool_path("quorb_satellites")
SGP4_DIR = Path(sgp4.__file__).parent
VERIFICATION_TLE = SGP4_DIR / "SGP4-VER.TLE"
ISS = ("ISS (ZARYA)",
       "1 25544U 98067A   24061.50000000  .00016717  00000-0  30571-3 0  9993",
       "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.49815308441234")
TS = load.timescale(builtin=True)

needs_tool = requires(TOOL)


def tool(*args):
    out = subprocess.run([str(TOOL), *map(str, args)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def verification_cases():
    """(line 1, line 2, rows of tcppver.out) per element set of the verification file."""
    lines = VERIFICATION_TLE.read_text().splitlines()
    pairs = [(l[:69], lines[i + 1][:69]) for i, l in enumerate(lines) if l.startswith("1 ")]
    sections = []
    for line in (SGP4_DIR / "tcppver.out").read_text().splitlines():
        if line.endswith("xx"):
            sections.append([])
        elif line.strip():
            sections[-1].append([float(v) for v in line.split()[:7]])
    assert len(pairs) == len(sections) == 33
    return [(a, b, rows) for (a, b), rows in zip(pairs, sections)]


# --- SGP4 ------------------------------------------------------------------------------------

@needs_tool
def test_sgp4_verification_set():
    for line1, line2, rows in verification_cases():
        times = [r[0] for r in rows]
        ours = tool("sgp4-tle", line1, line2, *map(repr, times))
        ref = Satrec.twoline2rv(line1, line2, WGS72)
        if ours["init_error"]:
            # The published run prints stale values for a set that fails at epoch.
            assert ours["init_error"] == ref.sgp4_tsince(0.0)[0] == 3, line1
            continue
        for row, (t, *expected) in zip(ours["rows"], rows):
            code, r, v = ref.sgp4_tsince(t)
            assert row[0] == code, (line1, t)
            if code:
                continue
            # Bit for bit the oracle package, and the published file to its printed precision;
            # the file's own 5-year extrapolation of 20413 differs from the package by 2e-8 km.
            assert row[1:4] == list(r) and row[4:7] == list(v), (line1, t)
            if max(abs(a - b) for a, b in zip(r, expected[:3])) <= 1e-8:
                assert max(abs(a - b) for a, b in zip(row[1:4], expected[:3])) <= 1e-8
                assert max(abs(a - b) for a, b in zip(row[4:7], expected[3:6])) <= 1e-8


@needs_tool
def test_sgp4_error_codes_after_epoch():
    # Decay (6) and eccentricity (1) codes after a successful initialisation.
    for line1, line2, rows in verification_cases():
        if line1[2:7] not in ("33333", "28350", "29141"):
            continue
        times = [r[0] for r in rows] + [rows[-1][0] + k * 5.0 for k in range(1, 400)]
        ours = tool("sgp4-tle", line1, line2, *map(repr, times))
        ref = Satrec.twoline2rv(line1, line2, WGS72)
        codes = [ref.sgp4_tsince(t)[0] for t in times]
        assert [row[0] for row in ours["rows"]] == codes
        assert set(codes) - {0}, line1


def checksum(line):
    return str(sum(int(c) if c.isdigit() else c == "-" for c in line[:68]) % 10)


def exponent_field(value):
    if value == 0:
        return " 00000-0"
    e = math.floor(math.log10(abs(value))) + 1
    m = round(abs(value) / 10 ** e * 1e5)
    if m == 100000:
        m, e = 10000, e + 1
    return ("-" if value < 0 else " ") + f"{m:05d}{e:+d}"


def random_tle(rng, satnum_text, designator):
    year = int(rng.integers(0, 100))
    day = rng.uniform(1, 365)
    ndot = rng.uniform(-1e-4, 1e-3)
    nddot = rng.choice([0.0, rng.uniform(-1e-6, 1e-6)])
    bstar = rng.uniform(-1e-3, 1e-3)
    incl, raan, argp, ma = rng.uniform(0, 180), *rng.uniform(0, 360, 3)
    ecc = rng.uniform(0, 0.3) if rng.random() < 0.8 else rng.uniform(0.3, 0.75)
    mm = rng.uniform(11, 16.4) if rng.random() < 0.7 else rng.uniform(0.9, 6.4)
    ndot_text = (f"{ndot:.8f}").replace("0.", ".", 1).rjust(10)
    l1 = (f"1 {satnum_text}U {designator:<8} {year:02d}{day:012.8f} {ndot_text} "
          f"{exponent_field(nddot)} {exponent_field(bstar)} 0  999")
    l2 = (f"2 {satnum_text} {incl:8.4f} {raan:8.4f} {round(ecc * 1e7):07d} {argp:8.4f} "
          f"{ma:8.4f} {mm:11.8f}12345")
    return l1 + checksum(l1), l2 + checksum(l2)


def random_tles(seed, count):
    rng = np.random.default_rng(seed)
    out = []
    for i in range(count):
        number = int(rng.integers(1, 340000))
        if number >= 100000:
            head = "ABCDEFGHJKLMNPQRSTUVWXYZ"[number // 10000 - 10]
            satnum = f"{head}{number % 10000:04d}"
        else:
            satnum = f"{number:05d}"
        designator = ["98067A", "57001B", "", "24123ABC"][i % 4]
        out.append(random_tle(rng, satnum, designator))
    return out


@needs_tool
def test_random_tles_parse_and_propagate_like_the_reference(tmp_path):
    tles = random_tles(7, 60)
    path = tmp_path / "random.tle"
    path.write_text("".join(f"{a}\n{b}\n" for a, b in tles))
    parsed = tool("tle", path)["records"]
    assert len(parsed) == len(tles)
    times = [-1440.0, -3.5, 0.0, 17.25, 720.0, 4321.0]
    for (l1, l2), rec in zip(tles, parsed):
        ref = Satrec.twoline2rv(l1, l2, WGS72)
        for name in ("bstar", "ndot", "nddot", "ecco", "argpo", "inclo", "mo", "no_kozai", "nodeo"):
            assert rec["inputs"][name] == getattr(ref, name), (l1, name)
        assert (rec["jdsatepoch"], rec["jdsatepochF"]) == (ref.jdsatepoch, ref.jdsatepochF)
        assert (rec["epochyr"], rec["epochdays"], rec["satnum"]) == (ref.epochyr, ref.epochdays,
                                                                     ref.satnum)
        designator = l1[9:17].strip()
        if designator:
            year = int(designator[:2])
            expected = f"{year + (2000 if year < 57 else 1900):04d}-{designator[2:5]}{designator[5:]}"
            assert rec["cospar"] == expected
        else:
            assert rec["cospar"] is None
        ours = tool("sgp4-tle", l1, l2, *map(repr, times))
        for t, row in zip(times, ours["rows"]):
            code, r, v = ref.sgp4_tsince(t)
            assert row[0] == code
            if code == 0:
                assert max(abs(a - b) for a, b in zip(row[1:4], r)) <= 1e-9
                assert max(abs(a - b) for a, b in zip(row[4:7], v)) <= 1e-12


@needs_tool
def test_the_tool_prints_a_name_that_is_not_utf8(tmp_path):
    path = tmp_path / "bad.tle"
    path.write_bytes(b"ISS \xff (ZARYA)\n" + "\n".join(ISS[1:]).encode() + b"\n")
    record, = tool("tle", path)["records"]
    assert record["raw_name"] == record["name"] == "ISS \ufffd (ZARYA)"


@needs_tool
def test_omm_records_against_the_reference(tmp_path):
    from sgp4 import omm
    rng = np.random.default_rng(3)
    records = []
    for i in range(12):
        epoch = dt.datetime(2024, 3, 1, tzinfo=dt.timezone.utc) + dt.timedelta(
            seconds=float(rng.uniform(0, 86400 * 30)))
        records.append({
            "OBJECT_NAME": f"SAT {i}", "OBJECT_ID": "2020-001A", "NORAD_CAT_ID": str(40000 + i),
            "EPOCH": epoch.strftime("%Y-%m-%dT%H:%M:%S.%f"),
            "MEAN_MOTION": f"{rng.uniform(1.0, 16.0):.8f}",
            "ECCENTRICITY": f"{rng.uniform(0, 0.6):.7f}",
            "INCLINATION": f"{rng.uniform(0, 120):.4f}", "RA_OF_ASC_NODE": f"{rng.uniform(0, 360):.4f}",
            "ARG_OF_PERICENTER": f"{rng.uniform(0, 360):.4f}", "MEAN_ANOMALY": f"{rng.uniform(0, 360):.4f}",
            "BSTAR": f"{rng.uniform(-1e-4, 1e-3):.8f}", "MEAN_MOTION_DOT": f"{rng.uniform(0, 1e-4):.8f}",
            "MEAN_MOTION_DDOT": "0", "EPHEMERIS_TYPE": "0", "CLASSIFICATION_TYPE": "U",
            "ELEMENT_SET_NO": "999", "REV_AT_EPOCH": "1",
        })
    path = tmp_path / "omm.json"
    path.write_text(json.dumps(records))
    times = [0.0, 10.0, 1440.0, -200.0]
    ours = tool("sgp4-omm", path, *times)
    for fields, got in zip(records, ours):
        sat = Satrec()
        omm.initialize(sat, fields)
        for t, row in zip(times, got["rows"]):
            code, r, v = sat.sgp4_tsince(t)
            assert row[0] == code
            if code == 0:
                assert max(abs(a - b) for a, b in zip(row[1:4], r)) <= 1e-9


# --- Frames, Sun, topocentric ------------------------------------------------------------------

@needs_tool
def test_gmst_and_geodetic_against_erfa():
    mjds = [41684.3, 51544.5, 55000.0000001, 60000.123456789, 61000.9]
    for mjd, g in zip(mjds, tool("gmst", *map(repr, mjds))):
        assert abs(g - erfa.gmst82(2400000.5, mjd)) <= 1e-12
    for lat, lon, h in [(35.5, 139.25, 120.0), (-89.9, -179.5, 4000.0), (0.0, 0.0, -50.0)]:
        xyz = tool("geodetic", lat, lon, h)
        ref = erfa.gd2gc(1, math.radians(lon), math.radians(lat), h)
        assert max(abs(a - b) for a, b in zip(xyz, ref)) <= 1e-6
        phi, lam = tool("bowring", *ref)
        elong, ref_phi, _ = erfa.gc2gd(1, ref)
        assert abs(phi - ref_phi) <= 1e-11 and abs(lam - elong) <= 1e-12


@needs_tool
def test_teme_to_itrf_against_astropy():
    from astropy import units as u
    from astropy.coordinates import ITRS, TEME, CartesianRepresentation
    from astropy.time import Time
    from astropy.utils import iers
    with iers.conf.set_temp("auto_download", False):
        for unix in (1.1e9, 1.7e9, 1.72e9 + 0.5):
            teme = [6.7e6, 1.2e6, 3.1e5]
            got = tool("teme-itrf", unix, *teme)
            t = Time(unix, format="unix")
            dut1, xp, yp = tool("eop", got["utc_mjd"])[0]
            t.delta_ut1_utc = dut1
            itrs = TEME(CartesianRepresentation(teme * u.m), obstime=t).transform_to(ITRS(obstime=t))
            assert np.abs(np.array(got["itrf"]) - itrs.cartesian.xyz.to_value(u.m)).max() <= 0.01
            ax, ay = iers.earth_orientation_table.get().pm_xy(t)
            assert abs(ax.to_value(u.arcsec) - xp) < 1e-3 and abs(ay.to_value(u.arcsec) - yp) < 1e-3


def angle_between(a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    return math.degrees(math.atan2(np.linalg.norm(np.cross(a, b)), np.dot(a, b)))


@needs_tool
def test_sun_against_erfa_and_astropy():
    from astropy import units as u
    from astropy.coordinates import get_sun
    from astropy.time import Time
    for unix in (0.0, 1.2e9, 1.7e9):
        sun = tool("sun", unix)
        tt_mjd = tool("teme-itrf", unix, 1, 0, 0)["tt_mjd"]
        pvh, _ = erfa.epv00(2400000.5, tt_mjd)
        assert angle_between(sun, -pvh[0]) * 60 < 1.0
        ref = get_sun(Time(unix, format="unix")).cartesian.xyz.to_value(u.m)
        assert angle_between(sun, ref) * 60 < 1.0


@needs_tool
def test_topocentric_against_skyfield():
    name, l1, l2 = ISS
    sat = EarthSatellite(l1, l2, ts=TS)
    for lat, lon, h in [(35.0, 139.0, 50.0), (-33.9, 18.4, 1200.0)]:
        site = tool("geodetic", lat, lon, h)
        epoch = sat.epoch.utc_datetime().timestamp()
        times = [epoch + k * 37.0 for k in range(300)]
        ours = tool("project", l1, l2, *site, *times)
        t = TS.from_datetimes([dt.datetime.fromtimestamp(x, dt.timezone.utc) for x in times])
        diff = (sat - wgs84.latlon(lat, lon, h)).at(t)
        ra, dec, dist = diff.radec()
        alt, _, _ = diff.altaz()
        for k, s in enumerate(ours):
            sep = angle_between(
                [math.cos(math.radians(s["dec_deg"])) * math.cos(math.radians(s["ra_deg"])),
                 math.cos(math.radians(s["dec_deg"])) * math.sin(math.radians(s["ra_deg"])),
                 math.sin(math.radians(s["dec_deg"]))],
                [math.cos(dec.radians[k]) * math.cos(ra.radians[k]),
                 math.cos(dec.radians[k]) * math.sin(ra.radians[k]), math.sin(dec.radians[k])])
            assert sep * 3600 < 3.0
            assert abs(s["elevation_deg"] - alt.degrees[k]) < 0.01
            assert abs(s["range_km"] - dist.km[k]) * 1000 < 10.0
            assert 0.0 <= s["ra_deg"] < 360.0


@needs_tool
def test_sunlit_fraction_edges_and_an_iss_penumbra():
    r = 6378137.0 + 400e3
    sun = [1.495978707e11, 0.0, 0.0]
    assert tool("sunlit", *sun, -r, 0, 0, r, 0, 0) == [0.0, 1.0]
    # Far enough behind the Earth that its disk lies inside the Sun's, the lit fraction is the
    # annulus the Earth leaves of the solar disk: the nominal solar radius (IAU 2015 B3) decides.
    from astropy.constants import R_sun
    far = 2e9
    a_sun = math.asin(R_sun.to_value("m") / (sun[0] + far))
    a_earth = math.asin(6378137.0 / far)
    assert tool("sunlit", *sun, -far, 0, 0) == [pytest.approx(1 - (a_earth / a_sun) ** 2,
                                                               rel=1e-12)]
    # A circular 400 km orbit through the Sun's direction (the shadow crossed head-on): the
    # penumbra lasts 8 to 12 s and the fraction falls monotonically.
    mu = 3.986004418e14
    omega = math.sqrt(mu / r ** 3)
    angles = [math.pi / 2 + 0.2 + omega * 0.05 * k for k in range(4000)]
    points = [v for a in angles for v in (r * math.cos(a), r * math.sin(a), 0.0)]
    fractions = tool("sunlit", *sun, *points)
    partial = [k for k, f in enumerate(fractions) if 0.0 < f < 1.0]
    assert 8.0 <= (partial[-1] - partial[0] + 2) * 0.05 <= 12.0
    assert (np.diff(fractions) <= 0).all() and fractions[-1] == 0.0
    # The real ISS orbit of these elements: one entry and one exit, each monotonic.
    name, l1, l2 = ISS
    epoch = EarthSatellite(l1, l2, ts=TS).epoch.utc_datetime().timestamp()
    times = [epoch + k * 0.25 for k in range(0, 4 * 5600)]
    site = tool("geodetic", 0.0, 0.0, 0.0)
    fractions = [s["sunlight_fraction"] for s in tool("project", l1, l2, *site, *times)]
    partial = [i for i, f in enumerate(fractions) if 0.0 < f < 1.0]
    runs, start = [], partial[0]
    for a, b in zip(partial, partial[1:] + [None]):
        if b != a + 1:
            runs.append((start, a))
            start = b
    assert len(runs) == 2
    for first, last in runs:
        piece = fractions[first - 1:last + 2]
        steps = np.diff(piece)
        assert (steps <= 0).all() or (steps >= 0).all()


@needs_tool
def test_clipping_against_shapely():
    rng = np.random.default_rng(11)
    for _ in range(300):
        w, h = int(rng.integers(1, 60)), int(rng.integers(1, 60))
        pts = rng.uniform(-30, 90, (2, 2))
        if rng.random() < 0.2:  # axis-parallel and corner-touching cases
            pts[1, int(rng.integers(0, 2))] = pts[0, int(rng.integers(0, 2))]
        ours = tool("clip", w, h, *pts.ravel())
        inter = shapely.LineString(pts).intersection(shapely.box(0, 0, w - 1, h - 1))
        if inter.is_empty or inter.length <= 1e-9:
            # A touch in one point: kept as a degenerate segment unless rounding puts it outside.
            assert len(ours) <= 1
            for seg in ours:
                x0, y0, x1, y1 = seg
                assert math.hypot(x1 - x0, y1 - y0) <= 1e-9
                assert -1e-9 <= x0 <= w - 1 + 1e-9 and -1e-9 <= y0 <= h - 1 + 1e-9
            continue
        coords = np.array(inter.coords if inter.geom_type != "Point" else [inter.coords[0]] * 2)
        assert len(ours) == 1
        got = np.array(ours[0]).reshape(2, 2)
        assert np.abs(got - coords[[0, -1]]).max() <= 1e-9 or np.abs(got - coords[[-1, 0]]).max() <= 1e-9
    # A segment touching the corner in one point.
    assert tool("clip", 5, 5, -1, 1, 1, -1) == [[0.0, 0.0, 0.0, 0.0]]


# --- Python track search -------------------------------------------------------------------

def field(center, size=2000, scale=3.6):
    """A solved 2-degree field about `center` (ra, dec degrees)."""
    return quorb.Wcs.from_center_scale_rotation(center, (size / 2, size / 2), scale, 0.0, False)


def culmination(lat, lon):
    name, l1, l2 = ISS
    sat = EarthSatellite(l1, l2, ts=TS)
    site = wgs84.latlon(lat, lon)
    times, events = sat.find_events(site, sat.epoch, sat.epoch + 1, altitude_degrees=30)
    t = times[list(events).index(1)]
    ra, dec, _ = (sat - site).at(t).radec()
    return t.utc_datetime(), (ra._degrees, dec.degrees)


def skyfield_crossers(text, wcs, size, start, duration, lat, lon):
    """NORAD numbers whose skyfield positions, at 0.5 s steps, enter the image above 0 deg."""
    lines = [l for l in text.splitlines() if l.strip()]
    site = wgs84.latlon(lat, lon)
    times = TS.from_datetimes([start + dt.timedelta(seconds=0.5 * k)
                               for k in range(int(duration * 2) + 1)])
    found = set()
    for i, l in enumerate(lines):
        if not l.startswith("1 "):
            continue
        sat = EarthSatellite(l[:69], lines[i + 1][:69], ts=TS)
        ra, dec, _ = (sat - site).at(times).radec()
        alt, _, _ = (sat - site).at(times).altaz()
        for r, d, a in zip(ra._degrees, dec.degrees, alt.degrees):
            p = wcs.world_to_pixel(r, d)
            if a >= 0 and p is not None and 0 <= p[0] <= size - 1 and 0 <= p[1] <= size - 1:
                found.add(sat.model.satnum)
                break
    return found


def test_tracks_in_footprint_end_to_end():
    lat, lon = 35.0, 139.0
    when, center = culmination(lat, lon)
    wcs = field(center)
    text = "\n".join(ISS) + "\n" + VERIFICATION_TLE.read_text()
    catalog = quorb.SatelliteCatalog.from_tle_text(text, "sample")
    start = when - dt.timedelta(seconds=15)
    result = catalog.tracks_in_footprint(wcs, 2000, 2000, start=start, duration_s=30.0,
                                         latitude=lat, longitude=lon, max_element_age_s=None)
    assert {t.norad_id for t in result.tracks} == skyfield_crossers(text, wcs, 2000, start, 30.0,
                                                                    lat, lon) == {25544}
    assert result.elements_considered == len(catalog) == 34
    assert result.stale_elements == 0
    track = result.tracks[0]
    assert track.label == "ISS (ZARYA) [25544]" and track.cospar_id == "1998-067A"
    assert len(track.samples) == 31 and track.sample_interval_s == 1.0
    assert track.clipped_length_px > 1000 and track.max_elevation_deg > 80
    assert all(-1e-9 <= x <= 1999 + 1e-9 and -1e-9 <= y <= 1999 + 1e-9
               for seg in track.clipped_segments for x, y in seg)


def test_a_geostationary_satellite_stays_in_its_field():
    # 33335 of the verification set sits near the geostationary belt in mid-2006.
    lines = VERIFICATION_TLE.read_text().splitlines()
    i = next(k for k, l in enumerate(lines) if l.startswith("1 33335"))
    l1, l2 = lines[i][:69], lines[i + 1][:69]
    sat = EarthSatellite(l1, l2, ts=TS)
    lat, lon = 0.0, -70.0
    start = sat.epoch.utc_datetime() + dt.timedelta(hours=3)
    ra, dec, _ = (sat - wgs84.latlon(lat, lon)).at(TS.from_datetime(start)).radec()
    wcs = field((ra._degrees, dec.degrees))
    text = VERIFICATION_TLE.read_text()
    catalog = quorb.SatelliteCatalog.from_tle_text(text, "sample")
    result = catalog.tracks_in_footprint(wcs, 2000, 2000, start=start.timestamp(), duration_s=60,
                                         latitude=lat, longitude=lon, max_element_age_s=None,
                                         sample_interval_s=5.0, coarse_interval_s=30.0)
    assert {t.norad_id for t in result.tracks} == skyfield_crossers(text, wcs, 2000, start, 60, lat,
                                                                    lon)
    assert 33335 in {t.norad_id for t in result.tracks}


def omm_text(**identity):
    record = {"EPOCH": "2024-03-01T12:00:00", "MEAN_MOTION": 15.49815308,
              "ECCENTRICITY": 0.0006703, "INCLINATION": 51.6416, "RA_OF_ASC_NODE": 247.4627,
              "ARG_OF_PERICENTER": 130.536, "MEAN_ANOMALY": 325.0288, "BSTAR": 0.00030571,
              "MEAN_MOTION_DOT": 0.00016717}
    record.update(identity)
    return json.dumps(record)


def iss_search(catalog, **kwargs):
    when, center = culmination(35.0, 139.0)
    args = dict(start=when - dt.timedelta(seconds=15), duration_s=30.0, latitude=35.0,
                longitude=139.0, max_element_age_s=None)
    args.update(kwargs)
    return catalog.tracks_in_footprint(field(center), 2000, 2000, **args)


@pytest.mark.parametrize("identity, label", [
    ({"NORAD_CAT_ID": 25544, "OBJECT_NAME": "ISS (ZARYA)"}, "ISS (ZARYA) [25544]"),
    ({"NORAD_CAT_ID": 25544}, "NORAD 25544"),
    ({"OBJECT_NAME": " ISS "}, "ISS"),
    ({"OBJECT_ID": "1998-067A"}, "1998-067A"),
    ({}, "unidentified satellite"),
])
def test_track_labels(identity, label):
    result = iss_search(quorb.SatelliteCatalog.from_omm_json(omm_text(**identity)))
    assert [t.label for t in result.tracks] == [label]


def test_track_classes_derived_figures_and_reprs():
    result = iss_search(quorb.SatelliteCatalog.from_tle_text("\n".join(ISS)))
    track = result.tracks[0]
    samples = track.samples
    assert track.max_elevation_deg == max(s.elevation_deg for s in samples)
    assert track.max_sunlight_fraction == max(s.sunlight_fraction for s in samples)
    rates = []
    for a, b in zip(samples, samples[1:]):
        d1, d2 = math.radians(a.dec_deg), math.radians(b.dec_deg)
        da = math.radians(b.ra_deg - a.ra_deg)
        hav = math.sin((d2 - d1) / 2) ** 2 + math.cos(d1) * math.cos(d2) * math.sin(da / 2) ** 2
        rates.append(math.degrees(2 * math.asin(min(1, math.sqrt(hav)))) * 3600 / (b.time_unix - a.time_unix))
    assert track.max_apparent_rate_arcsec_per_s == pytest.approx(max(rates), rel=1e-12)
    assert track.clipped_length_px == pytest.approx(
        sum(math.hypot(x1 - x0, y1 - y0) for (x0, y0), (x1, y1) in track.clipped_segments))
    pixel_rates = [math.hypot(b.pixel[0] - a.pixel[0], b.pixel[1] - a.pixel[1]) / (b.time_unix - a.time_unix)
                   for a, b in zip(samples, samples[1:]) if a.pixel and b.pixel]
    assert track.max_pixel_rate_px_per_s == pytest.approx(max(pixel_rates), rel=1e-12)
    assert repr(result) == "TrackSearchResult(1 tracks, 1 considered, 0 stale)"
    assert repr(track) == (f"SatelliteTrack(ISS (ZARYA) [25544], max_el={track.max_elevation_deg:.1f}°, "
                           f"31 samples, {track.clipped_length_px:.0f}px in image)")
    s = samples[0]
    assert repr(s) == (f"TrackSample(t={s.time_unix:.3f}, ra={s.ra_deg:.5f}, dec={s.dec_deg:+.5f}, "
                       f"el={s.elevation_deg:.1f}°)")
    # Lists are new every time; the classes cannot be built from Python.
    assert result.tracks is not result.tracks and result.tracks[0] is not result.tracks[0]
    assert result.tracks[0].label == result.tracks[0].label
    track.samples.clear()
    assert len(track.samples) == 31
    for cls in (quorb.SatelliteTrack, quorb.TrackSample, quorb.TrackSearchResult,
                quorb.SatelliteCatalog):
        with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
            cls()
    assert quorb.TrackSample.__doc__ == "One time-tagged topocentric prediction sample."
    assert quorb.TrackSearchResult.stale_elements.__doc__.startswith("Records outside")


EOP_DATA = Path(__file__).resolve().parent.parent / "src" / "quorb_satellites" / "data" / "earth_orientation.bin"


def test_an_earth_orientation_file_replaces_the_compiled_in_table(tmp_path, monkeypatch):
    catalog = quorb.SatelliteCatalog.from_tle_text("\n".join(ISS))
    positions = lambda result: [(s.ra_deg, s.dec_deg) for s in result.tracks[0].samples]
    compiled_in = positions(iss_search(catalog))
    data = EOP_DATA.read_bytes()
    magic, version, first, days = struct.unpack_from("<8sIiI", data)
    assert (magic, version, first, days) == (b"quorbEOP", 1, 41684, 20059)
    # The same table from a file gives the same bits; UT1 - UTC half a second later moves the track.
    same = tmp_path / "same.bin"
    same.write_bytes(data)
    monkeypatch.setenv("QUORB_EOP_FILE", str(same))
    assert positions(iss_search(catalog)) == compiled_in
    rows = [list(struct.unpack_from("<iii", data, 20 + 12 * i)) for i in range(days)]
    later = tmp_path / "later.bin"
    later.write_bytes(data[:20] + b"".join(struct.pack("<iii", d + 5_000_000, x, y) for d, x, y in rows))
    monkeypatch.setenv("QUORB_EOP_FILE", str(later))
    shifted = positions(iss_search(catalog))
    assert len(shifted) == len(compiled_in) and shifted != compiled_in
    # A file that is not a table is an error naming it, not a silent fallback.
    broken = tmp_path / "broken.bin"
    broken.write_bytes(b"quorbEOX" + data[8:])
    monkeypatch.setenv("QUORB_EOP_FILE", str(broken))
    with pytest.raises(OSError) as raised:
        iss_search(catalog)
    assert str(raised.value) == (f"failed to read {broken}: not an Earth-orientation table: the file "
                                 'does not begin with "quorbEOP"')
    monkeypatch.setenv("QUORB_EOP_FILE", "")
    assert positions(iss_search(catalog)) == compiled_in


def test_the_cutoff_and_the_age_limit_in_python():
    catalog = quorb.SatelliteCatalog.from_tle_text("\n".join(ISS))
    assert iss_search(catalog, min_elevation_deg=89.9).tracks == []
    aged = iss_search(catalog, max_element_age_s=3600.0)
    assert aged.tracks == [] and aged.stale_elements == aged.elements_considered == 1
    # Omitting max_element_age_s applies seven days, to elements older or newer than the exposure.
    when, center = culmination(35.0, 139.0)
    for days, stale in [(6.5, 0), (7.5, 1), (-7.5, 1)]:
        later = when + dt.timedelta(days=days)
        default = catalog.tracks_in_footprint(field(center), 2000, 2000, start=later,
                                              duration_s=10, latitude=35.0, longitude=139.0)
        assert default.stale_elements == stale


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(latitude=35.0), ValueError,
     "pass either latitude and longitude together, or observer_itrf, not a mixture"),
    (dict(longitude=139.0, observer_itrf=(1.0, 2.0, 3.0)), ValueError,
     "pass either latitude and longitude together, or observer_itrf, not a mixture"),
    (dict(latitude=None, longitude=None), ValueError, "an observer location is required: pass"),
    (dict(latitude=95.0, longitude=0.0, duration_s=0.0), ValueError,
     "invalid observer location: latitude must be finite and between -90 and 90 degrees"),
    (dict(observer_itrf=(0.0, 0.0, 0.0)), ValueError,
     "invalid observer location: ITRF coordinates cannot be the center of Earth"),
    (dict(latitude=35.0, longitude=139.0, duration_s=0.0), ValueError,
     "invalid single exposure: duration must be a positive finite number of seconds"),
    (dict(latitude=35.0, longitude=139.0, start=float("nan")), ValueError,
     'invalid UTC timestamp "NaN": Unix seconds must be finite'),
    (dict(latitude=35.0, longitude=139.0, start="1700000000"), ValueError,
     'invalid UTC timestamp "1700000000": '),
    (dict(latitude=35.0, longitude=139.0, start=dt.datetime(2024, 3, 1)), ValueError,
     "naive datetime is ambiguous; pass a timezone-aware datetime, an RFC 3339 string, or Unix seconds"),
    (dict(latitude=35.0, longitude=139.0, start=[1]), ValueError,
     "expected Unix seconds, an RFC 3339 string, or a timezone-aware datetime"),
    (dict(latitude=35.0, longitude=139.0, width=0), ValueError,
     "invalid track options: image dimensions must be non-zero"),
    (dict(latitude=35.0, longitude=139.0, sample_interval_s=-1.0), ValueError,
     "invalid track options: sample interval must be a positive finite number of seconds"),
    (dict(latitude=35.0, longitude=139.0, altitude_m=None), TypeError, "argument 'altitude_m'"),
    (dict(observer_itrf=[1.0, 2.0, 3.0]), TypeError, "argument 'observer_itrf'"),
    (dict(observer_itrf=(1.0, 2.0)), ValueError,
     "argument 'observer_itrf': expected tuple of length 3, but got tuple of length 2"),
    (dict(latitude=35.0, longitude=139.0, duration_s="3"), TypeError, "argument 'duration_s'"),
    (dict(latitude=35.0, longitude=139.0, width=-1), OverflowError, ""),
])
def test_argument_errors_in_order(kwargs, exc, message):
    catalog = quorb.SatelliteCatalog.from_tle_text("\n".join(ISS))
    args = dict(start=1709332644.0, duration_s=30.0)
    args.update(kwargs)
    width = args.pop("width", 100)
    with pytest.raises(exc) as info:
        catalog.tracks_in_footprint(field((0.0, 0.0)), width, 100, **args)
    assert str(info.value).startswith(message)


def test_start_forms_agree():
    catalog = quorb.SatelliteCatalog.from_tle_text("\n".join(ISS))
    when, _ = culmination(35.0, 139.0)
    forms = [when.timestamp(), when.strftime("%Y-%m-%dT%H:%M:%S.%fZ"), when,
             when.astimezone(dt.timezone(dt.timedelta(hours=9)))]
    times = []
    for start in forms:
        result = iss_search(catalog, start=start, min_elevation_deg=-90.0)
        times.append(result.tracks[0].samples[0].time_unix if result.tracks else None)
    assert len(set(times)) == 1 and times[0] is not None
    itrf = tuple(float(v) for v in tool("geodetic", 35.0, 139.0, 0.0)) if TOOL.exists() else None
    if itrf:
        by_itrf = iss_search(catalog, latitude=None, longitude=None, observer_itrf=itrf,
                             altitude_m=100.0)
        # The ITRF form ignores altitude_m; the geodetic form defaults to 0 m.
        assert [(s.time_unix, s.ra_deg, s.dec_deg) for s in by_itrf.tracks[0].samples] == [
            (s.time_unix, s.ra_deg, s.dec_deg) for s in iss_search(catalog).tracks[0].samples]


def test_catalog_readers_raise_value_errors(capfd):
    with pytest.raises(ValueError, match="^satellite element source contains no records: inline$"):
        quorb.SatelliteCatalog.from_tle_text("")
    with pytest.raises(ValueError, match="^failed to parse satellite elements from x: missing field `EPOCH`$"):
        quorb.SatelliteCatalog.from_omm_json("[{}]", "x")
    catalog = quorb.SatelliteCatalog.from_tle_text(ISS[2] + "\n" + "\n".join(ISS), "mine")
    assert len(catalog) == 1 and catalog.source == "mine"
    assert capfd.readouterr().err.endswith("skipped 1 malformed TLE record(s) from mine\n")


def test_searches_run_in_parallel_threads():
    import threading
    catalog = quorb.SatelliteCatalog.from_tle_text("\n".join(ISS) + "\n" + VERIFICATION_TLE.read_text())
    expected = [s.ra_deg for s in iss_search(catalog).tracks[0].samples]
    results = []

    def work():
        results.append([s.ra_deg for s in iss_search(catalog).tracks[0].samples])

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        join(t)
    assert results == [expected] * 6
