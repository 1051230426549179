"""A synthetic star field and light frames of it, shifted and slightly rotated, written as FITS by
astropy: the inputs of the live-stack retention, reintegration and drizzle tests."""
import numpy as np
from astropy.io import fits

import quorb

SHAPE = (120, 160)
NOISE = 2.0


def render(xy, rng=None, background=100.0, shape=SHAPE, psf=1.4):
    """Gaussian stars at the (x, y) positions on a flat background, with Gaussian noise when `rng`
    is given, as float32."""
    h, w = shape
    img = np.full(shape, background, np.float64)
    if rng is not None:
        img += rng.normal(0, NOISE, shape)
    yy, xx = np.mgrid[0:h, 0:w]
    for k, (x, y) in enumerate(xy):
        if -10 < x < w + 10 and -10 < y < h + 10:
            x0, y0 = int(x), int(y)
            ys, xs = slice(max(0, y0 - 8), max(0, y0 + 9)), slice(max(0, x0 - 8), max(0, x0 + 9))
            img[ys, xs] += (3000 - 20 * k) * np.exp(
                -((xx[ys, xs] - x) ** 2 + (yy[ys, xs] - y) ** 2) / (2 * psf**2))
    return img.astype(np.float32)


def to_frame(ref_xy, th, tx, ty):
    """Reference positions seen in a frame that maps to the reference by rotation th and shift
    (tx, ty)."""
    c, s = np.cos(th), np.sin(th)
    d = ref_xy - [tx, ty]
    return np.column_stack([c * d[:, 0] + s * d[:, 1], -s * d[:, 0] + c * d[:, 1]])


def stars(seed=29, count=60, shape=SHAPE):
    rng = np.random.default_rng(seed)
    h, w = shape
    return np.column_stack([rng.uniform(10, w - 10, count), rng.uniform(10, h - 10, count)])


def write(path, img, header=None):
    fits.PrimaryHDU(img, header=fits.Header(header or {})).writeto(path, overwrite=True)
    return str(path)


def lights(directory, count, *, seed=5, trail=None, header=None, first_header=None,
           shape=SHAPE):
    """`count` noisy lights of one field, the first unshifted; `trail` = (frame, row) adds a
    two-row satellite trail of +400 across that frame. Returns the paths and the noiseless truth
    on the first frame's grid."""
    rng = np.random.default_rng(seed)
    ref_xy = stars(shape=shape)
    paths = []
    for k in range(count):
        th = 0.0 if k == 0 else np.deg2rad(rng.uniform(-0.5, 0.5))
        tx, ty = (0.0, 0.0) if k == 0 else rng.uniform(-4, 4, 2)
        img = render(to_frame(ref_xy, th, tx, ty), rng, shape=shape)
        if trail is not None and trail[0] == k:
            img[trail[1]:trail[1] + 2, 5:shape[1] - 5] += 400.0
        cards = {**(header or {}), **((first_header or {}) if k == 0 else {})}
        paths.append(write(f"{directory}/light{k:02d}.fits", img, cards))
    return paths, render(ref_xy, shape=shape)


def live_stack(paths):
    """A LiveStacker opened on the first path with every other path pushed and accepted."""
    stack = quorb.LiveStacker(paths[0])
    for p in paths[1:]:
        assert stack.push_fits(p).accepted, p
    return stack
