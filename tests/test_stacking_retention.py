"""LiveStacker.compatible_calibration on stacks opened with astropy-written masters: which masters
a prospective light keeps and the reasons for the others."""
import numpy as np
import pytest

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
    (light(camera_temp_c=-5.0, exposure_seconds=300.0), None, ["bias", "flat"],
     ["dark set aside: temperature light=-5C master=-10C"]),
    (light(camera_temp_c=-5.0), quorb.MatchTolerances(dark_temperature_c=6.0),
     ["bias", "dark", "flat"], []),
    (light(camera_temp_c=-13.5), None, ["bias", "flat"],
     ["dark set aside: temperature light=-13.5C master=-10C"]),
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
