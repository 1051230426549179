#!/usr/bin/env python3
"""Builds a blind pattern index file ("QUORBBI1") from a star catalog.

Independent writer for tests and benchmarks; it follows the blind search's conventions for
quads and keys but shares no code with quorb.

Choices of this builder:

- Quads. Stars are taken brightest first. For every star c and every neighbourhood radius r of
  a geometric ladder (`min_radius_deg` growing by `growth` up to `max_radius_deg`), the
  neighbourhood is the first five stars in brightness order (c itself included) whose angular
  distance from c is at most r. A neighbourhood of four or five stars gives every 4-subset as a
  quad (one or five). This mirrors how the search forms its local image quads (the first five
  detections within R/d of a detection), so an image quad meets the catalogued quad of the same
  stars at a nearby radius. Every set of four stars is stored once.
- Tangent point. The normalised mean of the four stars' unit vectors. The four stars are
  projected gnomonically onto the plane there; (xi, eta) are standard coordinates in degrees
  (xi towards east, eta towards north), the same intermediate coordinates a TAN WCS gives.
- Canonical order. The four points are ordered by the sum of their distances to the other
  three (ascending, stable); the pattern's size is the largest pair distance, in degrees.
- Keys. Each pattern is stored under its primary key only: the five smaller pair distances over
  the largest, each times 128 and truncated (clamped to 0..255), packed c0 * 2^32 + ... + c4.
  The search probes the neighbouring bins itself.
- Header. `build_param_a` holds `min_radius_deg`, `build_param_b` holds `growth`, `build_info`
  the number of catalog stars used; descriptor schema 128 and tier 1; reserved bytes zero.

Command line: build_blind_index.py STARS OUT, where STARS is a text file of "ra dec mag" lines.
"""
import argparse
import struct
from itertools import combinations

import numpy as np
from scipy.spatial import cKDTree

PAIRS = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
NEIGHBOURS = 5
BINS = 128


def unit_vectors(ra, dec):
    r, d = np.radians(ra), np.radians(dec)
    return np.stack([np.cos(d) * np.cos(r), np.cos(d) * np.sin(r), np.sin(d)], axis=-1)


def radius_ladder(min_radius_deg, max_radius_deg, growth):
    radii = [min_radius_deg]
    while radii[-1] * growth <= max_radius_deg:
        radii.append(radii[-1] * growth)
    return radii


def neighbourhood_quads(vectors, radii):
    """Sets of four star indices (ascending) from the brightness-ordered neighbourhoods."""
    tree = cKDTree(vectors)
    widest = 2.0 * np.sin(np.radians(max(radii)) / 2.0)
    radii = np.asarray(radii)
    quads = set()
    for c, near in enumerate(tree.query_ball_point(vectors, widest)):
        if len(near) < 4:
            continue
        near = np.sort(np.asarray(near, dtype=np.int64))
        dist = np.degrees(np.arccos(np.clip(vectors[near] @ vectors[c], -1.0, 1.0)))
        # Row per radius: the first five stars (in brightness order) within it.
        inside = dist[None, :] <= radii[:, None]
        first = inside & (np.cumsum(inside, axis=1) <= NEIGHBOURS)
        used = first.any(axis=0)
        near, first = near[used], first[:, used]
        hoods = {tuple(near[row].tolist()) for row in first[first.sum(axis=1) >= 4]}
        for hood in hoods:
            quads.update(combinations(hood, 4))
    return sorted(quads)


def project(vectors, centre):
    """Gnomonic standard coordinates (degrees) of `vectors` (..., 3) about unit `centre` (..., 3)."""
    ra0 = np.arctan2(centre[..., 1], centre[..., 0])
    dec0 = np.arcsin(np.clip(centre[..., 2], -1.0, 1.0))
    east = np.stack([-np.sin(ra0), np.cos(ra0), np.zeros_like(ra0)], axis=-1)
    north = np.stack([-np.sin(dec0) * np.cos(ra0), -np.sin(dec0) * np.sin(ra0), np.cos(dec0)],
                     axis=-1)
    cos_c = np.sum(vectors * centre[..., None, :], axis=-1)
    xi = np.sum(vectors * east[..., None, :], axis=-1) / cos_c
    eta = np.sum(vectors * north[..., None, :], axis=-1) / cos_c
    return np.degrees(xi), np.degrees(eta), np.degrees(ra0) % 360.0, np.degrees(dec0)


