"""Drizzle accumulation against the STScI drizzle package (square kernel, the same pixfrac, scale
and affine map given to both), flux conservation, and Bayer drizzle of a mosaiced colour field
against demosaicing then stacking."""
import math

import numpy as np
import pytest

import _quorb_selftest as t

resample = pytest.importorskip("drizzle.resample")

W, H = 48, 36
MARGIN = 6  # reference pixels left out at each edge: frames do not cover the whole grid there


def pixmap(transform, scale, shape):
    """The frame-to-output map in the package's convention (output pixel i centred on i):
    reference position p lies at (p + 0.5) * scale - 0.5."""
    s, th, tx, ty = transform
    a, b = s * math.cos(th), s * math.sin(th)
    yy, xx = np.mgrid[0 : shape[0], 0 : shape[1]].astype(np.float64)
    x = a * xx - b * yy + tx
    y = b * xx + a * yy + ty
    return np.dstack([(x + 0.5) * scale - 0.5, (y + 0.5) * scale - 0.5])


def frames(n, seed):
    rng = np.random.default_rng(seed)
    return [rng.uniform(1.0, 10.0, (H, W)).astype(np.float32) for _ in range(n)]


CASES = [
    # (transforms, scale, pixfrac)
    ([(1.0, 0.0, 0.3, -0.2), (1.0, 0.0, -1.4, 0.7)], 2, 0.9),
    ([(1.0, 0.0, 0.25, 0.5)], 3, 1.0),
    ([(1.0, 0.2, 4.0, -3.5), (1.0, -0.35, -2.0, 8.0)], 2, 0.9),
    ([(1.02, 0.5, 2.0, -2.0)], 3, 0.9),
    ([(0.98, -0.1, 1.0, 2.0)], 2, 1.0),
]


@pytest.mark.parametrize("transforms,scale,pixfrac", CASES)
def test_values_and_weights_match_the_stsci_package(transforms, scale, pixfrac):
    images = frames(len(transforms), seed=len(transforms) * 10 + scale)
    peer = resample.Drizzle(kernel="square", out_shape=(H * scale, W * scale))
    for image, tr in zip(images, transforms):
        peer.add_image(image, exptime=1.0, pixmap=pixmap(tr, scale, image.shape), pixfrac=pixfrac,
                       in_units="cps", iscale=1.0)
    value, weight, _ = t.drizzle_frames(images, [list(tr) for tr in transforms], W, H, 1, scale,
                                        drop_shrink=pixfrac)
    inner = (slice(MARGIN * scale, -MARGIN * scale), slice(MARGIN * scale, -MARGIN * scale))
    covered = peer.out_wht[inner] > 0
    assert covered.mean() > 0.75
    np.testing.assert_allclose(value[inner][covered], peer.out_img[inner][covered], rtol=1e-4)
    # The package's weights are per input-pixel drop: ours are output-pixel areas, larger by the
    # drop's area in output pixels, (s * pixfrac * scale)^2 (the same for every frame here).
    drop_area = (transforms[0][0] * pixfrac * scale) ** 2
    if all(tr[0] == transforms[0][0] for tr in transforms):
        np.testing.assert_allclose(weight[inner][covered] / drop_area,
                                   peer.out_wht[inner][covered], rtol=1e-4)


def test_near_axis_rotation_drops_are_area_keeping_rectangles():
    # Within about 0.57 degrees of an axis the drop is an axis-aligned square of the true area
    # rather than the package's exact tilted square: values agree to a few parts in a thousand.
    images = frames(1, seed=2)
    tr = (1.0, 0.004, 0.3, 0.1)
    peer = resample.Drizzle(kernel="square", out_shape=(H * 2, W * 2))
    peer.add_image(images[0], exptime=1.0, pixmap=pixmap(tr, 2, images[0].shape), pixfrac=1.0,
                   in_units="cps", iscale=1.0)
    value, weight, _ = t.drizzle_frames(images, [list(tr)], W, H, 1, 2, drop_shrink=1.0)
    inner = (slice(MARGIN * 2, -MARGIN * 2), slice(MARGIN * 2, -MARGIN * 2))
    np.testing.assert_allclose(value[inner], peer.out_img[inner], rtol=5e-3)
    assert abs(weight[inner].sum() / 4.0 - peer.out_wht[inner].sum()) < 1e-3 * weight[inner].sum()


