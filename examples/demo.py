"""A short tour of quorb: what the module offers, end to end."""
import quorb


def show_module():
    print(f"quorb {quorb.__version__}")
    print(f"{len(quorb.__all__)} public names:")
    for name in quorb.__all__:
        print(f"  {name}")


if __name__ == "__main__":
    show_module()


def show_star_detection():
    """Renders a small synthetic star field, detects its stars and prints the brightest few."""
    import numpy as np

    rng = np.random.default_rng(42)
    height, width = 240, 320
    image = rng.normal(100.0, 2.0, (height, width)).astype(np.float32)
    yy, xx = np.mgrid[0:height, 0:width]
    for _ in range(25):
        cx, cy = rng.uniform(10, width - 10), rng.uniform(10, height - 10)
        amp = rng.uniform(30.0, 800.0)
        image += (amp * np.exp(-((xx - cx) ** 2 + (yy - cy) ** 2) / (2 * 1.6**2))).astype(np.float32)
    stars = quorb.detect(image)
    print(f"detect: {len(stars)} stars in a {width} x {height} synthetic field; brightest five:")
    for star in stars[:5]:
        print(f"  {star!r}  peak={star.peak:.1f} area={star.area}")


if __name__ == "__main__":
    show_star_detection()


def show_hinted_solve():
    """Projects a synthetic catalog through a known 1.5"/px field, solves its star list from a
    rough hint and prints the solution."""
    import math

    import numpy as np

    rng = np.random.default_rng(7)
    ra0, dec0, scale, rotation = 83.8, -5.4, 1.5, 25.0
    width, height = 1600, 1200
    truth = quorb.Wcs.from_center_scale_rotation(
        (ra0, dec0), (width / 2, height / 2), scale, rotation)
    catalog, stars = [], []
    for _ in range(6000):
        d, b = 1.5 * math.sqrt(rng.uniform()), rng.uniform(0, 2 * math.pi)
        dec = dec0 + d * math.cos(b)
        ra = ra0 + d * math.sin(b) / math.cos(math.radians(dec))
        mag = float(6 + 8 * rng.uniform() ** 0.3)
        catalog.append((ra, dec, mag))
        pixel = truth.world_to_pixel(ra, dec)
        if pixel and 0 <= pixel[0] < width and 0 <= pixel[1] < height:
            x, y = pixel[0] + rng.normal(0, 0.15), pixel[1] + rng.normal(0, 0.15)
            stars.append((x, y, 10 ** (-0.4 * mag)))
    stars.sort(key=lambda s: -s[2])
    solution = quorb.solve(stars, quorb.StarCatalog.from_stars(catalog), width, height,
                           ra=ra0 + 0.2, dec=dec0 - 0.15, scale_arcsec_px=1.45, radius_deg=1.0)
    print(f"solve: {len(stars)} stars of a {width} x {height} field, hint 0.25° off centre")
    print(f"  {solution!r}")
    print(f"  rotation {solution.rotation_deg:.3f}° (true {rotation}°), flipped {solution.flipped}")


if __name__ == "__main__":
    show_hinted_solve()
