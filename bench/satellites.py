"""Track search over 10,000 element sets for one 30 s exposure, quorb against the same search
written with the sgp4 package's vectorised SatrecArray and NumPy (ERFA for the frame
rotations and the Sun, a gnomonic projection through the same plate solution).

Both run the coarse pass (10 s) over every set, test the candidates against the image grown by
a tenth of each coarse segment, and run the fine pass (1 s) with sunlit fractions for the
candidates only. Parsing the element text is outside the timing for both. Prints both times,
the ratio quorb / peer (lower is better) and the NORAD numbers each found.
"""
import math

import numpy as np
from _common import best_of, optional_import, ratio_line

import quorb

sgp4_api = optional_import("sgp4.api")
erfa = optional_import("erfa")

N_SETS, DURATION, LAT, LON = 10_000, 30.0, 35.0, 139.0
ISS = ("1 25544U 98067A   24061.50000000  .00016717  00000-0  30571-3 0  9993",
       "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.49815308441234")
START = 1709332629.0  # the ISS culminates over Tokyo 15 s later
CENTER = (279.41517202109605, 34.13060840070047)
SIZE, SCALE = 2000, 3.6


def checksum(line):
    return str(sum(int(c) if c.isdigit() else c == "-" for c in line[:68]) % 10)


def element_sets(seed=0):
    """The ISS and N_SETS - 1 random near-Earth and deep-space sets with epochs near START."""
    rng = np.random.default_rng(seed)
    out = [ISS]
    for i in range(1, N_SETS):
        day = 61.5 + rng.uniform(-3, 0.4)
        ecc = rng.uniform(0, 0.02) if rng.random() < 0.9 else rng.uniform(0.02, 0.7)
        mm = rng.uniform(13.5, 16.2) if rng.random() < 0.85 else rng.uniform(1.0, 6.0)
        bstar = rng.uniform(1e-5, 9e-4)
        e = math.floor(math.log10(bstar)) + 1
        l1 = (f"1 {60000 + i:05d}U 24001A   24{day:012.8f}  .00001000  00000-0 "
              f" {round(bstar / 10 ** e * 1e5):05d}{e:+d} 0  999")
        l2 = (f"2 {60000 + i:05d} {rng.uniform(0, 120):8.4f} {rng.uniform(0, 360):8.4f} "
              f"{round(ecc * 1e7):07d} {rng.uniform(0, 360):8.4f} {rng.uniform(0, 360):8.4f} "
              f"{mm:11.8f}12345")
        out.append((l1 + checksum(l1), l2 + checksum(l2)))
    return out


def wgs84_site(lat, lon, h=0.0):
    phi, lam = math.radians(lat), math.radians(lon)
    c = 1 / math.sqrt(math.cos(phi) ** 2 + 0.9933056200098587 * math.sin(phi) ** 2)
    a = 6378137.0
    return np.array([(a * c + h) * math.cos(phi) * math.cos(lam),
                     (a * c + h) * math.cos(phi) * math.sin(lam),
                     (a * 0.9933056200098587 * c + h) * math.sin(phi)])


