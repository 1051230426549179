"""Photosite gap filling of a three-channel mean plane against a NumPy rendering of the rule:
each uncovered colour of a pixel with some covered colour takes the f64 mean of the covered
finite values of that colour in its clipped 3 x 3 window, else its 5 x 5 window."""
import numpy as np

import _tools

TOOL = _tools.tool_path("quorb_stacking", "quorb_stacking_tool")
pytestmark = _tools.requires(TOOL)


def rendering(mean, cov, width, used=None):
    h = mean.size // (width * 3)
    m = mean.reshape(h, width, 3)
    c = cov.reshape(h, width, 3)
    out = m.copy()
    for y in range(h):
        for x in range(width):
            if not (c[y, x] > 0).any():
                continue
            for ch in range(3):
                if c[y, x, ch] > 0:
                    continue
                for r in (1, 2):
                    win_m = m[max(0, y - r):y + r + 1, max(0, x - r):x + r + 1, ch]
                    win_c = c[max(0, y - r):y + r + 1, max(0, x - r):x + r + 1, ch]
                    ok = (win_c > 0) & np.isfinite(win_m)
                    if ok.any():
                        out[y, x, ch] = np.float32(win_m[ok].astype(np.float64).sum() / ok.sum())
                        if used is not None:
                            used.add(r)
                        break
    return out.reshape(-1)


def test_gap_fill_matches_numpy_on_a_sparse_bayer_like_plane(tmp_path):
    rng = np.random.default_rng(7)
    w, h = 37, 23
    mean = rng.normal(100, 15, (h, w, 3)).astype(np.float32)
    cov = np.zeros((h, w, 3), np.uint32)
    # RGGB photosites, then holes: dropped pixels, a dead column, a few infinite covered values.
    ys, xs = np.mgrid[0:h, 0:w]
    colour = np.where((ys % 2 == 0) & (xs % 2 == 0), 0, np.where((ys % 2 == 1) & (xs % 2 == 1), 2, 1))
    cov[ys, xs, colour] = rng.integers(1, 5, (h, w))
    cov[rng.random((h, w)) < 0.3] = 0
    cov[:, 11] = 0
    mean[cov == 0] = np.nan
    mean[3, 4, colour[3, 4]] = np.inf
    flat_m, flat_c = mean.reshape(-1), cov.reshape(-1)
    (tmp_path / "m.f32").write_bytes(flat_m.tobytes())
    (tmp_path / "c.u32").write_bytes(flat_c.tobytes())
    _tools.run_tool(TOOL, "gap-fill", tmp_path / "m.f32", tmp_path / "c.u32", w, 3, tmp_path / "o.f32")
    got = np.frombuffer((tmp_path / "o.f32").read_bytes(), np.float32)
    used = set()
    want = rendering(flat_m, flat_c, w, used)
    assert used == {1, 2}
    np.testing.assert_array_equal(got.view(np.uint32)[np.isfinite(want)],
                                  want.view(np.uint32)[np.isfinite(want)])
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
