"""LiveStacker.retain_frames_for_reintegration (the scratch directory and its files, what keeps
nothing, the failures) and LiveStacker.compatible_calibration on stacks opened with
astropy-written masters: which masters a prospective light keeps and the reasons for the others."""
import gc
import os

import numpy as np
import pytest
from astropy.io import fits

import quorb

import _star_field as field

SENSOR = {"INSTRUME": "CamA"}


@pytest.fixture(scope="module")
def masters(tmp_path_factory):
    d = tmp_path_factory.mktemp("masters")
    lights, _ = field.lights(d, 1, header={"IMAGETYP": "LIGHT", **SENSOR, "EXPTIME": 60.0,
                                           "CCD-TEMP": -10.0, "FILTER": "L", "FOCALLEN": 400.0})
    shape = field.SHAPE
    return {
        "light": lights[0],
        "bias": field.write(d / "bias.fits", np.full(shape, 10, np.float32),
                            {"IMAGETYP": "BIAS", **SENSOR}),
        "dark": field.write(d / "dark.fits", np.full(shape, 15, np.float32),
                            {"IMAGETYP": "DARK", **SENSOR, "EXPTIME": 60.0, "CCD-TEMP": -10.0}),
        "flat": field.write(d / "flat.fits", np.full(shape, 2.0e4, np.float32),
                            {"IMAGETYP": "FLAT", **SENSOR, "FILTER": "L", "FOCALLEN": 400.0}),
    }


def light(**facts):
    return quorb.FrameSignature(camera="CamA", **facts)


# With a bias the master dark is bias-free and scaled to each light's exposure: no exposure test.
ALL_MASTERS = [
    (light(exposure_seconds=60.0, camera_temp_c=-10.0, filter="L"), None,
     ["bias", "dark", "flat"], []),
    (quorb.FrameSignature(camera="CamB"), None, [],
     ['bias set aside: camera light="CamB" master="CamA"',
      'dark set aside: camera light="CamB" master="CamA"',
      'flat set aside: camera light="CamB" master="CamA"']),
    # The sensor is compared first: before the dark's temperature and the flat's optics.
    (quorb.FrameSignature(camera="CamB", camera_temp_c=-5.0, filter="R"), None, [],
     ['bias set aside: camera light="CamB" master="CamA"',
      'dark set aside: camera light="CamB" master="CamA"',
      'flat set aside: camera light="CamB" master="CamA"']),
    (light(camera_temp_c=-5.0, exposure_seconds=300.0), None, ["bias", "flat"],
     ["dark set aside: temperature light=-5C master=-10C"]),
    (light(camera_temp_c=-5.0), quorb.MatchTolerances(dark_temperature_c=6.0),
     ["bias", "dark", "flat"], []),
    (light(camera_temp_c=-13.5), None, ["bias", "flat"],
     ["dark set aside: temperature light=-13.5C master=-10C"]),
    # A difference of exactly the tolerance is not more than it.
    (light(camera_temp_c=-13.0), None, ["bias", "dark", "flat"], []),
    (light(filter="R", focal_length_mm=500.0), None, ["bias", "dark"],
     ['flat set aside: filter light="R" master="L"; focal length light=500mm master=400mm']),
    (light(focal_length_mm=400.5), None, ["bias", "dark", "flat"], []),
    (light(focal_length_mm=400.5), quorb.MatchTolerances(focal_length_mm=0.25), ["bias", "dark"],
     ["flat set aside: focal length light=400.5mm master=400mm"]),
    # The flat records no rotation, so any rotation of the light is accepted.
    (light(rotation_deg=10.0), None, ["bias", "dark", "flat"], []),
]

