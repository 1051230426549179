"""Merging overlapping Gaia answers: merge_csv of 4 x 200000 rows (a quarter of the stars in two
pieces) against astropy's search_around_sky matching the same rows within 1e-5 degree.

    python3 bench/sources_merge.py [--rows 200000] [--runs 3]

Ours times the merge inside the tool (reading and writing the files excluded); the peer times
only the pair search, not the choice of the rows to keep."""
import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import _common  # noqa: E402

TOOL = _common.tool_path("quorb_sources")
HEADER = ("ra,dec,pmra,pmdec,phot_g_mean_mag,phot_bp_mean_mag,phot_rp_mean_mag,parallax,"
          "parallax_error,r_med_geo,r_lo_geo,r_hi_geo")


def pieces(rows, count=4, seed=3):
    """`count` CSV texts of `rows` rows each over a 2 x 2 degree field, and all their positions."""
    rng = np.random.default_rng(seed)
    stars = int(rows * count / 1.25)
    ra = 150.0 + rng.uniform(-1, 1, stars)
    dec = 30.0 + rng.uniform(-1, 1, stars)
    owner = rng.integers(0, count, stars)
    extra = rng.choice(stars, rows * count - stars, replace=False)
    second = (owner[extra] + 1 + rng.integers(0, count - 1, len(extra))) % count
    index = np.concatenate([np.arange(stars), extra])
    piece = np.concatenate([owner, second])
    jitter = rng.uniform(-2e-6, 2e-6, (len(index), 2))
    all_ra, all_dec = ra[index] + jitter[:, 0], dec[index] + jitter[:, 1]
    texts = []
    for p in range(count):
        sel = np.flatnonzero(piece == p)
        body = "\n".join(f"{float(all_ra[k])!r},{float(all_dec[k])!r},1.5,-2.2,15.1,15.6,14.4,2.1,0.05,476.2,"
                         "460.1,492.7" for k in sel)
        texts.append(HEADER + "\n" + body + "\n")
    return texts, all_ra, all_dec


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if not TOOL.exists():
        print(f"skipped: {TOOL} is not built")
        return
    texts, ra, dec = pieces(args.rows)
    with tempfile.TemporaryDirectory() as tmp:
        files = []
        for k, text in enumerate(texts):
            files.append(Path(tmp) / f"p{k}.csv")
            files[-1].write_text(text)
        ours = float("inf")
        for _ in range(args.runs):
            out = subprocess.run([str(TOOL), "merge", str(Path(tmp) / "out.csv"), *map(str, files)],
                                 check=True, capture_output=True, text=True)
            ours = min(ours, json.loads(out.stdout)["seconds"])
        kept = (Path(tmp) / "out.csv").read_text().count("\n") - 1
    print(f"merge_csv {len(texts)} x {args.rows} rows: {ours * 1e3:.1f} ms, {kept} rows kept")
    coords = _common.optional_import("astropy.coordinates")
    if coords is None:
        print("skipped peer: astropy is not installed")
        return
    from astropy import units as u
    sky = coords.SkyCoord(ra * u.deg, dec * u.deg)
    peer, _ = _common.best_of(lambda: coords.search_around_sky(sky, sky, 1e-5 * u.deg), args.runs)
    print(f"astropy search_around_sky: {peer * 1e3:.1f} ms")
    print(_common.ratio_line(ours, peer, "merge_csv / search_around_sky", target=0.1))


if __name__ == "__main__":
    main()
