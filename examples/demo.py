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