# A dark alone keeps its bias pedestal and is not scaled: its exposure must match the light's.
DARK_ONLY = [
    (light(exposure_seconds=300.0), None, [], ["dark set aside: exposure light=300s master=60s"]),
    (light(), None, ["dark"], []),
    (light(exposure_seconds=float("nan")), None, ["dark"], []),
    (light(exposure_seconds=60.04), None, ["dark"], []),
    (light(exposure_seconds=60.1), None, [], ["dark set aside: exposure light=60.1s master=60s"]),
    (light(exposure_seconds=60.1), quorb.MatchTolerances(exposure_seconds=0.2), ["dark"], []),
    (light(exposure_seconds=60.1), quorb.MatchTolerances(exposure_fraction=0.01), ["dark"], []),
    (light(exposure_seconds=60.5), quorb.MatchTolerances(exposure_seconds=0.5), ["dark"], []),
    # The fraction applies to the longer exposure: 0.00415 × 60.25 covers the 0.25 s gap,
    # 0.00415 × 60 would not.
    (light(exposure_seconds=60.25), quorb.MatchTolerances(exposure_fraction=0.00415), ["dark"], []),
]


@pytest.mark.parametrize("signature, tolerances, kept, dropped", ALL_MASTERS)
def test_every_master_against_a_light(masters, signature, tolerances, kept, dropped):
    stack = quorb.LiveStacker(masters["light"], bias=masters["bias"], dark=masters["dark"],
                              flat=masters["flat"])
    assert stack.compatible_calibration(signature, tolerances) == (kept, dropped)


@pytest.mark.parametrize("signature, tolerances, kept, dropped", DARK_ONLY)
def test_an_unscaled_dark_against_a_light(masters, signature, tolerances, kept, dropped):
    stack = quorb.LiveStacker(masters["light"], dark=masters["dark"])
    assert stack.compatible_calibration(signature, tolerances=tolerances) == (kept, dropped)


def test_no_masters_new_lists_and_nothing_changed(masters):
    bare = quorb.LiveStacker(masters["light"])
    assert bare.compatible_calibration(light()) == ([], [])
    stack = quorb.LiveStacker(masters["light"], bias=masters["bias"], dark=masters["dark"])
    kept, dropped = stack.compatible_calibration(quorb.FrameSignature(camera="CamB"))
    kept.append("flat")
    dropped.clear()
    assert stack.compatible_calibration(quorb.FrameSignature(camera="CamB")) == (
        [], ['bias set aside: camera light="CamB" master="CamA"',
             'dark set aside: camera light="CamB" master="CamA"'])
    # A refusal sets nothing aside for the next question.
    assert stack.compatible_calibration(light()) == (["bias", "dark"], [])


def test_arguments_and_finished_stack(masters):
    stack = quorb.LiveStacker(masters["light"])
    with pytest.raises(TypeError, match="^argument 'light': 'int' object cannot be converted to "
                                        "'FrameSignature'$"):
        stack.compatible_calibration(3)
    with pytest.raises(TypeError, match="^argument 'tolerances': 'FrameSignature' object cannot be "
                                        "converted to 'MatchTolerances'$"):
        stack.compatible_calibration(light(), light())
    stack.finish()
    with pytest.raises(RuntimeError, match="^live stack has already been finished$"):
        stack.compatible_calibration(light())
    doc = quorb.LiveStacker.compatible_calibration.__doc__
    assert quorb.LiveStacker.compatible_calibration.__text_signature__ == (
        "($self, light, tolerances=None)")
    assert doc.splitlines() == [
        "Which of the active masters a prospective light could accept, and why",
        "each refused master was set aside. The question to ask before pushing",
        "a frame in a mode that must warn rather than fail.",
        "",
        "Returns ``(kept, dropped)``: ``kept`` names the master kinds that are",
        'loaded and acceptable (``"bias"``, ``"dark"``, ``"flat"``); ``dropped``',
        "carries one human-readable reason per refused master, each naming the",
        "differing fields and both readings."]


# --- retention -----------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def night(tmp_path_factory):
    d = tmp_path_factory.mktemp("night")
    paths, _ = field.lights(d, 4)
    return paths


def cache_dirs(scratch):
    return sorted(p for p in scratch.iterdir() if p.name.startswith(".quorb-reintegrate-"))


def files_of(directory):
    return {p.name: p.stat().st_size for p in directory.iterdir()}


FRAME_BYTES = 24 + 4 * field.SHAPE[0] * field.SHAPE[1]


