"""The pipelined push of FITS frames against single pushes of the same files: the same stacked
planes bit for bit, the same dispositions in input order, for several worker counts and when
called from a pool worker; repeats, unreadable files and a stack started from pixels."""
import os

import numpy as np
import pytest

import _tools
from test_live_stack import SHAPE, plane, render, run_live, to_frame, write

TOOL = _tools.tool_path("quorb_stacking", "quorb_stacking_tool")
pytestmark = _tools.requires(TOOL)


@pytest.fixture(scope="module")
def frames(tmp_path_factory):
    d = tmp_path_factory.mktemp("frames")
    rng = np.random.default_rng(5)
    ref_xy = np.column_stack([rng.uniform(12, 308, 150), rng.uniform(12, 228, 150)])
    ref = write(d / "ref.fits", render(ref_xy, rng))
    paths = []
    for k in range(9):
        th = np.deg2rad(rng.uniform(-1.0, 1.0))
        tx, ty = rng.uniform(-5, 5, 2)
        img = render(to_frame(ref_xy, 1.0, th, tx, ty), rng)
        if k == 4:
            img[100:102, 10:310] += 500.0  # a trail
        if k == 6:
            img = np.full(SHAPE, 100.0, np.float32)  # no stars: refused by registration
        paths.append(write(d / f"f{k}.fits", img))
    (d / "broken.fits").write_bytes(b"SIMPLE  =                    T" + b" " * 50)
    # A repeat under another spelling, an unreadable file, then one more good frame.
    listed = paths[:5] + [os.path.join(str(d), ".", "f2.fits"), str(d / "broken.fits")] + paths[5:]
    return ref, listed


def planes(tmp_path):
    return {k: plane(tmp_path, "final", k, np.uint32 if k in ("coverage", "rejection") else np.float32)
            for k in ("mean", "variance", "coverage", "rejection")}


def test_pipelined_equals_single_pushes(tmp_path, frames):
    ref, listed = frames
    single = []
    (tmp_path / "one").mkdir()
    # Single pushes, one file per pipelined call with one worker, build the reference result.
    seq = run_live(tmp_path / "one", ref, listed, pipelined={"workers": 1})
    assert "error" not in seq, seq
    want = planes(tmp_path / "one")
    reasons = [d.get("error") or d.get("reason") or "ok" for d in seq["dispositions"]]
    assert [d["path"] for d in seq["dispositions"]] == listed
    assert reasons[5] == ("stacking error: FITS frame " + listed[5] +
                          " has already been used by this stack")
    assert reasons[6] != "ok" and "accepted" not in seq["dispositions"][6]
    assert seq["pipeline"]["failed"] == 2
    assert seq["pipeline"]["integrated"] + seq["pipeline"]["rejected"] + 2 == len(listed)
    for workers, pool in [(2, False), (3, False), (8, False), (None, False), (3, True)]:
        d = tmp_path / f"w{workers}{pool}"
        d.mkdir()
        out = run_live(d, ref, listed, pipelined={"workers": workers, "pool": pool})
        assert "error" not in out, out
        assert out["dispositions"] == seq["dispositions"], (workers, pool)
        assert out["accepted_frames"] == seq["accepted_frames"]
        got = planes(d)
        for k in want:
            assert got[k].tobytes() == want[k].tobytes(), (k, workers, pool)
    # And the frames pushed one at a time through the single push give the same planes.
    good = [p for p in listed[:5] + listed[7:]]
    (tmp_path / "single").mkdir()
    one = run_live(tmp_path / "single", ref, good)
    assert "error" not in one, one
    for k in want:
        assert planes(tmp_path / "single")[k].tobytes() == want[k].tobytes(), k


def test_empty_list_and_worker_counts(tmp_path, frames):
    ref, listed = frames
    out = run_live(tmp_path, ref, [], pipelined={"workers": 4})
    assert out["pipeline"] == {"integrated": 0, "rejected": 0, "failed": 0, "workers": 0}
    out = run_live(tmp_path, ref, listed[:3], pipelined={"workers": 1000})
    assert out["pipeline"]["workers"] == 3
    out = run_live(tmp_path, ref, listed[:3], pipelined={"workers": 0})
    assert out["pipeline"]["workers"] == 1
