"""StarCatalog: tile files written by tools/write_star_tiles.py, cone searches against a NumPy
brute force, the in-memory form and the data-file location rules."""
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import quorb

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
from write_star_tiles import decode, encode, write_star_tiles  # noqa: E402


def random_sky(n, seed):
    rng = np.random.default_rng(seed)
    ra = rng.uniform(0, 360, n)
    dec = np.degrees(np.arcsin(rng.uniform(-1, 1, n)))
    # Coarse magnitudes so that many stars tie at the cut-off.
    mag = np.round(rng.uniform(2, 14, n), 1)
    return ra, dec, mag


def separation(ra0, dec0, ra, dec):
    r0, d0, r, d = map(np.radians, (ra0, dec0, ra, dec))
    c = np.sin(d0) * np.sin(d) + np.cos(d0) * np.cos(d) * np.cos(r - r0)
    return np.degrees(np.arccos(np.clip(c, -1, 1)))


@pytest.mark.parametrize("version,bands", [(1, 180), (2, 37)])
def test_cone_search_matches_brute_force(tmp_path, version, bands):
    ra, dec, mag = random_sky(60000, version)
    path = tmp_path / "stars.bin"
    write_star_tiles(path, ra, dec, mag, band_count=bands, version=version, header_text="test")
    cat = quorb.StarCatalog.open(path)
    assert cat.star_count() == 60000
    sra, sdec, smag = decode(*encode(ra, dec, mag))
    rng = np.random.default_rng(11)
    centres = [(0.1, 0.0), (359.9, 10.0), (45.0, 89.5), (200.0, -89.9), (120.0, 60.0)]
    centres += [(rng.uniform(0, 360), np.degrees(np.arcsin(rng.uniform(-1, 1)))) for _ in range(10)]
    for ra0, dec0 in centres:
        for radius in (0.5, 2.0, 3.0):
            sep = separation(ra0, dec0, sra, sdec)
            inside = sep <= radius
            rim = np.abs(sep - radius) < 1e-9
            got = cat.cone_search(ra0, dec0, radius, limit=100000)
            got_set = {(round(r, 9), round(d, 9)) for r, d, _ in got}
            want = {(round(r, 9), round(d, 9)) for r, d in zip(sra[inside & ~rim], sdec[inside & ~rim])}
            assert want <= got_set
            assert len(got) <= inside.sum() + rim.sum()
            mags = [m for _, _, m in got]
            assert mags == sorted(mags)
            # With a limit: exactly `limit` stars, nothing left out brighter than a returned one.
            limit = 25
            part = cat.cone_search(ra0, dec0, radius, limit)
            assert len(part) == min(limit, len(got))
            if part and len(got) > limit:
                faintest = part[-1][2]
                assert all(m >= faintest for m in mags[limit:])
                assert [m for _, _, m in part] == mags[:limit]


def test_whole_sky_and_limits(tmp_path):
    ra, dec, mag = random_sky(5000, 3)
    path = tmp_path / "stars.bin"
    write_star_tiles(path, ra, dec, mag, band_count=18, total=0)
    cat = quorb.StarCatalog.open(path)
    assert cat.star_count() == 0
    _, _, smag = decode(*encode(ra, dec, mag))
    sky = cat.cone_search(0.0, 0.0, 180.0, limit=300)
    assert [m for _, _, m in sky] == sorted(smag.tolist())[:300]
    assert cat.cone_search(0.0, 0.0, 5.0, limit=0) == []
    with pytest.raises(OverflowError, match="^can't convert negative int to unsigned$"):
        cat.cone_search(0.0, 0.0, 5.0, limit=-1)
    with pytest.raises(TypeError, match="argument 'limit'"):
        cat.cone_search(0.0, 0.0, 5.0, limit=1.5)
    with pytest.raises(TypeError, match="argument 'ra'"):
        cat.cone_search("x", 0.0, 5.0)


def test_open_errors(tmp_path):
    bad = tmp_path / "junk.bin"
    bad.write_bytes(b"x" * 64)
    with pytest.raises(OSError) as e:
        quorb.StarCatalog.open(bad)
    assert str(e.value) == f"{bad}: not a quorb star tile file"
    assert not isinstance(e.value, FileNotFoundError)
    with pytest.raises(FileNotFoundError, match="does not exist"):
        quorb.StarCatalog.open(tmp_path / "missing.bin")
    with pytest.raises(FileNotFoundError, match=r"no star catalog found in .*expected one of: "
                       r"stars-deep-gaia20.bin"):
        quorb.StarCatalog.open(tmp_path)
    with pytest.raises(TypeError, match="argument 'path'"):
        quorb.StarCatalog.open(3.5)
    with pytest.raises(TypeError, match="No constructor defined for StarCatalog"):
        quorb.StarCatalog()


