"""Python calibration matching: signatures, tolerances, match rules, mismatch texts, subsets,
proximity order and the flat pedestal fit."""
import math
import re

import numpy as np
import pytest

import quorb
from quorb import FrameSignature as Sig
from quorb import MatchTolerances


def test_tolerance_defaults_and_conversions():
    t = MatchTolerances()
    assert (t.exposure_seconds, t.exposure_fraction, t.dark_temperature_c, t.master_temperature_c,
            t.rotation_deg, t.focal_length_mm, t.flat_session_seconds) == (0.05, 0.001, 3.0, 1.0, 2.0, 1.0, 86400)
    assert MatchTolerances(None, None, None, None, None, None, None).flat_session_seconds == 86400
    with pytest.raises(OverflowError, match="^can't convert negative int to unsigned$"):
        MatchTolerances(flat_session_seconds=-1)
    with pytest.raises(TypeError, match="rotation_deg"):
        MatchTolerances(rotation_deg="2")
    assert math.isnan(MatchTolerances(rotation_deg=float("nan")).rotation_deg)


def test_signature_fields_and_repr():
    with pytest.raises(TypeError, match="gain"):
        Sig(gain=100.0)
    with pytest.raises(OverflowError, match="^int too big to convert$"):
        Sig(width=2**63)
    with pytest.raises(TypeError, match="camera"):
        Sig(camera=5)
    s = Sig(exposure_seconds=300, width=np.int64(4), camera=" Cam ")
    assert s.exposure_seconds == 300.0 and isinstance(s.exposure_seconds, float)
    assert s.width == 4 and s.camera == " Cam " and s.gain is None
    assert quorb.sensor_matches(Sig(camera=" Cam "), Sig(camera="cam"))
    assert repr(Sig(camera="Cam", gain=100, exposure_seconds=300.0)) == (
        'FrameSignature(camera="Cam", telescope=None, filter=None, size=NonexNone, channels=None, '
        "binning=NonexNone, gain=100, offset=None, readout_mode=None, bayer_pattern=None, "
        "focal_length_mm=None, rotation_deg=None, exposure_seconds=300, camera_temp_c=None, "
        "captured_at_unix=None)")
    assert repr(Sig(filter='a"b\\', rotation_deg=0.1 + 0.2)).count('filter="a\\"b\\\\"') == 1


@pytest.mark.parametrize("value", [0.1 + 0.2, 1e-7, 1e22, 123456.789, -0.0, 5e-324, 2.5])
def test_shortest_float_text(value):
    text = repr(Sig(focal_length_mm=value)).split("focal_length_mm=")[1].split(",")[0]
    expected = np.format_float_positional(value, trim="-")
    assert text == expected


def test_rotation_matches_table():
    nan = float("nan")
    cases = [((None, 5.0), True), ((nan, 5.0), True), ((359.0, 1.0), True), ((0.0, 3.0), False),
             ((0.0, 3.0, 3.0), True), ((359.5, 1.0, 2.0), True), ((101.93, 104.24), False)]
    for args, expected in cases:
        assert quorb.rotation_matches(*args) is expected, args
    with pytest.raises(TypeError, match=re.escape(
            "rotation_matches() missing 1 required positional argument: 'candidate'")):
        quorb.rotation_matches(1.0)


def test_match_rules():
    empty = Sig()
    assert quorb.sensor_matches(empty, empty) is False
    assert quorb.optics_match(empty, empty) is True
    light = Sig(width=4144, height=2822, gain=100, exposure_seconds=300.0, camera_temp_c=-10.0,
                focal_length_mm=800.0)
    dark = Sig(width=4144, height=2822, exposure_seconds=300.2, camera_temp_c=-7.0, focal_length_mm=801.0)
    assert quorb.sensor_matches(light, dark) is False
    assert quorb.sensor_matches(dark, light) is True
    assert quorb.exposure_matches(light, dark) is True
    assert quorb.exposure_matches(Sig(exposure_seconds=1.0), Sig(exposure_seconds=1.06)) is False
    assert quorb.temperature_matches(light, dark) is True
    assert quorb.temperature_matches(light, Sig(camera_temp_c=-6.9)) is False
    assert quorb.optics_match(light, dark) is True
    assert quorb.optics_match(light, dark, MatchTolerances(focal_length_mm=0.99)) is False
    assert quorb.optics_match(light, dark, tolerances=None) is True
    with pytest.raises(TypeError, match="reference"):
        quorb.sensor_matches(MatchTolerances(), light)
    with pytest.raises(TypeError, match="candidate"):
        quorb.optics_match(light, MatchTolerances())
    with pytest.raises(TypeError, match="tolerances"):
        quorb.optics_match(light, dark, light)


