"""The Python stacking interface: StackOptions, LiveStacker fed from arrays and files, the
pipelined push against single pushes, snapshots, finishing, and stack_fits end to end on
astropy-written lights with masters, outputs read back by astropy, xisf, Pillow and tifffile."""
import ast
import inspect
import json
import pathlib
import shutil
import struct
import sys
import threading

import numpy as np
import pytest
import zstandard

import _tools
import quorb

fits = pytest.importorskip("astropy.io.fits")

SHAPE = (200, 260)
SIGMA = 2.0


def render(xy, rng=None, background=100.0, shape=SHAPE):
    h, w = shape
    img = np.full(shape, background, np.float64)
    if rng is not None:
        img += rng.normal(0, SIGMA, shape)
    yy, xx = np.mgrid[0:h, 0:w]
    for k, (x, y) in enumerate(xy):
        if -10 < x < w + 10 and -10 < y < h + 10:
            x0, y0 = int(x), int(y)
            ys, xs = slice(max(0, y0 - 8), max(0, y0 + 9)), slice(max(0, x0 - 8), max(0, x0 + 9))
            img[ys, xs] += (3000 - 15 * k) * np.exp(
                -((xx[ys, xs] - x) ** 2 + (yy[ys, xs] - y) ** 2) / (2 * 1.4**2))
    return img.astype(np.float32)


def to_frame(ref_xy, th, tx, ty):
    c, si = np.cos(th), np.sin(th)
    d = ref_xy - [tx, ty]
    return np.column_stack([c * d[:, 0] + si * d[:, 1], -si * d[:, 0] + c * d[:, 1]])


WCS = {"CTYPE1": "RA---TAN", "CTYPE2": "DEC--TAN", "CRPIX1": 130.0, "CRPIX2": 100.0,
       "CRVAL1": 83.8, "CRVAL2": -5.4, "CD1_1": -2.0e-4, "CD1_2": 0.0, "CD2_1": 0.0,
       "CD2_2": 2.0e-4}


def write(path, img, header=None):
    fits.PrimaryHDU(img, header=fits.Header(header or {})).writeto(path, overwrite=True)
    return str(path)


@pytest.fixture(scope="module")
def field():
    rng = np.random.default_rng(29)
    ref_xy = np.column_stack([rng.uniform(12, 248, 120), rng.uniform(12, 188, 120)])
    return rng, ref_xy


@pytest.fixture(scope="module")
def night(tmp_path_factory, field):
    """12 lights (one with a trail, one under cloud, one rotated 40 degrees) and masters; the
    master dark holds the bias as a raw dark does."""
    rng, ref_xy = field
    d = tmp_path_factory.mktemp("night")
    bias_level, dark_level = 10.0, 5.0
    flat = (1.0 + 0.1 * np.linspace(-1, 1, SHAPE[1])[None, :] * np.ones(SHAPE)).astype(np.float32)
    bias = write(d / "bias.fits", np.full(SHAPE, bias_level, np.float32), {"IMAGETYP": "BIAS"})
    dark = write(d / "dark.fits", np.full(SHAPE, bias_level + dark_level, np.float32),
                 {"IMAGETYP": "DARK", "EXPTIME": 60.0})
    flat_path = write(d / "flat.fits", flat * 20000.0, {"IMAGETYP": "FLAT"})
    lights, truth = [], render(ref_xy)
    for k in range(12):
        th = 0.0 if k == 0 else np.deg2rad(rng.uniform(-1.0, 1.0))
        tx, ty = (0.0, 0.0) if k == 0 else rng.uniform(-5, 5, 2)
        if k == 7:
            th = np.deg2rad(40.0)
        sky = render(to_frame(ref_xy, th, tx, ty), rng)
        if k == 10:
            sky[50:52, 20:240] += 500.0  # satellite trail
        if k == 9:
            sky = (100.0 + rng.normal(0, SIGMA, SHAPE)).astype(np.float32)  # clouded out
        raw = sky * flat + bias_level + dark_level
        header = {"IMAGETYP": "LIGHT", "EXPTIME": 60.0, **(WCS if k == 0 else {})}
        lights.append(write(d / f"light{k:02d}.fits", raw.astype(np.float32), header))
    return {"dir": d, "lights": lights, "bias": bias, "dark": dark, "flat": flat_path,
            "truth": truth}


# --- StackOptions -------------------------------------------------------------------------------

def test_stack_options_defaults_repr_and_getters():
    o = quorb.StackOptions()
    assert repr(o) == ('StackOptions(normalization="global", rejection="delta-sigma", '
                       'maximum_drift_pixels=256.0, maximum_drift_fraction=0.150)')
    assert o.local_tile_size is None and o.demosaic == "vng"
    lb = quorb.StackOptions(normalization="local_background", rejection="delta_sigma")
    assert (lb.normalization, lb.local_tile_size, lb.rejection) == ("local-background", 256,
                                                                    "delta-sigma")
    if sys.version_info >= (3, 10):  # CPython 3.9 drops the signature of a heap type's docstring
        sig = quorb.StackOptions.__text_signature__
        assert sig.startswith('(*, normalization="global", local_tile_size=256')
        assert sig.endswith('minimum_overlap=0.60, minimum_normalization_gain=0.25, '
                            'maximum_normalization_gain=4.0, minimum_integrated_fraction=0.50, '
                            'demosaic="vng")')


