"""Image-processing functions against their OpenCV counterparts on one 6000 x 4000 image.

Best of five runs per function; prints quorb's time, OpenCV's time with its default threads and
with one thread (cv2.setNumThreads(1): the fair peer of the kernels that run on the calling
thread), the ratio quorb / OpenCV against each (lower is better), and the page faults per call of
quorb and of one-thread OpenCV (fresh result pages show up there). The load average is printed
first: other work on the machine skews the times.
"""
import os
import resource
import time

import numpy as np

import quorb

try:
    import cv2
except ImportError:  # the peer is optional
    cv2 = None

W, H = 6000, 4000


RUNS = 5


def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def timed(fn):
    """Best time of RUNS calls and the mean page faults per call."""
    best = float("inf")
    f0 = faults()
    for _ in range(RUNS):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best, (faults() - f0) / RUNS


def main():
    if cv2 is None:
        print("opencv not installed; skipped")
        return
    cv2.ipp.setUseIPP(False)
    rng = np.random.default_rng(0)
    gray = rng.integers(0, 256, (H, W), dtype=np.uint8)
    smooth = cv2.GaussianBlur(gray, (7, 7), 2.0)
    mask = ((smooth > 128) * 255).astype(np.uint8)
    f32 = rng.random((H, W), dtype=np.float32)
    guide = cv2.GaussianBlur(f32, (9, 9), 3.0)
    cross = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (3, 3))
    rect5 = cv2.getStructuringElement(cv2.MORPH_RECT, (5, 5))
    contours_src = ((cv2.GaussianBlur(gray, (31, 31), 8.0) > 128) * 255).astype(np.uint8)
    contour = max(cv2.findContours(contours_src, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)[0],
                  key=len).reshape(-1, 2).astype(np.int32)

    cases = [
        ("gaussian_blur u8 sigma 2",
         lambda: quorb.gaussian_blur(gray, 2.0), lambda: cv2.GaussianBlur(gray, (13, 13), 2.0)),
        ("gaussian_blur f32 sigma 2",
         lambda: quorb.gaussian_blur(f32, 2.0), lambda: cv2.GaussianBlur(f32, (17, 17), 2.0)),
        ("gaussian_blur f32 ksize 3",
         lambda: quorb.gaussian_blur(f32, 0.8, ksize=3),
         lambda: cv2.GaussianBlur(f32, (3, 3), 0.8)),
        ("median_blur3", lambda: quorb.median_blur3(gray), lambda: cv2.medianBlur(gray, 3)),
        ("canny 50/150", lambda: quorb.canny(smooth, 50, 150),
         lambda: cv2.Canny(smooth, 50, 150)),
        ("otsu_threshold", lambda: quorb.otsu_threshold(smooth),
         lambda: cv2.threshold(smooth, 0, 255, cv2.THRESH_OTSU)),
        ("otsu_binary", lambda: quorb.otsu_binary(smooth),
         lambda: cv2.threshold(smooth, 0, 255, cv2.THRESH_BINARY | cv2.THRESH_OTSU)),
        ("erode ellipse 3", lambda: quorb.erode(mask), lambda: cv2.erode(mask, cross)),
        ("dilate rect 5", lambda: quorb.dilate(mask, shape="rect", ksize=5),
         lambda: cv2.dilate(mask, rect5)),
        ("find_contours", lambda: quorb.find_contours(contours_src),
         lambda: cv2.findContours(contours_src, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)),
        ("contour_area", lambda: quorb.contour_area(contour), lambda: cv2.contourArea(contour)),
    ]
    if hasattr(cv2, "ximgproc"):
        cases.append(("dt_filter 3 iters", lambda: quorb.dt_filter(guide, f32, 20.0, 0.1),
                      lambda: cv2.ximgproc.dtFilter(guide, f32, 20.0, 0.1,
                                                    mode=cv2.ximgproc.DTF_NC, numIters=3)))
    default_threads = cv2.getNumThreads()
    load = " ".join(f"{v:.2f}" for v in os.getloadavg())
    print(f"load average {load}; {os.cpu_count()} processors; best of {RUNS} runs")
    print(f"{'':28s} {'quorb':>12s}   {f'opencv x{default_threads}':>12s} {'ratio':>6s}   "
          f"{'opencv x1':>12s} {'ratio':>6s}   {'faults/call quorb, x1':>22s}")
    for name, ours, peer in cases:
        ours()  # first use builds pools and tables
        peer()
        t_ours, f_ours = timed(ours)
        cv2.setNumThreads(default_threads)
        t_peer, _ = timed(peer)
        cv2.setNumThreads(1)
        t_peer1, f_peer1 = timed(peer)
        cv2.setNumThreads(default_threads)
        print(f"{name:28s} {t_ours * 1e3:9.2f} ms   {t_peer * 1e3:9.2f} ms {t_ours / t_peer:6.2f}   "
              f"{t_peer1 * 1e3:9.2f} ms {t_ours / t_peer1:6.2f}   {f_ours:10.0f} {f_peer1:10.0f}")
    img64 = f32.astype(np.float64)
    for method in ("filtered", "atrous"):
        t, _ = timed(lambda: quorb.remove_structures(img64, method=method))
        print(f"{'remove_structures ' + method:28s} quorb {t * 1e3:9.2f} ms   (no peer)")


if __name__ == "__main__":
    main()