def test_mismatch_texts():
    assert quorb.describe_sensor_mismatch(Sig(gain=100), Sig(gain=200)) == "gain light=100 master=200"
    assert quorb.describe_sensor_mismatch(Sig(gain=100), Sig()) == "gain light=100, master did not record one"
    assert quorb.describe_sensor_mismatch(Sig(width=4144, binning_x=1), Sig(width=6248, binning_x=2)) == (
        "width light=4144 master=6248; binning x light=1 master=2")
    s = Sig(camera="x", gain=3)
    assert quorb.describe_sensor_mismatch(s, s) == "the sensor signatures disagree"
    assert quorb.describe_optics_mismatch(Sig(rotation_deg=101.93), Sig(rotation_deg=104.24)) == (
        "rotation light=101.93deg master=104.24deg (2.31 deg apart, tolerance 2.00)")
    assert quorb.describe_optics_mismatch(Sig(rotation_deg=359.0), Sig(rotation_deg=1.0),
                                          MatchTolerances(rotation_deg=1.0)) == (
        "rotation light=359deg master=1deg (2.00 deg apart, tolerance 1.00)")
    assert quorb.describe_optics_mismatch(Sig(focal_length_mm=800), Sig()) == (
        "focal length light=800mm, master did not record one")
    assert quorb.describe_optics_mismatch(Sig(), Sig()) == "the optical signatures disagree"


def test_coherent_subsets():
    darks = [Sig(camera_temp_c=t) for t in (-5.0, -10.0, -10.3)]
    assert quorb.coherent_subset_indices(darks) == [1, 2]
    assert quorb.coherent_subset_indices([]) == []
    picked = quorb.coherent_subset(darks, minimum=2)
    assert [p.camera_temp_c for p in picked] == [-10.0, -10.3]
    assert all(p is not d for p in picked for d in darks)
    flats = [Sig(rotation_deg=r, captured_at_unix=1000 + 600 * i) for i, r in enumerate((10.0, 11.5, 359.5))]
    assert quorb.coherent_subset_indices(flats, flats=True, minimum=3) == [0, 1]
    assert quorb.coherent_subset_indices(flats, np.bool_(False), 3) == [0, 1, 2]
    # flats defaults to False: the rotations are not compared.
    assert quorb.coherent_subset_indices(flats, minimum=3) == [0, 1, 2]
    with pytest.raises(TypeError,
                       match="^argument 'flats': 'int' object cannot be converted to 'bool'$"):
        quorb.coherent_subset_indices(flats, flats=1)
    with pytest.raises(OverflowError, match="^can't convert negative int to unsigned$"):
        quorb.coherent_subset_indices(flats, minimum=-1)
    with pytest.raises(TypeError, match="candidates"):
        quorb.coherent_subset_indices("abc")
    with pytest.raises(TypeError, match="candidates"):
        quorb.coherent_subset_indices([flats[0], 3])


def test_sort_by_proximity():
    times = [1300, None, 900, 1100, None]
    frames = [Sig(captured_at_unix=t, gain=i) for i, t in enumerate(times)]
    assert [f.gain for f in quorb.sort_by_proximity(frames, 1000)] == [2, 3, 0, 1, 4]
    same = quorb.sort_by_proximity(frames)
    assert [f.gain for f in same] == [0, 1, 2, 3, 4] and same[0] is not frames[0]
    extreme = [Sig(captured_at_unix=-2**63, gain=0), Sig(gain=1), Sig(captured_at_unix=0, gain=2)]
    assert [f.gain for f in quorb.sort_by_proximity(extreme, reference_unix=2**63 - 1)] == [2, 0, 1]


def tiled(w, h, levels, pedestal, gain):
    ys, xs = np.indices((h, w))
    tile = (ys // 8) * (w // 8 + 1) + xs // 8
    flat = np.asarray(levels, np.float32)[tile % len(levels)]
    return (pedestal + gain * flat).astype(np.float32), flat


def test_fit_flat_pedestal():
    light, flat = tiled(48, 48, [0.75, 1.0, 1.25], 100, 1000)
    assert quorb.fit_flat_pedestal(light, flat) == 100.0
    assert quorb.fit_flat_pedestal(light=light, flat=flat) == 100.0
    assert quorb.fit_flat_pedestal(*tiled(48, 40, [0.75, 1.0, 1.25], 100, 1000)) is None
    assert quorb.fit_flat_pedestal(*tiled(64, 64, [0.75, 1.0, 1.25], 100, -1000)) is None
    mono = np.zeros((480, 640), np.float32)
    with pytest.raises(ValueError, match="^invalid image: light is 640x480 but the flat is 320x240$"):
        quorb.fit_flat_pedestal(mono, np.zeros((240, 320), np.float32))
    with pytest.raises(ValueError, match="^invalid image: the pedestal fit needs mono frames; debayer a colour frame first$"):
        quorb.fit_flat_pedestal(np.zeros((480, 640, 3), np.float32), np.zeros((240, 320), np.float32))
    with pytest.raises(TypeError, match="light"):
        quorb.fit_flat_pedestal(mono.astype(np.float64), mono)
    with pytest.raises(TypeError, match="flat"):
        quorb.fit_flat_pedestal(mono, [1.0])


def test_docstrings_and_registration():
    assert quorb.FrameSignature.__doc__.startswith("What a frame was shot with")
    assert quorb.fit_flat_pedestal.__text_signature__ == "(light, flat)"
    assert quorb.coherent_subset_indices.__text_signature__ == "(candidates, flats=False, minimum=2, tolerances=None)"
    names = ["FrameSignature", "MatchTolerances", "sensor_matches", "optics_match", "rotation_matches",
             "describe_sensor_mismatch", "describe_optics_mismatch", "exposure_matches", "temperature_matches",
             "coherent_subset", "coherent_subset_indices", "sort_by_proximity", "fit_flat_pedestal"]
    pos = [quorb.__all__.index(n) for n in names]
    assert pos == sorted(pos)
