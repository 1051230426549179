"""LiveStacker.reintegrate: the argument rules and their order, and the reintegration of live
stacks of astropy-written lights (a satellite trail, retained frames, changed sources, frames
pushed as pixels)."""
import math
import os
import pathlib
import re
import shutil

import numpy as np
import pytest
from astropy.io import fits

import quorb

import _star_field as field


@pytest.fixture(scope="module")
def few(tmp_path_factory):
    d = tmp_path_factory.mktemp("few")
    paths, _ = field.lights(d, 3)
    return paths


SIGMA = "^rejection sigmas must be positive$"
FINISHED = "^live stack has already been finished$"

BAD_SIGMAS = [dict(sigma_low=0.0), dict(sigma_high=-1.0), dict(sigma_low=math.nan),
              dict(sigma_high=math.inf), dict(sigma_low=1e-50), dict(sigma_high=1e300),
              dict(sigma_low=0)]


@pytest.mark.parametrize("kwargs", BAD_SIGMAS)
def test_sigmas_must_be_positive_as_f32(few, kwargs):
    stack = field.live_stack(few[:2])
    with pytest.raises(ValueError, match=SIGMA):
        stack.reintegrate(**kwargs)
    stack.finish()
    # The finished check comes first.
    with pytest.raises(RuntimeError, match=FINISHED):
        stack.reintegrate(**kwargs)


def test_argument_conversion_and_keywords(few):
    stack = field.live_stack(few[:2])
    with pytest.raises(TypeError, match="^argument 'sigma_low': "):
        stack.reintegrate(sigma_low="3")
    with pytest.raises(TypeError, match="^argument 'sigma_high': "):
        stack.reintegrate(sigma_high=None)
    with pytest.raises(TypeError, match="^argument 'scratch_directory': "):
        stack.reintegrate(scratch_directory=5)
    with pytest.raises(TypeError):
        stack.reintegrate(3.0)
    with pytest.raises(TypeError):
        stack.reintegrate(sigma=3.0)
    stack.finish()
    # After conversion, a finished stack refuses whatever the other arguments are.
    with pytest.raises(RuntimeError, match=FINISHED):
        stack.reintegrate(sigma_low=2, sigma_high=4.0, scratch_directory="/nonexistent")
    with pytest.raises(TypeError, match="^argument 'sigma_low': "):
        stack.reintegrate(sigma_low="x")


def test_signature_and_docstring():
    method = quorb.LiveStacker.reintegrate
    assert method.__text_signature__ == (
        "($self, *, sigma_low=3.0, sigma_high=3.0, scratch_directory=None)")
    assert method.__doc__.splitlines() == [
        "Integrate every admitted frame again with three-pass, leave-one-out",
        "rejection, which removes trails in the reference and warm-up frames",
        "that online rejection cannot revisit. Each frame is reread from its",
        "source file, unless :meth:`retain_frames_for_reintegration` kept it;",
        "prepared frames wait in ``scratch_directory`` (the system temporary",
        "directory by default) between passes. The live stack is left as it",
        "was."]


# --- reintegration of live stacks ----------------------------------------------------------------

TRAIL_ROW = 60


@pytest.fixture(scope="module")
def trailed(tmp_path_factory):
    """20 lights; the reference light carries a satellite trail, which online rejection cannot
    revisit."""
    d = tmp_path_factory.mktemp("trailed")
    paths, truth = field.lights(d, 20, trail=(0, TRAIL_ROW))
    return paths, truth


@pytest.fixture(scope="module")
def mosaics(tmp_path_factory):
    """8 lights like `trailed`, written as RGGB mosaics that the stack demosaics."""
    d = tmp_path_factory.mktemp("mosaics")
    paths, truth = field.lights(d, 8, trail=(0, TRAIL_ROW), header={"BAYERPAT": "RGGB"})
    return paths, truth


def snapshot_planes(snap):
    return [snap.image, snap.variance, snap.coverage, snap.rejected_samples,
            snap.accepted_frames, snap.rejected_frames]


def assert_same_snapshot(a, b):
    for x, y in zip(snapshot_planes(a), snapshot_planes(b)):
        if isinstance(x, np.ndarray):
            np.testing.assert_array_equal(x, y)
        else:
            assert x == y


def cache_dirs(directory):
    return [p for p in directory.iterdir() if p.name.startswith(".quorb-reintegrate-")]


