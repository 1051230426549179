"""build_bias, build_dark and build_flat on astropy-written FITS sets: the masters bit for bit
against the NumPy replica of the combine, the master header read back by astropy and the xisf
package, the path checks, the engine's refusals, cancel callables and Ctrl-C."""
import _thread
import inspect
import os
import pathlib
import threading

import numpy as np
import pytest
from astropy.io import fits

import _tools
import quorb
from _tools import write_fits
from test_stacking_master import flat_clip, leave_one_out, noisy, normalize

F32 = np.float32

FIXED = [
    ("ZOVURAZI", "Quorb master frame kind"),
    ("QUORBVR", "Quorb master header schema"),
    ("NCOMBINE", "integrated calibration frames"),
    ("BIASSUB", "bias pedestal already removed"),
    ("DARKSUB", "dark or dark-flat already removed"),
    ("FLATNORM", "flat response normalized before combine"),
    ("REJMETH", "temporal sample rejection method"),
    ("CLIPLOW", "low sigma threshold"),
    ("CLIPHIGH", "high sigma threshold"),
    ("CLIPREJ", "rejected input samples"),
    ("CLIPACC", "accepted input samples"),
    ("CLIPFBK", "pixels using the fallback center"),
    ("STARMASK", "native per-input flat star masks"),
    ("MASKSAMP", "input samples excluded by masks"),
    ("EXPTIME", "master dark exposure seconds"),
    ("BAYERPAT", "raw color-filter-array layout"),
    ("XBAYROFF", "CFA horizontal origin offset"),
    ("YBAYROFF", "CFA vertical origin offset"),
]
COPIED = "copied from reference frame"


def write(path, data, **cards):
    return str(write_fits(path, data, **cards))


def master_cards(header):
    """(keyword, value, comment) of every card from ZOVURAZI on."""
    keys = list(header.keys())
    start = keys.index("ZOVURAZI")
    return [(keys[i], header[i], header.comments[i]) for i in range(start, len(keys))]


def read_master(path):
    with fits.open(path) as h:
        return h[0].data.astype(F32), h[0].header.copy()


def bits(a):
    return np.ascontiguousarray(a, F32).view(np.uint32)


def test_bias_master_bit_for_bit_with_its_header_and_result(tmp_path):
    rng = np.random.default_rng(7)
    frames = [noisy(rng, (12, 16), 500, 3) for _ in range(6)]
    frames[2][4, 5] = 9000  # a cosmic ray
    first = dict(IMAGETYP="Bias", CAMERA="cam A", TELESCOP="scope", GAIN=120, SET_TEMP=-10.0,
                 EXPTIME=0.5, XPOSURE=0.001, DATE_BEG="2026-01-02T03:04:05")
    paths = [write(tmp_path / f"b{i}.fits", f, **(first if i == 0 else {"IMAGETYP": "Bias"}))
             for i, f in enumerate(frames)]
    out = tmp_path / "bias master.fits"
    r = quorb.build_bias(paths, out)
    expected, stats, fallback = leave_one_out(frames)
    data, header = read_master(out)
    np.testing.assert_array_equal(bits(data), bits(expected))
    cards = master_cards(header)
    rejected = sum(s[1] for s in stats)
    assert rejected > 0
    values = [1, 6, False, False, False, "LEAVE_ONE_OUT", 3.0, 3.0, rejected,
              sum(s[0] for s in stats), fallback, False, 0]
    assert cards[:14] == [(k, v, c) for (k, c), v in zip(FIXED[:14], ["BIAS"] + values)]
    # No exposure from the engine: EXPTIME is copied, XPOSURE winning over EXPTIME.
    assert cards[14:] == [("INSTRUME", "cam A", COPIED), ("TELESCOP", "scope", COPIED),
                          ("GAIN", 120, COPIED), ("CCD-TEMP", -10.0, COPIED),
                          ("EXPTIME", 0.001, COPIED),
                          ("DATE-OBS", "2026-01-02T03:04:05", COPIED)]
    assert isinstance(r.output, pathlib.Path) and r.output == out
    assert (r.kind, r.width, r.height, r.channels, r.input_frames) == ("bias", 16, 12, 1, 6)
    assert (r.rejected_samples, r.fallback_pixels) == (rejected, fallback)
    assert r.accepted_samples == sum(s[0] for s in stats)
    assert (r.bias_subtracted, r.dark_subtracted, r.normalized) == (False, False, False)
    assert r.exposure_seconds is None
    assert r.input_statistics == [(a, b) for a, b, _ in stats]
    assert r.input_statistics is not r.input_statistics
    assert repr(r) == (f'MasterResult(kind="bias", output="{out}", input_frames=6, '
                       f"rejected_samples={rejected})")