@pytest.mark.parametrize("scale,pixfrac,rotation", [(2, 0.9, 0.3), (3, 1.0, 0.0), (1, 0.9, 1.1)])
def test_total_flux_is_conserved(scale, pixfrac, rotation):
    # A small frame well inside the grid: every drop lands whole on it.
    rng = np.random.default_rng(3)
    image = rng.uniform(0.5, 5.0, (12, 16)).astype(np.float32)
    s = 1.01
    transform = [s, rotation, 20.0, 10.0]
    value, weight, _ = t.drizzle_frames([image], [transform], W, H, 1, scale,
                                        drop_shrink=pixfrac)
    drop_area = (s * pixfrac * scale) ** 2
    flux_in = float(np.sum(image, dtype=np.float64))
    deposited = np.nansum(value.astype(np.float64) * weight) / drop_area
    assert abs(deposited - flux_in) / flux_in < 1e-6
    assert abs(float(np.sum(weight, dtype=np.float64)) / drop_area - image.size) < 1e-6 * image.size


def test_levels_give_the_same_planes_from_python():
    images = frames(2, seed=5)
    transforms = [[1.0, 0.3, 1.0, 2.0], [1.0, -0.2, -1.0, 0.5]]
    want = t.drizzle_frames(images, transforms, W, H, 1, 2, drop_shrink=0.7, level=0)
    for level in (1, 2):
        got = t.drizzle_frames(images, transforms, W, H, 1, 2, drop_shrink=0.7, level=level)
        assert np.array_equal(got[0], want[0], equal_nan=True)
        assert np.array_equal(got[1], want[1])


def test_settings_refusals_reach_the_caller():
    image = frames(1, seed=1)
    with pytest.raises(RuntimeError, match="^stacking error: drizzle scale must be 1 to 4$"):
        t.drizzle_frames(image, [[1.0, 0.0, 0.0, 0.0]], W, H, 1, 5)
    with pytest.raises(RuntimeError, match="^stacking error: a drizzle needs one or three channels$"):
        t.drizzle_frames(image, [[1.0, 0.0, 0.0, 0.0]], W, H, 2, 2)


def colour_truth(x, y):
    """A smooth colour field with detail near the photosite pitch, channels last."""
    r = 0.5 + 0.35 * np.sin(0.9 * x + 0.3) * np.cos(0.7 * y)
    g = 0.5 + 0.35 * np.cos(0.8 * x - 0.6 * y + 1.0)
    b = 0.5 + 0.35 * np.sin(0.5 * x + 1.1 * y + 2.0)
    return np.stack([r, g, b], axis=-1)


def psnr(estimate, truth):
    mse = float(np.mean((estimate - truth) ** 2))
    return 10.0 * math.log10(1.0 / mse)


def test_bayer_drizzle_recovers_colour_better_than_demosaic_then_stack(capsys):
    colour_demosaicing = pytest.importorskip("colour_demosaicing")
    rng = np.random.default_rng(11)
    w, h = 64, 48
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float64)
    mosaics, rgb, transforms = [], [], []
    for _ in range(16):
        dx, dy = rng.uniform(-2.0, 2.0, 2)
        transforms.append([1.0, 0.0, float(dx), float(dy)])
        frame = colour_truth(xx + dx, yy + dy)  # frame pixel (x, y) sees reference (x+dx, y+dy)
        mosaic = np.empty((h, w), np.float32)
        mosaic[0::2, 0::2] = frame[0::2, 0::2, 0]
        mosaic[0::2, 1::2] = frame[0::2, 1::2, 1]
        mosaic[1::2, 0::2] = frame[1::2, 0::2, 1]
        mosaic[1::2, 1::2] = frame[1::2, 1::2, 2]
        mosaics.append(mosaic)
        rgb.append(colour_demosaicing.demosaicing_CFA_Bayer_bilinear(mosaic, "RGGB")
                   .astype(np.float32))
    truth = colour_truth(xx, yy)
    bayer, _, _ = t.drizzle_frames(mosaics, transforms, w, h, 3, 1, drop_shrink=1.0, bayer="RGGB")
    stacked, _, _ = t.drizzle_frames(rgb, transforms, w, h, 3, 1, drop_shrink=1.0)
    inner = (slice(4, -4), slice(4, -4))
    assert not np.isnan(bayer[inner]).any()
    p_bayer = psnr(bayer[inner], truth[inner])
    p_stack = psnr(stacked[inner], truth[inner])
    with capsys.disabled():
        print(f"\nPSNR Bayer drizzle {p_bayer:.2f} dB, demosaic then stack {p_stack:.2f} dB")
    assert p_bayer > p_stack + 1.0