def canonical(xi, eta):
    """Canonical order, size and sorted pair distances of quads given as (n, 4) coordinates."""
    d = np.stack([np.hypot(xi[:, i] - xi[:, j], eta[:, i] - eta[:, j]) for i, j in PAIRS], axis=1)
    sums = np.zeros_like(xi)
    for k, (i, j) in enumerate(PAIRS):
        sums[:, i] += d[:, k]
        sums[:, j] += d[:, k]
    order = np.argsort(sums, axis=1, kind="stable")
    return order, d.max(axis=1), np.sort(d, axis=1)


def primary_keys(sorted_distances):
    m = np.maximum(sorted_distances[:, 5], 1e-12)
    bins = np.clip(np.trunc(sorted_distances[:, :5] / m[:, None] * BINS), 0, 255).astype(np.uint64)
    key = np.zeros(len(bins), dtype=np.uint64)
    for k in range(5):
        key = key * np.uint64(256) + bins[:, k]
    return key


def build_index(stars, min_radius_deg=0.01, max_radius_deg=3.0, growth=1.25):
    """Index bytes for `stars`, a sequence of (ra, dec, mag)."""
    stars = sorted(stars, key=lambda s: s[2])
    ra = np.array([s[0] for s in stars], dtype=np.float64)
    dec = np.array([s[1] for s in stars], dtype=np.float64)
    vectors = unit_vectors(ra, dec)
    quads = neighbourhood_quads(vectors, radius_ladder(min_radius_deg, max_radius_deg, growth))
    records = np.zeros((0, 11), dtype="<f4")
    keys = np.zeros(0, dtype=np.uint64)
    if quads:
        v = vectors[np.array(quads, dtype=np.int64)]
        centre = v.sum(axis=1)
        centre /= np.linalg.norm(centre, axis=1)[:, None]
        xi, eta, ra0, dec0 = project(v, centre)
        order, size, dists = canonical(xi, eta)
        good = size > 0.0
        rows = np.arange(len(xi))[:, None]
        records = np.concatenate(
            [np.stack([xi[rows, order], eta[rows, order]], axis=2).reshape(-1, 8),
             np.stack([ra0, dec0, size], axis=1)], axis=1)[good].astype("<f4")
        keys = primary_keys(dists)[good]
    by_key = np.argsort(keys, kind="stable")
    candidates = by_key.astype("<u4")
    unique, starts = np.unique(keys[by_key], return_index=True)
    offsets = np.append(starts, len(candidates)).astype("<u4")

    out = bytearray(b"QUORBBI1")
    out += struct.pack("<QQQffIIQ8x", len(unique), len(candidates), len(records),
                       min_radius_deg, growth, 128, 1, len(stars))
    out += unique.astype("<u8").tobytes()
    out += offsets.tobytes()
    out += candidates.tobytes()
    out += records.tobytes()
    return bytes(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("stars", help='text file of "ra dec mag" lines')
    parser.add_argument("out")
    parser.add_argument("--min-radius", type=float, default=0.01)
    parser.add_argument("--max-radius", type=float, default=3.0)
    parser.add_argument("--growth", type=float, default=1.25)
    args = parser.parse_args()
    stars = [tuple(float(v) for v in line.split()[:3]) for line in open(args.stars)
             if line.strip() and not line.startswith("#")]
    with open(args.out, "wb") as f:
        f.write(build_index(stars, args.min_radius, args.max_radius, args.growth))


if __name__ == "__main__":
    main()