def test_reintegration_rejects_the_reference_trail_and_leaves_the_stack_as_it_was(
        tmp_path, trailed, capsys):
    paths, truth = trailed
    stack = field.live_stack(paths)
    before = stack.snapshot()
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    again = stack.reintegrate(scratch_directory=scratch)
    assert cache_dirs(scratch) == []
    assert_same_snapshot(stack.snapshot(), before)
    assert (again.accepted_frames, again.rejected_frames) == (20, 0)
    assert (again.width, again.height, again.channels) == (field.SHAPE[1], field.SHAPE[0], 1)
    rows = slice(TRAIL_ROW, TRAIL_ROW + 2)
    cols = slice(10, field.SHAPE[1] - 10)
    # Medians: the stars' residuals (resampling blur, normalization) are alike on both rows.
    live_residual = float(np.median(before.image[rows, cols] - truth[rows, cols]))
    reint_residual = float(np.median(again.image[rows, cols] - truth[rows, cols]))
    elsewhere = float(np.median(again.image[80:100, cols] - truth[80:100, cols]))
    with capsys.disabled():
        print(f"\ntrail residual: live delta-sigma {live_residual:.3f}, "
              f"reintegrated {reint_residual:.3f} (elsewhere {elsewhere:.3f})")
    assert live_residual > 15.0
    assert abs(reint_residual - elsewhere) < 1.0
    # Most trail samples are rejected (those on a star's core may pass within its spread).
    assert np.mean(again.rejected_samples[rows, cols] >= 1) > 0.8
    assert np.mean(before.rejected_samples[rows, cols] >= 1) < 0.3
    # The stack keeps its counts, and a second reintegration gives the same result.
    assert (stack.accepted_frames, stack.rejected_frames) == (20, 0)
    assert_same_snapshot(stack.reintegrate(scratch_directory=scratch), again)


@pytest.mark.parametrize("lights", ["trailed", "mosaics"])
def test_retained_frames_give_the_same_result_and_leave_the_scratch_directory_alone(
        tmp_path, lights, request):
    paths, _ = request.getfixturevalue(lights)
    plain = field.live_stack(paths[:8]).reintegrate()
    stack = quorb.LiveStacker(paths[0])
    stack.retain_frames_for_reintegration(scratch_directory=tmp_path)
    for p in paths[1:8]:
        assert stack.push_fits(p).accepted
    scratch = tmp_path / "unused"
    scratch.mkdir()
    retained = stack.reintegrate(scratch_directory=scratch)
    assert list(scratch.iterdir()) == []
    assert_same_snapshot(retained, plain)
    # Without a usable scratch directory the whole-frame path runs, to the same result.
    whole = field.live_stack(paths[:8]).reintegrate(scratch_directory=tmp_path / "missing")
    assert_same_snapshot(whole, plain)


def test_a_touched_source_is_refused(tmp_path, trailed):
    paths, _ = trailed
    copies = []
    for p in paths[:4]:
        target = tmp_path / pathlib.Path(p).name
        shutil.copyfile(p, target)
        copies.append(str(target))
    stack = quorb.LiveStacker(copies[0])
    stack.retain_frames_for_reintegration(scratch_directory=tmp_path)
    for p in copies[1:]:
        assert stack.push_fits(p).accepted
    stack.reintegrate()  # every frame is now kept in the retained cache
    st = os.stat(copies[2])
    os.utime(copies[2], ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))
    message = (f"^stacking error: {re.escape(copies[2])} changed since it was stacked; "
               "rebuild the stack$")
    for call in (stack.reintegrate, stack.reintegrate_drizzled):
        with pytest.raises(quorb.StackError, match=message):
            call()


def test_a_frame_pushed_as_pixels_is_named(trailed):
    paths, _ = trailed
    stack = quorb.LiveStacker(paths[0])
    assert stack.push_fits(paths[1]).accepted
    assert stack.push(fits.getdata(paths[2]).astype(np.float32)).accepted
    assert stack.push(fits.getdata(paths[3]).astype(np.float32)).accepted
    message = ("^stacking error: admitted frame 3 was supplied as pixels rather than read from a "
               "file$")
    with pytest.raises(quorb.StackError, match=message):
        stack.reintegrate()
    with pytest.raises(quorb.StackError, match=message):
        stack.reintegrate_drizzled(scale=2)
    pixels = quorb.LiveStacker.from_array(fits.getdata(paths[0]).astype(np.float32))
    with pytest.raises(quorb.StackError, match="^stacking error: admitted frame 1 was supplied as "
                                               "pixels rather than read from a file$"):
        pixels.reintegrate()


def test_counts_of_a_stack_with_a_refused_frame(tmp_path, trailed):
    paths, _ = trailed
    cloud = field.write(tmp_path / "cloud.fits",
                        (100.0 + np.random.default_rng(3).normal(0, 2, field.SHAPE))
                        .astype(np.float32))
    stack = field.live_stack(paths[:5])
    assert not stack.push_fits(cloud).accepted
    again = stack.reintegrate()
    assert (again.accepted_frames, again.rejected_frames) == (5, 1)
    assert (stack.accepted_frames, stack.rejected_frames) == (5, 1)