# The keywords in signature order with their defaults as the signature writes them, and where the
# saved stack options hold each value (None: read through an attribute) and whether it is kept
# as a 32-bit float.
OPTION_DEFAULTS = [
    ("normalization", '"global"', ("normalization", "mode"), False),
    ("local_tile_size", "256", None, False),
    ("rejection", '"delta-sigma"', ("rejection", "mode"), False),
    ("sigma_low", "3.0", ("rejection", "options", "low_sigma"), True),
    ("sigma_high", "3.0", ("rejection", "options", "high_sigma"), True),
    ("rejection_warmup", "5", ("rejection", "options", "warmup_samples"), False),
    ("rejection_minimum_sigma", "1.0e-6", ("rejection", "options", "minimum_sigma"), True),
    ("detection_sigma", "4.0", ("registration", "detection_sigma"), True),
    ("maximum_stars", "200", ("registration", "maximum_stars"), False),
    ("triangle_stars", "24", ("registration", "triangle_stars"), False),
    ("descriptor_tolerance", "0.015", ("registration", "descriptor_tolerance"), False),
    ("scale_tolerance", "0.08", ("registration", "scale_tolerance"), False),
    ("match_tolerance_pixels", "2.5", ("registration", "match_tolerance_pixels"), False),
    ("maximum_drift_pixels", "256.0", ("registration", "maximum_drift_pixels"), False),
    ("maximum_drift_fraction", "0.15", ("registration", "maximum_drift_fraction"), False),
    ("minimum_matches", "6", ("registration", "minimum_matches"), False),
    ("maximum_candidates", "384", ("registration", "maximum_candidates"), False),
    ("maximum_registration_rms", "2.0", ("acceptance", "maximum_registration_rms_pixels"), False),
    ("maximum_scale_deviation", "0.04", ("acceptance", "maximum_scale_deviation"), False),
    ("maximum_rotation_degrees", "10.0", ("acceptance", "maximum_rotation_degrees"), False),
    ("minimum_overlap", "0.60", ("acceptance", "minimum_overlap_fraction"), True),
    ("minimum_normalization_gain", "0.25", ("acceptance", "minimum_normalization_gain"), True),
    ("maximum_normalization_gain", "4.0", ("acceptance", "maximum_normalization_gain"), True),
    ("minimum_integrated_fraction", "0.50", ("acceptance", "minimum_integrated_fraction"), True),
    ("demosaic", '"vng"', None, False),
]


def saved_options(ref, options, path):
    """The engine options behind `options` as the metadata of a saved context carries them."""
    quorb.LiveStacker.from_array(ref, options=options).save_context(str(path))
    data = path.read_bytes()
    assert data[:8] == b"DAVEVIVO"
    stream = zstandard.ZstdDecompressor().decompress(data[12:])
    (length,) = struct.unpack_from("<Q", stream, 0)
    return json.loads(stream[8:8 + length])["options"]


def test_stack_options_defaults_are_the_stored_values(field, tmp_path):
    _, ref_xy = field
    ref = render(ref_xy, np.random.default_rng(5))
    stored = saved_options(ref, quorb.StackOptions(), tmp_path / "defaults.ctx")
    # The engine's own defaults are the same value, and the fixed fields keep their defaults.
    assert saved_options(ref, None, tmp_path / "engine.ctx") == stored
    assert stored["cosmetic"] is None
    assert not {"weighting", "cfa_integration", "interpolation", "demosaic"} & stored.keys()
    if sys.version_info >= (3, 10):  # CPython 3.9 drops the signature of a heap type's docstring
        assert quorb.StackOptions.__text_signature__ == (
            "(*, " + ", ".join(f"{name}={text}" for name, text, _, _ in OPTION_DEFAULTS) + ")")
        params = inspect.signature(quorb.StackOptions).parameters
        assert list(params) == [name for name, _, _, _ in OPTION_DEFAULTS]
        for name, text, _, _ in OPTION_DEFAULTS:
            assert params[name].kind is inspect.Parameter.KEYWORD_ONLY
            assert params[name].default == ast.literal_eval(text), name
    for name, text, where, narrowed in OPTION_DEFAULTS:
        if where is None:
            continue
        want, got = ast.literal_eval(text), stored
        for key in where:
            got = got[key]
        if narrowed:
            assert np.float32(got) == np.float32(want), name
        else:
            assert (type(got), got) == (type(want), want), name
    assert quorb.StackOptions(normalization="local").local_tile_size == 256
    assert quorb.StackOptions().demosaic == "vng"


COUNTS = ["local_tile_size", "rejection_warmup", "maximum_stars", "triangle_stars",
          "minimum_matches", "maximum_candidates"]