@pytest.mark.parametrize("height, row_order", [(12, "BOTTOM-UP"), (11, "BOTTOM-UP"),
                                               (12, "TOP-DOWN")])
def test_dark_master_of_bayer_frames_writes_all_eighteen_cards(tmp_path, height, row_order):
    # The reader mirrors BAYERPAT under BOTTOM-UP for even heights and the header mirrors it
    # back, so the master declares the pattern its inputs declare.
    rng = np.random.default_rng(height)
    shape = (height, 16)
    bias = noisy(rng, shape, 100, 0.5)
    bias_path = write(tmp_path / "bias.fits", bias, ZOVURAZI="BIAS")
    raws = [np.clip(np.round(noisy(rng, shape, 1100, 8)), 0, 65535).astype(np.uint16)
            for _ in range(5)]
    raws[3][2, 7] = 60000
    cards = dict(IMAGETYP="Dark", EXPTIME=120.0, BAYERPAT="GBRG", XBAYROFF=1, ROWORDER=row_order,
                 INSTRUME="cam", CCDXBIN=2, FILTER="")
    paths = [write(tmp_path / f"d{i}.fits", r, **cards) for i, r in enumerate(raws)]
    r = quorb.build_dark(paths, tmp_path / "dark.fits", bias=bias_path)
    expected, stats, _ = leave_one_out([raw.astype(F32) - bias for raw in raws])
    data, header = read_master(tmp_path / "dark.fits")
    np.testing.assert_array_equal(bits(data), bits(expected))
    got = master_cards(header)
    assert [(k, c) for k, _, c in got[:18]] == FIXED
    assert [v for _, v, _ in got[:6]] == ["DARK", 1, 5, True, False, False]
    assert [v for _, v, _ in got[14:18]] == [120.0, "GBRG", 1, 0]
    # Canonical keywords already written are not copied again; ROWORDER is.
    assert got[18:] == [("INSTRUME", "cam", COPIED), ("XBINNING", 2, COPIED),
                        ("FILTER", "", COPIED), ("ROWORDER", row_order, COPIED)]
    assert (r.kind, r.exposure_seconds, r.bias_subtracted) == ("dark", 120.0, True)
    assert r.input_statistics == [(a, b) for a, b, _ in stats]


def test_flat_master_bit_for_bit_in_fits_and_xisf(tmp_path):
    xisf = pytest.importorskip("xisf")
    rng = np.random.default_rng(5)
    bias = noisy(rng, (10, 14), 200, 0.5)
    bias_path = write(tmp_path / "bias.fits", bias)
    vignette = np.linspace(0.8, 1.2, 14, dtype=F32)[None, :]
    frames = [(noisy(rng, (10, 14), 1.0, 0.01) * vignette * F32(20000 + 1000 * i) + bias)
              .astype(F32) for i in range(6)]
    frames[3][2, 2] += 30000
    paths = [write(tmp_path / f"f{i}.fits", f, IMAGETYP="Flat", EXPTIME=2.0, FILTER="Ha")
             for i, f in enumerate(frames)]
    kw = dict(bias=bias_path, sigma_low=2.5, sigma_high=3.0)
    r = quorb.build_flat(paths, tmp_path / "flat.fits", **kw)
    expected, rejected, fallback = flat_clip([normalize(f - bias) for f in frames], 2.5, 3.0)
    data, header = read_master(tmp_path / "flat.fits")
    np.testing.assert_array_equal(bits(data).ravel(), bits(expected))
    assert (r.rejected_samples, r.fallback_pixels, r.normalized) == (rejected, fallback, True)
    assert header["REJMETH"] == "MEDIAN_MAD" and header["CLIPLOW"] == 2.5
    assert header["FLATNORM"] is True and header["BIASSUB"] is True
    rx = quorb.build_flat(paths, tmp_path / "flat.xisf", **kw)
    assert repr(rx).endswith(f'output="{tmp_path / "flat.xisf"}", input_frames=6, '
                             f"rejected_samples={rejected})")
    x = xisf.XISF(str(tmp_path / "flat.xisf"))
    np.testing.assert_array_equal(bits(x.read_image(0)).ravel(), bits(expected))
    keywords = x.get_images_metadata()[0]["FITSKeywords"]
    ours = [(k, c) for k, _, c in master_cards(header)]
    start = list(keywords).index("ZOVURAZI")
    assert [(k, keywords[k][0]["comment"]) for k in list(keywords)[start:]] == ours


