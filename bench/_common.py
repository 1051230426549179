"""Helpers shared by the benchmark scripts: timing, optional peer imports, the build tree's
test-only tools, FITS inputs and the printed ratios."""
import importlib
import os
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The build tree: QUORB_BUILD_DIR when set, else build/ at the top of the repository.
BUILD = Path(os.environ.get("QUORB_BUILD_DIR", ROOT / "build"))


def tool_path(component, name=None):
    """The test-only command-line tool of a component: build/src/<component>/<name>."""
    return BUILD / "src" / component / (name or f"{component}_tool")


def timed(fn):
    """Runs `fn` once: (seconds, its result)."""
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def best_of(fn, runs=3):
    """Runs `fn` `runs` times: (the shortest time in seconds, the result of the last run)."""
    best, result = float("inf"), None
    for _ in range(runs):
        seconds, result = timed(fn)
        best = min(best, seconds)
    return best, result


def optional_import(name):
    """The peer module `name`, or None when it is not installed (its benchmark is then skipped)."""
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def ratio_line(ours, peer, label, digits=3, target=None):
    """"ratio {label}: {ours / peer}" with `digits` decimals, then " (target <= {target})"."""
    line = f"ratio {label}: {ours / peer:.{digits}f}"
    return line if target is None else f"{line} (target <= {target})"


def write_fits(path, data, **cards):
    """Writes `data` as the primary image of a new FITS file through astropy, one header card per
    keyword argument."""
    from astropy.io import fits

    hdu = fits.PrimaryHDU(data)
    for key, value in cards.items():
        hdu.header[key] = value
    hdu.writeto(path, overwrite=True)
    return path