NUMBERS = ["sigma_low", "sigma_high", "rejection_minimum_sigma", "detection_sigma",
           "descriptor_tolerance", "scale_tolerance", "match_tolerance_pixels",
           "maximum_drift_pixels", "maximum_drift_fraction", "maximum_registration_rms",
           "maximum_scale_deviation", "maximum_rotation_degrees", "minimum_overlap",
           "minimum_normalization_gain", "maximum_normalization_gain",
           "minimum_integrated_fraction"]


@pytest.mark.parametrize("name", COUNTS)
def test_count_keywords_take_indices_refuse_floats_and_negatives(name):
    value = {"local_tile_size": 300, "rejection_warmup": 7}.get(name, 40)
    quorb.StackOptions(**{name: value})
    if name not in ("triangle_stars", "minimum_matches", "rejection_warmup", "maximum_stars"):
        quorb.StackOptions(**{name: True})  # bool is an index
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        quorb.StackOptions(**{name: float(value)})
    with pytest.raises(OverflowError):
        quorb.StackOptions(**{name: -1})
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        quorb.StackOptions(**{name: None})


@pytest.mark.parametrize("name", NUMBERS)
def test_number_keywords_take_ints_and_refuse_none_and_text(name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        quorb.StackOptions(**{name: None})
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        quorb.StackOptions(**{name: "1"})


def test_warmup_beyond_u32_is_out_of_range():
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        quorb.StackOptions(rejection_warmup=2**32)


@pytest.mark.parametrize("kwargs, message", [
    ({"normalization": "Global"},
     "normalization must be 'none', 'global', 'local', or 'local-background', not \"Global\""),
    ({"demosaic": "VNG"}, "demosaic must be 'vng', 'mhc', or 'bilinear', not \"VNG\""),
    ({"rejection": "sigma"}, "rejection must be 'none' or 'delta-sigma', not \"sigma\""),
    ({"normalization": "local", "local_tile_size": 15},
     "stacking error: local normalization tile size must be at least 16 pixels"),
    ({"sigma_low": -1.0}, "stacking error: invalid delta-sigma options"),
    ({"rejection_warmup": 1}, "stacking error: invalid delta-sigma options"),
    ({"minimum_matches": 10, "maximum_stars": 9}, "invalid registration options"),
    ({"maximum_drift_fraction": 1.01}, "invalid registration options"),
    ({"scale_tolerance": 1.0}, "invalid registration options"),
    ({"minimum_normalization_gain": 2.0, "maximum_normalization_gain": 1.0},
     "stacking error: invalid frame acceptance criteria"),
    ({"minimum_overlap": 1e40}, "stacking error: invalid frame acceptance criteria"),
    ({"maximum_rotation_degrees": float("nan")}, "stacking error: invalid frame acceptance criteria"),
])
def test_invalid_options_are_value_errors(kwargs, message):
    with pytest.raises(ValueError) as e:
        quorb.StackOptions(**kwargs)
    assert str(e.value).endswith(message)


@pytest.mark.parametrize("kwargs", [
    {"normalization": "local", "local_tile_size": 16},
    {"normalization": "global", "local_tile_size": 15},
    {"rejection": "none", "sigma_low": -1.0},
    {"rejection_warmup": 2},
    {"minimum_matches": 10, "maximum_stars": 10},
    {"maximum_drift_fraction": 1.0},
    {"minimum_normalization_gain": 2.0, "maximum_normalization_gain": 2.0},
])
def test_edge_values_are_accepted(kwargs):
    quorb.StackOptions(**kwargs)


def test_stack_options_refuses_positional_arguments():
    with pytest.raises(TypeError):
        quorb.StackOptions(3.0)


# --- classes and StackError --------------------------------------------------------------------

def test_stack_error_and_classes_without_constructor():
    assert issubclass(quorb.StackError, RuntimeError)
    assert quorb.StackError.__doc__ == "Calibration, registration, or stacking failed."
    assert (quorb.StackError.__module__, quorb.StackError.__name__) == ("quorb", "StackError")
    for cls in (quorb.StackResult, quorb.FrameDisposition, quorb.PipelineReport,
                quorb.StackSnapshot):
        with pytest.raises(TypeError):
            cls()
    assert str(inspect.signature(quorb.stack_fits)) == (
        "(images, output, *, options=None, bias=None, dark=None, flat=None, "
        "dark_exposure_seconds=None, reference_image=None, reference='first')")


# --- LiveStacker from arrays ---------------------------------------------------------------------

def test_from_array_push_snapshot_and_finish(field):
    rng, ref_xy = field
    ref = render(ref_xy, rng)
    s = quorb.LiveStacker.from_array(ref)
    assert (s.accepted_frames, s.rejected_frames, s.reference_integrated) == (1, 0, True)
    assert repr(s) == "LiveStacker(shape=260x200x1, accepted_frames=1, rejected_frames=0)"
    snap = s.snapshot()
    assert repr(snap) == "StackSnapshot(shape=260x200x1, accepted_frames=1, rejected_frames=0)"
    assert snap.coverage.max() == 1 and snap.coverage.dtype == np.uint32
    assert np.all(snap.variance == 0.0)
    a, b = snap.image, snap.image
    assert a is not b and np.array_equal(a, b)
    a[:] = 0
    assert not np.array_equal(snap.image, a)
    d = s.push(render(to_frame(ref_xy, 0.01, 2.0, -1.0), rng))
    assert d and d.accepted and d.source is None and d.reason is None
    assert abs(d.rotation_degrees - np.rad2deg(0.01)) < 0.05
    assert repr(d) == (f"FrameDisposition(accepted=True, matched_stars={d.matched_stars}, "
                       f"rms_pixels={d.registration_rms_pixels:.3f})")
    bad = s.push(np.zeros(SHAPE + (3,), np.float32))
    assert not bad and bad.matched_stars is None
    assert bad.reason == "incompatible image: frame has 3 channel(s) but stack has 1"
    assert repr(bad) == ('FrameDisposition(accepted=False, reason="incompatible image: frame has '
                         '3 channel(s) but stack has 1")')
    with pytest.raises(TypeError, match="argument 'image'"):
        s.push(ref.astype(np.float64))
    with pytest.raises(ValueError, match=r"image arrays must have shape \(height, width\)"):
        s.push(np.zeros(SHAPE + (4,), np.float32))
    # Python feeds such a stack with push, which the refusal names.
    prepared_only = ("^stacking error: this stack was started from prepared pixels; use push for "
                     "every later frame$")
    with pytest.raises(quorb.StackError, match=prepared_only):
        s.push_fits_pipelined([])
    with pytest.raises(quorb.StackError, match=prepared_only):
        s.push_fits_pipelined(["never-read.fits"])
    with pytest.raises(quorb.StackError, match=prepared_only):
        s.push_fits("never-read.fits")
    final = s.finish()
    assert (final.accepted_frames, final.rejected_frames) == (2, 1)
    assert repr(s) == "LiveStacker(finished=True)"
    with pytest.raises(RuntimeError, match="live stack has already been finished"):
        s.accepted_frames
    with pytest.raises(RuntimeError, match="^live stack has already been finished$"):
        s.push_fits("x.fits")
    with pytest.raises(quorb.StackError, match="^stacking error: live stack has already been"):
        s.push(ref)
    with pytest.raises(quorb.StackError, match="^stacking error: live stack has already been"):
        s.push_fits_pipelined([])
    with pytest.raises(RuntimeError, match="live stack has already been finished"):
        s.finish()


@pytest.mark.parametrize("shape, message", [
    ((20, 30, 1), "image arrays must have shape (height, width) or (height, width, 3)"),
    ((30,), "image arrays must have shape (height, width) or (height, width, 3)"),
    ((0, 10), "invalid image: dimensions must be non-zero and channels must be 1 or 3"),
])
def test_from_array_refusals(shape, message):
    with pytest.raises(ValueError) as e:
        quorb.LiveStacker.from_array(np.zeros(shape, np.float32))
    assert str(e.value) == message
    with pytest.raises(ValueError, match="image arrays must be C-contiguous"):
        quorb.LiveStacker.from_array(np.zeros((30, 20), np.float32).T)


# --- LiveStacker from files ---------------------------------------------------------------------

def test_constructor_argument_checks(night, tmp_path):
    with pytest.raises(ValueError, match="^dark_exposure_seconds requires dark$"):
        quorb.LiveStacker(tmp_path / "missing.fits", dark_exposure_seconds=0.0)
    with pytest.raises(ValueError, match="^duplicate input path "):
        quorb.LiveStacker(night["lights"][0], bias=night["bias"], flat=night["bias"])
    with pytest.raises(quorb.StackError, match="failed to read FITS frame"):
        quorb.LiveStacker(tmp_path / "missing.fits")


def test_push_fits_records_paths_and_pipelined_equals_sequential(night):
    lights = night["lights"]
    kw = dict(bias=night["bias"], dark=night["dark"], flat=night["flat"])
    one = quorb.LiveStacker(lights[0], **kw)
    assert (one.accepted_frames, one.reference_integrated) == (1, True)
    with pytest.raises(ValueError, match="has already been used by this stack"):
        one.push_fits(lights[0])
    singles = [one.push_fits(p) for p in lights[1:]]
    assert [d.source for d in singles] == [pathlib.Path(p) for p in lights[1:]]
    with pytest.raises(ValueError, match=f"FITS frame {lights[3]} has already been used"):
        one.push_fits(lights[3])
    two = quorb.LiveStacker(lights[0], **kw)
    outcomes, report = two.push_fits_pipelined(lights[1:] + [lights[2], "missing.fits"],
                                               workers=3)
    assert len(outcomes) == len(lights) + 1
    assert report.integrated + report.rejected + report.failed == len(outcomes)
    assert report.failed == 2
    assert outcomes[-2].reason == (f"stacking error: FITS frame {lights[2]} has already been "
                                   "used by this stack")
    assert "failed to read FITS frame missing.fits" in outcomes[-1].reason
    assert [d.accepted for d in outcomes[:-2]] == [d.accepted for d in singles]
    assert repr(report) == (f"PipelineReport(integrated={report.integrated}, "
                            f"rejected={report.rejected}, failed=2)")
    # A reason is quoted with its quotes and backslashes escaped.
    (quoted,), _ = two.push_fits_pipelined(['no "such" \\ frame.fits'])
    assert not quoted and quoted.reason.startswith('failed to read FITS frame no "such" \\ ')
    escaped = quoted.reason.replace("\\", "\\\\").replace('"', '\\"')
    assert repr(quoted) == f'FrameDisposition(accepted=False, reason="{escaped}")'
    a, b = one.snapshot(), two.snapshot()
    assert np.array_equal(a.image, b.image, equal_nan=True)
    assert np.array_equal(a.variance, b.variance) and np.array_equal(a.coverage, b.coverage)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        two.push_fits_pipelined("abc")
    with pytest.raises(OverflowError):
        two.push_fits_pipelined([], workers=-1)


def test_finish_refuses_inputs_and_keeps_the_stack_after_a_failed_write(night, tmp_path):
    s = quorb.LiveStacker(night["lights"][0], bias=night["bias"])
    s.push_fits(night["lights"][1])
    for target in (night["lights"][0], night["lights"][1], night["bias"]):
        with pytest.raises(ValueError, match="^output path must not refer to a stack input or "
                                             "calibration master$"):
            s.finish(target)
    with pytest.raises(quorb.StackError, match="failed to write FITS frame"):
        s.finish(tmp_path / "no-such-dir" / "out.fits")
    # A picture output names the format it was being written as.
    for name, kind in (("out.tif", "TIFF"), ("out.tiff", "TIFF"), ("out.png", "PNG")):
        target = tmp_path / "no-such-dir" / name
        with pytest.raises(quorb.StackError) as e:
            s.finish(target)
        assert str(e.value) == f"failed to write {kind} frame {target}: No such file or directory"
    assert s.accepted_frames == 2  # still usable
    snap = s.finish(tmp_path / "out.fits")
    assert snap.accepted_frames == 2
    with fits.open(tmp_path / "out.fits") as h:
        header = h[0].header
        assert [(k, header[k], header.comments[k]) for k in ("STACKCNT", "STACKREJ")] == [
            ("STACKCNT", 2, "accepted input frames"), ("STACKREJ", 0, "rejected input frames")]
        # The two counts first, then the reference's world coordinates in its own order.
        keys = list(header.keys())
        start = keys.index("STACKCNT")
        assert keys[start:start + 3] == ["STACKCNT", "STACKREJ", "CTYPE1"]
        assert np.array_equal(h[0].data.astype(np.float32), snap.image, equal_nan=True)


def _kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(field)


def test_finish_writes_the_output_without_a_second_copy_of_the_planes(field, tmp_path):
    rng, _ = field
    h, w = 1200, 1600
    xy = np.column_stack([rng.uniform(12, w - 12, 200), rng.uniform(12, h - 12, 200)])
    mono = render(xy, rng, shape=(h, w))
    s = quorb.LiveStacker.from_array(np.repeat(mono[:, :, None], 3, axis=2))
    del mono
    plane_kib = h * w * 3 * 4 // 1024
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # restart the peak resident size from here
    except OSError:
        pytest.skip("the peak resident size cannot be reset here")
    resident = _kib("VmRSS")
    snap = s.finish(tmp_path / "big.fits")
    # The file is written from the stack's own mean and the planes become the snapshot one at a
    # time: at most one plane comes on top (a copy of the stack for the file took two or more).
    assert _kib("VmHWM") - resident < 1.5 * plane_kib, (_kib("VmHWM") - resident, plane_kib)
    assert snap.accepted_frames == 1
    with fits.open(tmp_path / "big.fits") as f:
        assert np.array_equal(np.moveaxis(f[0].data.astype(np.float32), 0, -1), snap.image)


def test_borrow_error_while_push_fits_is_blocked_on_a_fifo(night, tmp_path):
    import os
    fifo = tmp_path / "frame.fits"
    os.mkfifo(fifo)
    s = quorb.LiveStacker(night["lights"][0])
    errors = []
    t = _tools.start_thread(lambda: errors.append(_catch(lambda: s.push_fits(fifo))))
    try:
        # The push holds the exclusive borrow while it waits for the FIFO's writer.
        deadline = 200
        while deadline:
            try:
                s.snapshot()
            except RuntimeError as e:
                assert str(e) == "Already mutably borrowed"
                break
            deadline -= 1
            threading.Event().wait(0.01)
        assert deadline, "snapshot never met the push's borrow"
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            s.push_fits(night["lights"][1])
    finally:
        _tools.feed_fifo(fifo, b"not a fits file", done=lambda: not t.is_alive())
        _tools.join(t)
    assert errors and isinstance(errors[0], quorb.StackError)
    s.push_fits(night["lights"][1])  # usable afterwards


@pytest.mark.usefixtures("ctrl_c")
def test_ctrl_c_during_a_pipelined_push_raises_and_leaves_the_stack_usable(night, tmp_path):
    import _thread
    import os
    lights = night["lights"]
    fifo = tmp_path / "slow.fits"
    os.mkfifo(fifo)
    s = quorb.LiveStacker(lights[0])
    returned = threading.Event()

    def interrupt_then_release():
        threading.Event().wait(0.3)
        _thread.interrupt_main()
        _tools.feed_fifo(fifo, b"not a fits file", done=returned.is_set)

    t = _tools.start_thread(interrupt_then_release)
    try:
        with pytest.raises(KeyboardInterrupt):
            s.push_fits_pipelined([lights[1], fifo] + lights[2:], workers=1)
    finally:
        returned.set()
        _tools.join(t)
    # Frames after the interruption were never read: they can be pushed now.
    integrated = s.accepted_frames + s.rejected_frames
    assert integrated < len(lights)
    outcomes, report = s.push_fits_pipelined(lights[2:])
    assert report.failed < len(lights) - 2
    assert s.snapshot().accepted_frames >= 2


def _catch(fn):
    try:
        fn()
    except Exception as e:  # noqa: BLE001 - handed back to the test
        return e
    return None


# --- stack_fits ---------------------------------------------------------------------------------

def test_stack_fits_argument_checks(night, tmp_path):
    lights = night["lights"]
    out = tmp_path / "o.fits"
    with pytest.raises(ValueError, match="^stack_fits requires at least two light frames$"):
        quorb.stack_fits(lights[:1], out)
    with pytest.raises(ValueError, match=r'^reference must be "first" or "auto", not "Auto"$'):
        quorb.stack_fits(lights, out, reference="Auto")
    with pytest.raises(TypeError):
        quorb.stack_fits(lights, out, reference=None)
    with pytest.raises(ValueError, match="^dark_exposure_seconds requires dark$"):
        quorb.stack_fits(lights, out, dark_exposure_seconds=1.0)
    with pytest.raises(ValueError, match="^output path must not refer to an input frame$"):
        quorb.stack_fits(lights, night["bias"], bias=night["bias"])
    with pytest.raises(ValueError, match=f"^duplicate input path {lights[1]}$"):
        quorb.stack_fits([lights[0], lights[1], lights[1]], out)
    with pytest.raises(ValueError, match="^output path must not refer to the reference image$"):
        quorb.stack_fits(lights, out, reference_image=out)


def test_paths_are_compared_by_the_files_they_name(night, tmp_path, monkeypatch):
    # Copies named absolutely and, from their own directory, relatively.
    names = ["light0.fits", "light1.fits", "light2.fits", "bias.fits", "dark.fits", "flat.fits"]
    for name, source in zip(names, night["lights"][:3] + [night[k] for k in ("bias", "dark",
                                                                             "flat")]):
        shutil.copyfile(source, tmp_path / name)
    monkeypatch.chdir(tmp_path)
    full = {name: str(tmp_path / name) for name in names}
    lights = [full["light0.fits"], full["light1.fits"], full["light2.fits"]]
    with pytest.raises(ValueError, match="^duplicate input path light1.fits$"):
        quorb.stack_fits(lights[:2] + ["light1.fits"], tmp_path / "o.fits")
    with pytest.raises(ValueError, match="^output path must not refer to an input frame$"):
        quorb.stack_fits(lights[:2], "bias.fits", bias=full["bias.fits"])
    with pytest.raises(ValueError, match="^output path must not refer to an input frame$"):
        quorb.stack_fits(["light1.fits", lights[2]], lights[1])
    with pytest.raises(ValueError, match="^duplicate input path flat.fits$"):
        quorb.LiveStacker(lights[0], bias=full["flat.fits"], flat="flat.fits")
    with pytest.raises(ValueError, match="^duplicate input path dark.fits$"):
        quorb.stack_fits(lights, tmp_path / "o.fits", reference_image=full["dark.fits"],
                         dark="dark.fits")


# Two faults at once: the check that comes first in the argument phase names its own.
FIRST_FAILURES = [
    (lambda n, out: dict(images=n["lights"][:1], output=out, reference="Auto"),
     lambda n, out: "stack_fits requires at least two light frames"),
    (lambda n, out: dict(images=n["lights"], output=out, reference="Auto",
                         dark_exposure_seconds=1.0),
     lambda n, out: 'reference must be "first" or "auto", not "Auto"'),
    (lambda n, out: dict(images=n["lights"], output=n["bias"], bias=n["bias"],
                         dark_exposure_seconds=1.0),
     lambda n, out: "dark_exposure_seconds requires dark"),
    # The walk goes light by light: a repeat before the light that is the output.
    (lambda n, out: dict(images=[n["lights"][0], n["lights"][0], n["lights"][1]],
                         output=n["lights"][1]),
     lambda n, out: f"duplicate input path {n['lights'][0]}"),
    (lambda n, out: dict(images=[n["lights"][0], n["lights"][1], n["lights"][0]],
                         output=n["lights"][1]),
     lambda n, out: "output path must not refer to an input frame"),
    (lambda n, out: dict(images=n["lights"][:2] + [str(out)], output=out, reference_image=out),
     lambda n, out: "output path must not refer to an input frame"),
]


@pytest.mark.parametrize("arguments, message", FIRST_FAILURES)
def test_stack_fits_reports_the_first_failed_check(night, tmp_path, arguments, message):
    out = tmp_path / "o.fits"
    kwargs = arguments(night, out)
    with pytest.raises(ValueError) as e:
        quorb.stack_fits(kwargs.pop("images"), kwargs.pop("output"), **kwargs)
    assert str(e.value) == message(night, out)
    assert not out.exists()


@pytest.mark.parametrize("suffix", [".fits", ".xisf", ".png", ".tif"])
def test_stack_fits_end_to_end(night, tmp_path, suffix):
    lights = night["lights"]
    out = tmp_path / f"stack{suffix}"
    r = quorb.stack_fits(lights, str(out), bias=night["bias"], dark=night["dark"],
                         flat=night["flat"])
    assert r.output == pathlib.Path(str(out)) and r.reference_light == pathlib.Path(lights[0])
    assert len(r.frames) == 11 and r.frames is not r.frames
    rejected = {pathlib.Path(d.source).name for d in r.frames if not d.accepted}
    assert rejected == {"light07.fits", "light09.fits"}
    assert (r.accepted_frames, r.rejected_frames) == (10, 2)
    assert (r.width, r.height, r.channels) == (260, 200, 1)
    trail = next(d for d in r.frames if d.source.name == "light10.fits")
    assert trail.accepted and trail.rejected_samples > 200
    assert repr(r) == (f'StackResult(output="{out}", accepted_frames=10, rejected_frames=2, '
                       "shape=260x200x1)")
    if suffix == ".fits":
        with fits.open(out) as h:
            data = h[0].data.astype(np.float64)
            assert h[0].header["STACKCNT"] == 10 and h[0].header["STACKREJ"] == 2
            from astropy.wcs import WCS as AWCS
            w = AWCS(h[0].header)
            assert np.allclose(w.wcs.crval, [83.8, -5.4]) and np.allclose(w.wcs.crpix, [130, 100])
        inner = (slice(20, -20), slice(20, -20))
        resid = data[inner] - night["truth"][inner]
        # Ten frames: the sky's noise in the mean is about 2/sqrt(10) (star cores are smoothed by
        # resampling, so the sky is where the mean is checked against the truth).
        sky = night["truth"][inner] < 101.0
        assert abs(np.median(resid[sky])) < 0.5 and np.std(resid[sky]) < 1.5
    elif suffix == ".xisf":
        xisf = pytest.importorskip("xisf")
        img = xisf.XISF(str(out)).read_image(0)
        assert img.shape[:2] == (200, 260)
    elif suffix == ".png":
        from PIL import Image
        with Image.open(out) as im:
            assert im.size == (260, 200)
    else:
        tifffile = pytest.importorskip("tifffile")
        assert tifffile.imread(out).shape[:2] == (200, 260)


def test_stack_fits_with_a_reference_image(night, tmp_path):
    lights = night["lights"]
    r = quorb.stack_fits(lights[:4], tmp_path / "r.fits", reference_image=lights[0])
    assert len(r.frames) == 4 and r.frames[0].source == pathlib.Path(lights[0])
    assert r.accepted_frames == 4


# --- opening against a reference image ----------------------------------------------------------

def test_open_with_reference_image_starts_empty_and_protects_the_reference(night, tmp_path):
    lights = night["lights"]
    s = quorb.LiveStacker.open_fits_with_reference_image(lights[0], lights[1],
                                                         bias=night["bias"])
    assert (s.accepted_frames, s.rejected_frames, s.reference_integrated) == (0, 0, False)
    assert s.push_fits(lights[1]).accepted
    assert s.push_fits(lights[0]).accepted  # the reference image may be pushed as well
    with pytest.raises(ValueError, match="must not refer to a stack input"):
        s.finish(night["bias"])
    assert s.finish(tmp_path / "aligned.fits").accepted_frames == 2
    with pytest.raises(ValueError, match=f"^duplicate input path {night['flat']}$"):
        quorb.LiveStacker.open_fits_with_reference_image(night["flat"], lights[1],
                                                         flat=night["flat"])


# Two faults at once in the constructors that open a stack from files: the first check wins.
OPENING_FAILURES = [
    (lambda n, ls: quorb.LiveStacker(ls[0], bias=n["bias"], flat=n["bias"],
                                     dark_exposure_seconds=1.0),
     lambda n, ls: "dark_exposure_seconds requires dark"),
    (lambda n, ls: quorb.LiveStacker.open_fits_with_reference_image(
        ls[0], ls[1], bias=n["bias"], flat=n["bias"], dark_exposure_seconds=1.0),
     lambda n, ls: "dark_exposure_seconds requires dark"),
    (lambda n, ls: quorb.LiveStacker.open_fits_with_reference_image_candidates(
        ls[0], [], dark_exposure_seconds=1.0),
     lambda n, ls: "at least one channel reference is required"),
    # The reference image and the masters are checked before any channel reference.
    (lambda n, ls: quorb.LiveStacker.open_fits_with_reference_image_candidates(
        n["bias"], [ls[1]], bias=n["bias"], flat=ls[1]),
     lambda n, ls: f"duplicate input path {n['bias']}"),
    # Then the channel references in list order, each with the masters.
    (lambda n, ls: quorb.LiveStacker.open_fits_with_reference_image_candidates(
        ls[0], [ls[1], ls[2]], bias=ls[2], flat=ls[1]),
     lambda n, ls: f"duplicate input path {ls[1]}"),
]


@pytest.mark.parametrize("opening, message", OPENING_FAILURES)
def test_opening_a_stack_reports_the_first_failed_check(night, opening, message):
    with pytest.raises(ValueError) as e:
        opening(night, night["lights"])
    assert str(e.value) == message(night, night["lights"])


def test_candidates_skip_refused_lights_and_name_the_one_used(night):
    lights = night["lights"]
    s, sel = quorb.LiveStacker.open_fits_with_reference_image_candidates(
        lights[0], [lights[9], lights[7], lights[2], lights[3]])
    assert (sel.index, sel.path) == (2, pathlib.Path(lights[2]))
    assert [(i, p) for i, p, _ in sel.skipped] == [(0, pathlib.Path(lights[9])),
                                                    (1, pathlib.Path(lights[7]))]
    assert sel.skipped[0][2].startswith("registration failed")
    assert repr(sel) == f'ChannelReferenceSelection(index=2, path="{lights[2]}", skipped=2)'
    with pytest.raises(TypeError):
        quorb.ChannelReferenceSelection()
    with pytest.raises(ValueError, match="^at least one channel reference is required$"):
        quorb.LiveStacker.open_fits_with_reference_image_candidates(lights[0], [])
    with pytest.raises(quorb.StackError) as e:
        quorb.LiveStacker.open_fits_with_reference_image_candidates(lights[0], [lights[9]])
    assert str(e.value).startswith("stacking error: channel reference could not be aligned to "
                                   "the reference image: ")
    with pytest.raises(quorb.StackError) as e:
        quorb.LiveStacker.open_fits_with_reference_image_candidates(
            lights[0], [lights[9], lights[7]])
    assert str(e.value).startswith("stacking error: none of 2 channel references could be "
                                   "aligned to the reference image; the first: registration")
    del s


def test_stack_fits_on_a_reference_image_fails_when_nothing_aligns(night, tmp_path):
    out = tmp_path / "none.fits"
    with pytest.raises(quorb.StackError, match="channel reference could not be aligned"):
        quorb.stack_fits([night["lights"][9], night["lights"][1]], out,
                         reference_image=night["lights"][0])
    assert not out.exists()


def test_stack_fits_tries_five_ranked_lights_against_a_reference_image(night, field, tmp_path):
    # Six lights turned 40 degrees: each is scored, and each is refused for its rotation.
    _, ref_xy = field
    rng = np.random.default_rng(41)
    turned = [write(tmp_path / f"turned{k}.fits",
                    render(to_frame(ref_xy, np.deg2rad(40.0), 1.0 + k, -2.0), rng))
              for k in range(6)]
    out = tmp_path / "none.fits"
    with pytest.raises(quorb.StackError) as e:
        quorb.stack_fits(turned, out, reference_image=night["lights"][0], reference="auto")
    assert str(e.value).startswith("stacking error: none of 5 channel references could be "
                                   "aligned to the reference image; the first: rotation deviation")
    assert not out.exists()


def test_save_and_open_context_round_trip(night, tmp_path):
    lights = night["lights"]
    kw = dict(bias=night["bias"], dark=night["dark"], flat=night["flat"])
    s = quorb.LiveStacker(lights[0], **kw)
    for p in lights[1:6]:
        s.push_fits(p)
    path = tmp_path / "night.ctx"
    s.save_context(str(path))
    assert path.stat().st_mode & 0o777 == 0o600
    back = quorb.LiveStacker.open_context(path)
    assert (back.accepted_frames, back.rejected_frames) == (s.accepted_frames, s.rejected_frames)
    a, b = s.snapshot(), back.snapshot()
    assert a.image.tobytes() == b.image.tobytes()
    assert a.variance.tobytes() == b.variance.tobytes()
    assert np.array_equal(a.coverage, b.coverage)
    # The reopened stack remembers its inputs and goes on taking frames.
    with pytest.raises(ValueError, match="has already been used by this stack"):
        back.push_fits(lights[3])
    back.push_fits(lights[6])
    assert back.accepted_frames + back.rejected_frames == s.accepted_frames + s.rejected_frames + 1
    # A context must not replace an input, and a broken file is a StackError naming it.
    with pytest.raises(quorb.StackError, match="context path must not replace a stack input"):
        s.save_context(lights[2])
    path.write_bytes(path.read_bytes()[:100])
    with pytest.raises(quorb.StackError, match=f"failed to read stack context {path}"):
        quorb.LiveStacker.open_context(path)
    assert quorb.LiveStacker.save_context.__text_signature__ == "($self, path)"
    assert quorb.LiveStacker.open_context.__text_signature__ == "(path)"