class PeerSearch:
    """The search with SatrecArray, ERFA per instant and NumPy over all sets at once."""

    def __init__(self, sets):
        self.sats = [sgp4_api.Satrec.twoline2rv(a, b) for a, b in sets]
        self.array = sgp4_api.SatrecArray(self.sats)
        self.site = wgs84_site(LAT, LON)
        phi, lam = math.radians(LAT), math.radians(LON)
        self.up = np.array([math.cos(phi) * math.cos(lam), math.cos(phi) * math.sin(lam),
                            math.sin(phi)])
        cd = SCALE / 3600.0
        self.cd_inv = np.linalg.inv(np.array([[-cd, 0.0], [0.0, cd]]))

    def geometry(self, times):
        jd = np.full(len(times), 2440587.5)
        fr = np.array(times) / 86400.0
        rot, c2t, sun = [], [], []
        for t in times:
            utc = 40587.0 + t / 86400.0
            tai = utc + erfa.dat(*erfa.d2dtf("UTC", 0, 2400000.5, utc)[:3], 0.0) / 86400.0
            tt = tai + 32.184 / 86400.0
            g = erfa.gmst82(2400000.5, utc)
            r3 = np.array([[math.cos(g), math.sin(g), 0], [-math.sin(g), math.cos(g), 0], [0, 0, 1]])
            rot.append(r3)
            c2t.append(erfa.c2t00b(2400000.5, tt, 2400000.5, utc, 0.0, 0.0))
            pvh, _ = erfa.epv00(2400000.5, tt)
            sun.append(-pvh[0] * 1.495978707e11)
        return jd, fr, np.array(rot), np.array(c2t), np.array(sun)

    def project(self, array, times, with_sun):
        jd, fr, rot, c2t, sun = self.geometry(times)
        err, r, _ = array.sgp4(jd, fr)
        teme = r * 1000.0
        pef = np.einsum("tij,stj->sti", rot, teme)
        d = pef - self.site
        rho = np.linalg.norm(d, axis=2)
        el = np.degrees(np.arcsin(np.clip(d @ self.up / rho, -1, 1)))
        g = np.einsum("tji,stj->sti", c2t, d)
        ra = np.arctan2(g[..., 1], g[..., 0])
        dec = np.arcsin(np.clip(g[..., 2] / rho, -1, 1))
        ra0, dec0 = np.radians(CENTER[0]), np.radians(CENTER[1])
        cosc = np.sin(dec0) * np.sin(dec) + np.cos(dec0) * np.cos(dec) * np.cos(ra - ra0)
        xi = np.degrees(np.cos(dec) * np.sin(ra - ra0) / cosc)
        eta = np.degrees((np.cos(dec0) * np.sin(dec) - np.sin(dec0) * np.cos(dec) * np.cos(ra - ra0)) / cosc)
        px = self.cd_inv[0, 0] * xi + self.cd_inv[0, 1] * eta + SIZE / 2
        py = self.cd_inv[1, 0] * xi + self.cd_inv[1, 1] * eta + SIZE / 2
        ok = (err == 0) & (cosc > 1e-9)
        frac = None
        if with_sun:
            s = np.einsum("tji,stj->sti", c2t, pef)
            u = sun[None] - s
            ns, nu = np.linalg.norm(s, axis=2), np.linalg.norm(u, axis=2)
            a_s, a_e = np.arcsin(np.minimum(6.957e8 / nu, 1)), np.arcsin(np.minimum(6378137.0 / ns, 1))
            theta = np.arccos(np.clip(-(s * u).sum(axis=2) / (ns * nu), -1, 1))
            x = (theta ** 2 + a_s ** 2 - a_e ** 2) / (2 * theta)
            y = np.sqrt(np.maximum(a_s ** 2 - x ** 2, 0))
            area = (a_s ** 2 * np.arccos(np.clip(x / a_s, -1, 1))
                    + a_e ** 2 * np.arccos(np.clip((theta - x) / a_e, -1, 1)) - theta * y)
            frac = np.where(theta >= a_s + a_e, 1.0, np.where(a_e - a_s >= theta, 0.0,
                            np.clip(1 - area / (np.pi * a_s ** 2), 0, 1)))
        return ok, px, py, el, frac

    def run(self):
        edge = SIZE - 1.0
        coarse = list(np.linspace(START, START + DURATION, 4))
        ok, px, py, _, _ = self.project(self.array, coarse, False)
        inside = ok & (px >= 0) & (px <= edge) & (py >= 0) & (py <= edge)
        cand = inside.any(axis=1)
        x0, y0, x1, y1 = px[:, :-1], py[:, :-1], px[:, 1:], py[:, 1:]
        both = ok[:, :-1] & ok[:, 1:]
        dx, dy = x1 - x0, y1 - y0
        m = 0.1 * np.hypot(dx, dy)
        with np.errstate(divide="ignore", invalid="ignore"):
            t0, t1 = np.zeros_like(dx), np.ones_like(dx)
            hit = both.copy()
            for p, q in ((-dx, x0 + m), (dx, edge + m - x0), (-dy, y0 + m), (dy, edge + m - y0)):
                r = q / p
                hit &= ~((p == 0) & (q < 0))
                t0 = np.where(p < 0, np.maximum(t0, r), t0)
                t1 = np.where(p > 0, np.minimum(t1, r), t1)
            hit &= t0 <= t1
        cand |= hit.any(axis=1)
        idx = np.nonzero(cand)[0]
        if len(idx) == 0:
            return []
        fine = list(np.linspace(START, START + DURATION, 31))
        array = sgp4_api.SatrecArray([self.sats[i] for i in idx])
        ok, px, py, el, _ = self.project(array, fine, True)
        seen = ok & (el >= 0) & (px >= 0) & (px <= edge) & (py >= 0) & (py <= edge)
        return sorted(self.sats[i].satnum for i, s in zip(idx, seen.any(axis=1)) if s)


def main():
    sets = element_sets()
    text = "".join(f"{a}\n{b}\n" for a, b in sets)
    catalog = quorb.SatelliteCatalog.from_tle_text(text, "bench")
    wcs = quorb.Wcs.from_center_scale_rotation(CENTER, (SIZE / 2, SIZE / 2), SCALE, 0.0, False)

    def ours():
        return catalog.tracks_in_footprint(wcs, SIZE, SIZE, start=START, duration_s=DURATION,
                                           latitude=LAT, longitude=LON, max_element_age_s=None)

    t_ours, result = best_of(ours, runs=5)
    print(f"quorb: {t_ours * 1e3:.1f} ms for {result.elements_considered} element sets, "
          f"tracks {sorted(t.norad_id for t in result.tracks)}")
    if sgp4_api is None or erfa is None:
        print("sgp4 or pyerfa not installed: peer skipped")
        return
    peer = PeerSearch(sets)
    t_peer, found = best_of(peer.run, runs=5)
    print(f"sgp4 SatrecArray + NumPy: {t_peer * 1e3:.1f} ms, tracks {found}")
    print(ratio_line(t_ours, t_peer, "track search 10k sets / SatrecArray", target=0.2))


if __name__ == "__main__":
    main()
