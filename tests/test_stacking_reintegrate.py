"""LiveStacker.reintegrate: the argument rules and their order, and the reintegration of live
stacks of astropy-written lights (a satellite trail, retained frames, changed sources, frames
pushed as pixels)."""
import math

import numpy as np
import pytest

import quorb

import _star_field as field


@pytest.fixture(scope="module")
def few(tmp_path_factory):
    d = tmp_path_factory.mktemp("few")
    paths, _ = field.lights(d, 3)
    return paths


def live(paths):
    stack = quorb.LiveStacker(paths[0])
    for p in paths[1:]:
        assert stack.push_fits(p).accepted
    return stack


SIGMA = "^rejection sigmas must be positive$"
FINISHED = "^live stack has already been finished$"

BAD_SIGMAS = [dict(sigma_low=0.0), dict(sigma_high=-1.0), dict(sigma_low=math.nan),
              dict(sigma_high=math.inf), dict(sigma_low=1e-50), dict(sigma_high=1e300),
              dict(sigma_low=0)]


@pytest.mark.parametrize("kwargs", BAD_SIGMAS)
def test_sigmas_must_be_positive_as_f32(few, kwargs):
    stack = live(few[:2])
    with pytest.raises(ValueError, match=SIGMA):
        stack.reintegrate(**kwargs)
    stack.finish()
    # The finished check comes first.
    with pytest.raises(RuntimeError, match=FINISHED):
        stack.reintegrate(**kwargs)


def test_argument_conversion_and_keywords(few):
    stack = live(few[:2])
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