@pytest.mark.parametrize("version", [1, 2])
def test_damaged_files_are_refused_at_open(tmp_path, version):
    ra, dec, mag = random_sky(3000, 5)
    good = tmp_path / "good.bin"
    write_star_tiles(good, ra, dec, mag, band_count=18, version=version)
    assert len(quorb.StarCatalog.open(good).cone_search(0.0, 0.0, 180.0, limit=10**6)) == 3000
    data = good.read_bytes()
    cases = [
        ("total.bin", lambda b: b[:20] + (3001).to_bytes(8, "little") + b[28:],
         "tile star counts sum to 3000 but the header total is 3001"),
        ("short.bin", lambda b: b[:-1], "runs past the end of the file"),
    ]
    for name, damage, message in cases:
        path = tmp_path / name
        path.write_bytes(damage(data))
        with pytest.raises(OSError) as e:
            quorb.StarCatalog.open(path)
        assert str(e.value).startswith(f"{path}: ")
        assert str(e.value).endswith(message)
    # The message names the damaged tile.
    path = tmp_path / "short.bin"
    with pytest.raises(OSError, match=r": tile \d+ runs past the end of the file$"):
        quorb.StarCatalog.open(path)


def test_open_directory_picks_first_name(tmp_path):
    write_star_tiles(tmp_path / "stars.bin", [1.0], [1.0], [5.0], band_count=4)
    write_star_tiles(tmp_path / "stars-gaia.bin", [2.0, 3.0], [2.0, 3.0], [5.0, 6.0], band_count=4)
    assert quorb.StarCatalog.open(tmp_path).star_count() == 2
    assert quorb.StarCatalog.open(str(tmp_path / "stars.bin")).star_count() == 1


def run_open(env, code="import quorb; c = quorb.StarCatalog.open(); print(c.star_count())"):
    base = {k: v for k, v in os.environ.items()
            if not k.startswith("QUORB_") and k not in ("XDG_DATA_HOME", "LOCALAPPDATA")}
    base.update(env)
    return subprocess.run([sys.executable, "-c", code], env=base, capture_output=True, text=True)


def test_standard_locations_in_subprocesses(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    r = run_open({"HOME": str(home)})
    assert r.returncode != 0
    assert "FileNotFoundError: no star catalog found; pass a file or a directory" in r.stderr
    data = home / ".local/share/quorb/catalogs"
    data.mkdir(parents=True)
    write_star_tiles(data / "stars-lite-tycho2.bin", [1.0] * 3, [1.0] * 3, [5.0] * 3, band_count=4)
    assert run_open({"HOME": str(home)}).stdout.strip() == "3"
    # The variable decides alone, also when it names a directory without a catalog.
    empty = tmp_path / "empty"
    empty.mkdir()
    r = run_open({"HOME": str(home), "QUORB_STAR_DATA": str(empty)})
    assert f"QUORB_STAR_DATA is set to {empty} but no star catalog was found there" in r.stderr
    assert run_open({"HOME": str(home), "QUORB_STAR_DATA": ""}).stdout.strip() == "3"
    other = tmp_path / "other"
    other.mkdir()
    write_star_tiles(other / "stars.bin", [1.0], [1.0], [5.0], band_count=4)
    assert run_open({"HOME": str(home), "QUORB_CATALOG_DIR": str(other)}).stdout.strip() == "1"
    xdg = tmp_path / "xdg"
    (xdg / "quorb").mkdir(parents=True)
    write_star_tiles(xdg / "quorb" / "stars.bin", [1.0] * 2, [1.0] * 2, [5.0] * 2, band_count=4)
    assert run_open({"HOME": str(tmp_path / "nohome"), "XDG_DATA_HOME": str(xdg)}).stdout.strip() == "2"


def test_from_stars():
    assert quorb.StarCatalog.from_stars([]).star_count() == 0
    assert quorb.StarCatalog.from_stars([]).cone_search(0, 0, 10) == []
    cat = quorb.StarCatalog.from_stars([(10.0, 20.0, 5), (10.1, 20.0, 5.0), (10.2, 20.0, 4.0)])
    assert cat.star_count() == 3
    assert [s[0] for s in cat.cone_search(10.0, 20.0, 1.0)] == [10.2, 10.0, 10.1]
    # Without a limit, the 100 brightest.
    many = quorb.StarCatalog.from_stars([(10.0 + 0.001 * i, 20.0, 10.0 - 0.01 * i) for i in range(150)])
    assert [s[0] for s in many.cone_search(10.0, 20.0, 1.0)] == [10.0 + 0.001 * i for i in range(149, 49, -1)]
    from collections import namedtuple
    Star = namedtuple("Star", "ra dec mag")
    assert quorb.StarCatalog.from_stars((Star(1.0, 2.0, 3.0),)).star_count() == 1
    # The magnitude is narrowed to 32 bits.
    assert quorb.StarCatalog.from_stars([(1.0, 2.0, 0.1)]).cone_search(1, 2, 1)[0][2] == np.float32(0.1)
    cases = [
        ([[10.0, 20.0, 5.0]], TypeError, "argument 'stars': 'list' object cannot be converted"),
        ([(10.0, 20.0)], ValueError, "expected tuple of length 3, but got tuple of length 2"),
        ("abc", TypeError, "argument 'stars'"),
        ({(1.0, 2.0, 3.0)}, TypeError, "argument 'stars': 'set' object"),
        ([(1.0, "x", 3.0)], TypeError, "argument 'stars'"),
    ]
    for value, exc, text in cases:
        with pytest.raises(exc, match=text):
            quorb.StarCatalog.from_stars(value)
