"""Star detection and structure removal pinned bit for bit: every field of every result on fixed
synthetic frames is hashed and compared with digests stored from a reference run. A change of any
bit (a reordered sum, a different rounding, a lost or extra star) changes the digest."""
import hashlib
import math
import struct

import numpy as np
import pytest

import quorb

W, H = 640, 416


def frame(seed=11):
    """A 16-bit star field built from integers and math.exp only: a sloped background, a broad
    glow, integer noise (a sum of four uniform draws), Gaussian stars, a few saturated ones and
    hot pixels."""
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:H, 0:W]
    img = 900 + xx // 8 + yy // 16
    img += (rng.integers(0, 16, (4, H, W)).sum(axis=0) - 30).astype(np.int64)
    glow = np.zeros((H, W), np.int64)
    for y in range(0, H, 4):
        for x in range(0, W, 4):
            glow[y:y + 4, x:x + 4] = int(300 * math.exp(-((x - 420) ** 2 + (y - 150) ** 2) / 9000.0))
    img += glow
    positions = rng.integers(12, [W - 12, H - 12], (140, 2))
    amplitudes = rng.integers(300, 40000, 140)
    widths = rng.integers(14, 34, 140)
    for (cx, cy), amp, w10 in zip(positions.tolist(), amplitudes.tolist(), widths.tolist()):
        s = w10 / 10.0
        for dy in range(-9, 10):
            for dx in range(-9, 10):
                img[cy + dy, cx + dx] += int(amp * math.exp(-(dx * dx + dy * dy) / (2 * s * s)))
    for x, y in rng.integers(1, [W - 1, H - 1], (30, 2)).tolist():
        img[y, x] += 5000
    return np.clip(img, 0, 65535).astype(np.uint16)


def pack(h, value):
    if value is None:
        h.update(b"N")
    elif isinstance(value, bool):
        h.update(b"T" if value else b"F")
    elif isinstance(value, int):
        h.update(b"I" + str(value).encode())
    elif isinstance(value, float):
        h.update(b"D" + struct.pack("<d", value))
    else:
        raise TypeError(type(value))


STAR_FIELDS = ["x", "y", "hfr", "fwhm", "brightness", "background", "snr", "flux", "pixel_count",
               "saturated", "eccentricity", "theta", "r_squared"]


def result_digest(r):
    h = hashlib.sha256()
    for name in ["average_hfr", "average_fwhm", "noise_sigma", "background_mean"]:
        pack(h, getattr(r, name))
    pack(h, len(r.stars))
    for s in r.stars:
        for name in STAR_FIELDS:
            pack(h, getattr(s, name))
    return h.hexdigest()[:24]


def test_frame_is_the_stored_one():
    assert hashlib.sha256(frame().tobytes()).hexdigest()[:24] == "aaa56d5d7fd1686e194e7c53"


DETECT_CASES = [
    (dict(), "9fec8c97a130dd74ade0934f"),
    (dict(psf_type="none"), "18b0f2486a6256c7245422fc"),
    (dict(psf_type="gaussian", structure_removal="atrous"), "70ac11d53798835f0ae77871"),
    (dict(psf_type="none", preset="longfocal"), "245a22e9a49bac4c2242668e"),
    (dict(psf_type="none", preset="widefield", keep_saturated=True), "5d17a85dac959e7a5407024d"),
    (dict(psf_type="moffat4", detection_binning=2), "86f395a213cf865562780e59"),
    (dict(psf_type="none", structure_removal="atrous", noise_reduction_radius=0), "77187865b6a22bcbb4b57814"),
]


@pytest.mark.parametrize("kwargs, digest", DETECT_CASES)
def test_detect_measured_stars_bits(kwargs, digest):
    r = quorb.detect_measured_stars(frame(), **kwargs)
    assert len(r.stars) > 10
    assert result_digest(r) == digest


REMOVE_CASES = [
    (dict(), "d793a4c7e3bf1b68e4daf3ef"),
    (dict(layers=5), "0805cc61a974ea5ead2370a4"),
    (dict(layers=0), "d45031ad6d3f303b231eb72e"),
    (dict(method="atrous"), "407ce797fac94cb1f9d83955"),
    (dict(method="atrous", layers=2), "15ea1ae259f35a3cc3f73414"),
]


@pytest.mark.parametrize("kwargs, digest", REMOVE_CASES)
def test_remove_structures_bits(kwargs, digest):
    img = frame().astype(np.float64) * 0.37 + 0.125
    out = quorb.remove_structures(img, **kwargs)
    assert out.dtype == np.float64 and out.shape == (H, W)
    assert hashlib.sha256(out.tobytes()).hexdigest()[:24] == digest