def test_path_checks_run_before_any_file_is_opened(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    a, b = str(tmp_path / "a.fits"), str(tmp_path / "b.fits")  # neither exists
    out = tmp_path / "out.fits"
    cases = [
        (quorb.build_bias, ([a, b, a], out), {}, f"duplicate input path {a}"),
        (quorb.build_bias, (["a.fits", a], out), {}, f"duplicate input path {a}"),
        (quorb.build_dark, ([a, b], out), dict(bias=out), "output path must not refer to an "
                                                          "input frame"),
        (quorb.build_bias, ([a, "out.fits"], out), {}, "output path must not refer to an input "
                                                       "frame"),
        (quorb.build_flat, ([a, b], out), dict(bias=a), f"duplicate input path {a}"),
        (quorb.build_flat, ([a, b], out), dict(bias=b, dark_flat=tmp_path / "." / "b.fits"),
         f"duplicate input path {tmp_path / '.' / 'b.fits'}"),
        # Refused after the conversions and before the path checks.
        (quorb.build_flat, ([a, a], out), dict(dark_flat_exposure_seconds=10.0),
         "dark_flat_exposure_seconds requires dark_flat"),
    ]
    for fn, args, kwargs, message in cases:
        with pytest.raises(ValueError) as e:
            fn(*args, **kwargs)
        assert str(e.value) == message, (args, kwargs)
    assert not out.exists()


def test_argument_conversion_and_signatures(tmp_path):
    out = tmp_path / "o.fits"
    with pytest.raises(TypeError, match="^argument 'images': Can't extract `str` to `Vec`$"):
        quorb.build_bias("abc", out)
    with pytest.raises(TypeError, match="^argument 'sigma_low': "):
        quorb.build_bias([], out, sigma_low=None)
    with pytest.raises(TypeError, match="^argument 'exposure_seconds': "):
        quorb.build_dark([], out, exposure_seconds="1")
    with pytest.raises(TypeError):
        quorb.build_bias([], out, 3.0)
    with pytest.raises(TypeError, match="No constructor defined for MasterResult"):
        quorb.MasterResult()
    assert str(inspect.signature(quorb.build_dark)) == (
        "(images, output, *, bias=None, exposure_seconds=None, sigma_low=3.0, sigma_high=3.0, "
        "cancel=None)")
    assert quorb.build_flat.__doc__ is None


def test_engine_refusals_are_stack_errors_and_write_nothing(tmp_path):
    z = np.zeros((8, 8), F32)
    a = [write(tmp_path / f"a{i}.fits", z + i) for i in range(3)]
    declared_dark = write(tmp_path / "declared-dark.fits", z, ZOVURAZI="DARK")
    declared_bias = write(tmp_path / "declared-bias.fits", z, ZOVURAZI="BIAS")
    subtracted = write(tmp_path / "subtracted.fits", z, ZOVURAZI="DARK", BIASSUB=True)
    out = tmp_path / "o.fits"
    missing = tmp_path / "missing.fits"
    cases = [
        (quorb.build_bias, a[:1], {}, "calibration error: at least two calibration frames are "
                                      "required"),
        (quorb.build_bias, a, dict(sigma_high=float("nan")),
         "calibration error: master rejection sigmas must be positive finite numbers"),
        (quorb.build_dark, a, dict(exposure_seconds=-1.0),
         "calibration error: master exposure must be a positive finite number"),
        (quorb.build_dark, a, dict(bias=declared_dark),
         "calibration error: expected a BIAS master but FITS declares DARK"),
        (quorb.build_flat, a, dict(dark_flat=declared_bias),
         "calibration error: expected a DARK master but FITS declares BIAS"),
        (quorb.build_flat, a, dict(dark_flat=subtracted),
         "calibration error: a bias-subtracted dark-flat also requires a master bias"),
        (quorb.build_dark, a, dict(bias=missing),
         f"failed to read FITS frame {missing}: io error: No such file or directory"),
    ]
    for fn, images, kwargs, message in cases:
        with pytest.raises(quorb.StackError) as e:
            fn(images, out, **kwargs)
        assert str(e.value) == message, kwargs
        assert not out.exists()
    target = tmp_path / "no-such-dir" / "o.fits"
    with pytest.raises(RuntimeError) as e:
        quorb.build_bias(a, target)
    assert str(e.value) == f"failed to write FITS frame {target}: io error: No such file or directory"


def test_cancel_callables(tmp_path, monkeypatch):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    rng = np.random.default_rng(2)
    paths = [write(tmp_path / f"f{i}.fits", noisy(rng, (40, 40), 1000, 5), IMAGETYP="Flat")
             for i in range(4)]
    out = tmp_path / "flat.fits"

    class Falsy:
        def __bool__(self):
            raise ArithmeticError("no truth")

    seen = []

    def after(n):
        def cancel():
            seen.append(sorted(p.name[:11] for p in scratch.iterdir()))
            return len(seen) > n
        return cancel

    cases = [(lambda: True, quorb.StackError, "cancelled by the caller"),
             (lambda: 1 / 0, ZeroDivisionError, "division by zero"),
             (5, TypeError, "'int' object is not callable"),
             (Falsy, ArithmeticError, "no truth"),
             (after(3), quorb.StackError, "cancelled by the caller")]
    for cancel, kind, message in cases:
        with pytest.raises(kind) as e:
            quorb.build_flat(paths, out, cancel=cancel)
        assert type(e.value) is kind and str(e.value) == message
        assert not out.exists() and list(scratch.iterdir()) == []
    assert len(seen) == 4
    # A cancel that never answers true is polled during the build, the scratch file present.
    seen.clear()
    quorb.build_flat(paths, out, cancel=after(10 ** 9))
    assert ["quorb-flat-"] in seen and list(scratch.iterdir()) == []


@pytest.mark.parametrize("builder", [quorb.build_bias, quorb.build_flat])
@pytest.mark.usefixtures("ctrl_c")
def test_ctrl_c_during_a_build_raises_keyboard_interrupt(tmp_path, monkeypatch, builder):
    # The third input is a FIFO: the build waits on it while the main thread is interrupted,
    # then reads a valid frame from it and polls the hook, which finds the pending signal.
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    rng = np.random.default_rng(4)
    paths = [write(tmp_path / f"f{i}.fits", noisy(rng, (30, 40), 1000, 5)) for i in range(6)]
    fifo = tmp_path / "slow.fits"
    os.mkfifo(fifo)
    frame_bytes = pathlib.Path(paths[2]).read_bytes()
    returned = threading.Event()

    def interrupt_then_release():
        threading.Event().wait(0.3)
        _thread.interrupt_main()
        _tools.feed_fifo(fifo, frame_bytes, done=returned.is_set)

    t = _tools.start_thread(interrupt_then_release)
    out = tmp_path / "master.fits"
    try:
        with pytest.raises(KeyboardInterrupt):
            builder(paths[:2] + [fifo] + paths[3:], out)
    finally:
        returned.set()
        _tools.join(t)
    assert not out.exists() and list(scratch.iterdir()) == []