def test_the_reference_light_is_kept_at_once_and_the_directory_goes_with_the_stack(
        tmp_path, night):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    stack = quorb.LiveStacker(night[0])
    assert stack.retain_frames_for_reintegration(scratch_directory=scratch) is None
    [cache] = cache_dirs(scratch)
    assert files_of(cache) == {"frame-0.f32": FRAME_BYTES}
    # A second call keeps the first cache, whatever directory it names.
    other = tmp_path / "other"
    other.mkdir()
    assert stack.retain_frames_for_reintegration(scratch_directory=str(other)) is None
    assert stack.retain_frames_for_reintegration() is None
    assert cache_dirs(scratch) == [cache] and list(other.iterdir()) == []
    stack.finish()
    assert not cache.exists()
    # Freeing the stacker removes its directory too.
    stack = quorb.LiveStacker(night[0])
    stack.retain_frames_for_reintegration(scratch_directory=scratch)
    [cache] = cache_dirs(scratch)
    del stack
    gc.collect()
    assert not cache.exists()


def test_a_stack_on_a_separate_reference_image_keeps_no_file_yet(tmp_path, night):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    stack = quorb.LiveStacker.open_fits_with_reference_image(night[0], night[1])
    assert stack.reference_integrated is False
    stack.retain_frames_for_reintegration(scratch_directory=scratch)
    [cache] = cache_dirs(scratch)
    assert files_of(cache) == {}


def test_a_stack_that_cannot_be_reintegrated_keeps_nothing(tmp_path, night):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    stack = quorb.LiveStacker(night[0])
    assert stack.push(fits.getdata(night[1]).astype(np.float32)).accepted
    assert stack.retain_frames_for_reintegration(scratch_directory=scratch) is None
    assert list(scratch.iterdir()) == []
    pixels = quorb.LiveStacker.from_array(fits.getdata(night[0]).astype(np.float32))
    assert pixels.retain_frames_for_reintegration(scratch_directory=scratch) is None
    assert list(scratch.iterdir()) == []


def test_retention_failures(tmp_path, night):
    stack = quorb.LiveStacker(night[0])
    missing = tmp_path / "missing"
    with pytest.raises(quorb.StackError, match="^stacking error: cannot make a directory for "
                                               "frames kept for reintegration: .+") as err:
        stack.retain_frames_for_reintegration(scratch_directory=missing)
    assert "No such file or directory" in str(err.value) and str(missing) in str(err.value)
    assert not missing.exists()
    # Retention stayed off: a later call with a usable directory turns it on.
    stack.retain_frames_for_reintegration(scratch_directory=tmp_path)
    assert len(cache_dirs(tmp_path)) == 1
    with pytest.raises(TypeError, match="^argument 'scratch_directory': "):
        stack.retain_frames_for_reintegration(scratch_directory=3)
    with pytest.raises(TypeError):
        stack.retain_frames_for_reintegration(tmp_path)
    stack.finish()
    with pytest.raises(quorb.StackError,
                       match="^stacking error: live stack has already been finished$"):
        stack.retain_frames_for_reintegration()


def test_retention_docstring():
    method = quorb.LiveStacker.retain_frames_for_reintegration
    assert method.__text_signature__ == "($self, *, scratch_directory=None)"
    lines = method.__doc__.splitlines()
    assert len(lines) == 11
    assert lines[0] == "Keep each frame admitted from now on in a scratch file, registered but"
    assert lines[9] == "keeps each frame's photosites. A stack that cannot be reintegrated"
    assert lines[10] == "keeps nothing."


def test_a_reintegration_leaves_its_frames_in_the_retained_cache(tmp_path, night):
    stack = quorb.LiveStacker(night[0])
    stack.retain_frames_for_reintegration(scratch_directory=tmp_path)
    for p in night[1:]:
        assert stack.push_fits(p).accepted
    [cache] = cache_dirs(tmp_path)
    # Each frame admitted after retention began is kept on admission.
    kept = {f"frame-{n}.f32": FRAME_BYTES for n in range(len(night))}
    assert files_of(cache) == kept
    first = stack.reintegrate()
    assert files_of(cache) == kept
    second = stack.reintegrate()
    np.testing.assert_array_equal(second.image, first.image)
    np.testing.assert_array_equal(second.rejected_samples, first.rejected_samples)
    stack.reintegrate_drizzled(scale=2)
    assert files_of(cache) == kept and cache_dirs(tmp_path) == [cache]
    stack.finish()
    assert not cache.exists()
