"""The RC Astro functions against a fake rc-astro program (tests/fixtures/rc_astro): locating it,
tool contracts and the value checks of every contract version, the exact command line, event
lines, progress, cancellation, status texts, and splitting an in-memory image."""
import _thread
import json
import os
import pathlib
import sys
import threading
import time

import numpy as np
import pytest
from astropy.io import fits

import quorb

FAKE = pathlib.Path(__file__).parent / "fixtures" / "rc_astro" / "fake_rc_astro.py"

PARAMS = [
    {"name": "stars", "type": "bool", "flag": "--stars", "label": "Stars", "description": "d"},
    {"name": "unscreen", "type": "bool", "flag": "--unscreen", "default": True},
    {"name": "strength", "type": "float", "flag": "--strength", "min": 0.0, "max": 1.0,
     "default": 0.5},
    {"name": "count", "type": "int", "flag": "--count", "min": 1, "max": 5, "default": 2},
    {"name": "free", "type": "int", "flag": "-f"},
    {"name": "gui", "type": "float"},
]


class Fake:
    def __init__(self, root):
        self.bin = root / "bin"
        self.bin.mkdir()
        self.exe = self.bin / "rc-astro"
        self.exe.write_text(f"#!{sys.executable}\n" + FAKE.read_text())
        self.exe.chmod(0o755)
        self.root = root
        self.configure()

    def configure(self, version=6, params=PARAMS, **config):
        config.setdefault("schema", {"schemaVersion": version, "cliVersion": "2.1.0",
                                     "name": "StarXTerminator", "mlVersion": 11,
                                     "parameters": params})
        (self.bin / "config.json").write_text(json.dumps(config))
        log = self.bin / "log.jsonl"
        if log.exists():
            log.unlink()
        return self

    def log(self):
        return [json.loads(line) for line in (self.bin / "log.jsonl").read_text().splitlines()]

    def saved(self, name):
        return np.load(self.bin / f"{name}.npy")

    def process(self, tool="sxt", **kwargs):
        kwargs.setdefault("executable", self.exe)
        src = self.root / "in.fits"
        if not src.exists():
            fits.PrimaryHDU(np.zeros((3, 2, 4), np.float32)).writeto(src)
        return quorb.rc_astro_process_file(tool, src, self.root / "out.fits", **kwargs)


@pytest.fixture
def fake(tmp_path):
    return Fake(tmp_path)


def event(name, **members):
    return json.dumps({"event": name, **members})


# --- locating -------------------------------------------------------------------------------------

def test_locate_searches_absolute_path_entries(fake, tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", f"{tmp_path / 'none'}:{fake.bin}")
    found = quorb.rc_astro_locate()
    assert type(found) is str and found == str(fake.exe)
    # A relative or empty entry never finds the program of the current directory, and the
    # message says so.
    monkeypatch.chdir(fake.bin)
    monkeypatch.setenv("PATH", ":.:bin")
    assert quorb.rc_astro_locate() is None
    monkeypatch.chdir(fake.root)
    monkeypatch.setenv("PATH", "bin")
    assert quorb.rc_astro_locate() is None
    not_found = _re("rc-astro was not found on PATH (relative and empty PATH entries are not "
                    "searched)")
    with pytest.raises(FileNotFoundError, match=f"^{not_found}$"):
        quorb.rc_astro_tool_schema("sxt")
    monkeypatch.delenv("PATH")
    assert quorb.rc_astro_locate() is None
    with pytest.raises(FileNotFoundError, match=f"^{not_found}$"):
        quorb.rc_astro_tool_schema("sxt")
    with pytest.raises(FileNotFoundError, match=f"^{not_found}$"):
        quorb.rc_astro_process_file("sxt", "a.fits", "b.fits", parameters={"x": "bad"})
    # Splitting checks the image before it looks for the program.
    with pytest.raises(ValueError, match=r"^the image must have shape \(height, width, 3\)$"):
        quorb.rc_astro_split_stars(np.zeros((2, 2), np.float32))
    with pytest.raises(FileNotFoundError, match=f"^{not_found}$"):
        quorb.rc_astro_split_stars(np.zeros((2, 2, 3), np.float32))
    assert quorb.rc_astro_locate.__doc__.splitlines()[1:] == [
        "not installed. Only absolute `PATH` entries are searched: an empty or",
        "relative entry stands for the working directory and is skipped, so a",
        "program placed there is never started."]


def test_a_relative_executable_is_made_absolute(fake, monkeypatch):
    monkeypatch.chdir(fake.root)
    schema = quorb.rc_astro_tool_schema("sxt", executable="bin/./rc-astro")
    assert schema.key == "sxt"
    assert fake.log() == [{"argv": ["sxt", "--json"], "cwd": str(fake.root)}]
    with pytest.raises(RuntimeError,
                       match=r"^external tool sxt: could not run rc-astro: No such file or "
                             r"directory \(os error 2\)$"):
        quorb.rc_astro_tool_schema("sxt", executable="")


# --- contracts ------------------------------------------------------------------------------------

@pytest.mark.parametrize("version", [3, 4, 5, 6])
def test_schema_attributes(fake, version):
    fake.configure(version)
    schema = quorb.rc_astro_tool_schema("sxt", executable=fake.exe)
    assert (schema.contract_version, schema.cli_version, schema.key, schema.name,
            schema.ml_version) == (version, "2.1.0", "sxt", "StarXTerminator", 11)
    rows = [(p.name, p.flag, p.label, p.description, p.type, p.default, p.min, p.max)
            for p in schema.parameters]
    assert rows == [
        ("stars", "--stars", "Stars", "d", "bool", False, None, None),
        ("unscreen", "--unscreen", "unscreen", "", "bool", True, None, None),
        ("strength", "--strength", "strength", "", "float", 0.5, 0.0, 1.0),
        ("count", "--count", "count", "", "int", 2, 1.0, 5.0),
        ("free", "-f", "free", "", "int", 0, None, None),
        ("gui", None, "gui", "", "float", 0.0, None, None),
    ]
    assert type(schema.parameters[3].min) is float
    first, second = schema.parameters, schema.parameters
    assert first is not second and first[0] is not second[0]


def test_result_classes_cannot_be_built():
    for cls in (quorb.RcAstroParameter, quorb.RcAstroSchema, quorb.RcAstroRun):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
        assert cls.__module__ == "quorb"


@pytest.mark.parametrize("config, message", [
    ({"schema_text": "note\n{}"}, "schema is not JSON: syntax error while parsing value - invalid "
                                  "literal; last read: 'no' at line 1 column 2"),
    # A contract is UTF-8 text: ill-formed bytes inside or outside a string refuse it.
    ({"schema_hex": b'{"schemaVersion": 6, "key": "\xff"}'.hex()},
     "schema is not JSON: invalid UTF-8 at line 1 column 30"),
    ({"schema_hex": b'{"schemaVersion": 6, \xc0\x80}'.hex()},
     "schema is not JSON: invalid UTF-8 at line 1 column 22"),
    ({"schema_hex": b'{"schemaVersion": 6,\n"name": "a\xed\xa0\x80"}'.hex()},
     "schema is not JSON: invalid UTF-8 at line 2 column 11"),
    ({"schema_text": '{"schemaVersion": 6.0}'}, "schema document has no schemaVersion"),
    ({"schema_text": '{"schemaVersion": 4294967296}'}, "schema document has no schemaVersion"),
    ({"schema_exit": 2, "schema_stderr": "  no licence \n"},
     "schema request exited with exit status: 2: no licence"),
    ({"schema_exit": 1, "schema_stderr": " \n"}, "schema request exited with exit status: 1"),
])
def test_schema_failures(fake, config, message):
    fake.configure(**config)
    with pytest.raises(RuntimeError, match="^" + _re("external tool sxt: " + message) + "$"):
        quorb.rc_astro_tool_schema("sxt", executable=fake.exe)


def test_tool_names_that_are_not_keys_never_reach_the_program(fake):
    for tool in ["--help", "download-models", "SXT", ""]:
        with pytest.raises(RuntimeError, match="^" + _re(
                f'external tool {tool}: tool name "{tool}" must be lower-case letters, digits '
                f'and underscores') + "$"):
            quorb.rc_astro_tool_schema(tool, executable=fake.exe)
    assert not (fake.bin / "log.jsonl").exists()


def _re(text):
    import re
    return re.escape(text)


# Each requested value and what it becomes: the command-line words, or the message.
CHECKS = [
    ({"stars": True}, ["--stars"]),
    ({"stars": False}, ["--no-stars"]),
    ({"unscreen": False, "stars": True}, ["--no-unscreen", "--stars"]),
    ({"strength": 1}, ["--strength", "1"]),
    ({"strength": 0.25}, ["--strength", "0.25"]),
    ({"strength": 1e-7}, ["--strength", "0.0000001"]),
    ({"count": 3.0}, ["--count", "3"]),
    ({"free": 1e300}, ["-f", "9223372036854775807"]),
    ({"free": 2 ** 70}, ["-f", "9223372036854775807"]),
    ({"strength": 7}, "strength = 7 is outside [0, 1]"),
    ({"strength": float("inf")}, "strength = inf is outside [0, 1]"),
    ({"strength": float("nan")}, "strength = NaN is outside [0, 1]"),
    ({"count": 6}, "count = 6 is outside [1, 5]"),
    ({"count": 3.5}, "count = 3.5 is not a whole number"),
    ({"free": False}, 'parameter "free" expects Int { default: 0, min: -9223372036854775808, '
                      'max: 9223372036854775807 }, got Bool(false)'),
    ({"stars": 1.0}, 'parameter "stars" expects Bool { default: false }, got Float(1.0)'),
    ({"stars": 1}, 'parameter "stars" expects Bool { default: false }, got Int(1)'),
    ({"strength": True}, 'parameter "strength" expects Float { default: 0.5, min: 0.0, max: 1.0 }, '
                         'got Bool(true)'),
    ({"gui": 1.0}, 'parameter "gui" has no CLI flag'),
    ({"nope": True}, 'unknown parameter "nope"'),
    ({"we\"ird\n": True}, 'unknown parameter "we\\"ird\\n"'),
    ({"stars": True, "count": 0, "nope": 1}, "count = 0 is outside [1, 5]"),
]


@pytest.mark.parametrize("version", [3, 4, 5, 6])
@pytest.mark.parametrize("parameters, expected", CHECKS)
def test_parameter_checks(fake, version, parameters, expected):
    fake.configure(version, write_output="raw")
    if isinstance(expected, str):
        with pytest.raises(RuntimeError, match="^" + _re("external tool sxt: " + expected) + "$"):
            fake.process(parameters=parameters)
        assert len(fake.log()) == 1  # the contract request only: the tool never ran
        assert not (fake.root / "out.fits").exists()
    else:
        fake.process(parameters=parameters)
        argv = fake.log()[1]["argv"]
        assert argv[argv.index("--json") + 1:-1] == expected


def test_parameter_values_are_converted_before_the_engine(fake):
    class Index:
        def __index__(self):
            return 4

    fake.configure(write_output="raw")
    fake.process(parameters={"count": Index()})
    assert fake.log()[1]["argv"][-3:-1] == ["--count", "4"]
    for bad in ["3", None, [1]]:
        with pytest.raises(ValueError, match='^parameter "count" must be a bool, int, or float$'):
            fake.process(parameters={"count": bad})
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'str'"):
        fake.process(parameters={1: True})
    with pytest.raises(TypeError, match="^argument 'parameters': 'list' object cannot be converted"):
        fake.process(parameters=[("stars", True)])


# --- running --------------------------------------------------------------------------------------

@pytest.mark.parametrize("version, device, words", [
    (6, None, ["--host", "quorb-py-0.29.0"]),
    (5, None, []),
    (3, "cuda", ["--engine", "cuda"]),
    (4, "cuda", ["--device", "cuda"]),
    (6, "cpu", ["--host", "quorb-py-0.29.0", "--device", "cpu"]),
])
def test_exact_command_line_and_directory(fake, version, device, words):
    fake.configure(version, write_output="raw")
    run = fake.process(parameters={"stars": True}, device=device)
    schema_call, call = fake.log()
    # The contract request runs in the caller's directory, the tool in its own.
    assert schema_call == {"argv": ["sxt", "--json"], "cwd": os.getcwd()}
    assert call["cwd"] == str(fake.bin)
    argv = call["argv"]
    staged = pathlib.Path(argv[argv.index("-o") + 1])
    # The tool writes into a private directory beside the output; the file is moved on success.
    assert staged.name == "out.fits" and staged.parent.parent == fake.root
    assert staged.parent.name.startswith(".rc-astro-")
    host = words[:2] if words[:1] == ["--host"] else []
    rest = words[len(host):]
    assert argv == (["sxt"] + host + ["-o", str(staged), "--overwrite", "--depth", "32F"] + rest
                    + ["--json", "--stars", str(fake.root / "in.fits")])
    assert run.primary == fake.root / "out.fits" and isinstance(run.primary, pathlib.Path)
    assert run.cli_version == "2.1.0"
    assert sorted(p.name for p in fake.root.iterdir()) == ["bin", "in.fits", "out.fits"]


def test_host_argument_replaces_the_default(fake):
    fake.configure(write_output="raw")
    fake.process(host="my-app-1")
    argv = fake.log()[1]["argv"]
    assert argv[1:3] == ["--host", "my-app-1"]


def test_events_progress_device_warnings_and_sidecars(fake):
    fake.configure(stars=True, difference=True, events=[
        [0, event("progress", done=50)],
        [0, event("progress", done=150)],
        [0, "not json"],
        [0, event("progress", done=-3)],
        [0, event("progress", done="70")],
        [0, event("info", topic="device", device="GPU 0")],
        [0, event("device", device="GPU 1")],
        [0, event("warning", message="tiles")],
        [0, event("status", phase="running", output="out-difference.fits")],
        [0, event("warning", message="seams")],
    ])
    seen = []
    run = fake.process(parameters={"stars": True}, progress=seen.append)
    assert seen == [0.5, 1.0, 0.0]
    assert run.device == "GPU 1"
    assert run.warnings == ["tiles", "seams"]
    # No status event named a file: the guessed -stars name wins over -difference.
    assert run.sidecars == [fake.root / "out-stars.fits"]
    assert all(isinstance(p, pathlib.Path) for p in run.sidecars)
    assert np.array_equal(fits.getdata(run.sidecars[0]), fake.saved("stars"))
    assert np.array_equal(fits.getdata(run.primary), fake.saved("starless"))


def test_reported_sidecars_inside_the_output_directory(fake, tmp_path):
    outside = tmp_path / "elsewhere.fits"
    outside.write_bytes(b"x")
    fake.configure(difference=True, events=[
        [0, event("status", phase="complete", output=str(outside))],
        [0, event("status", phase="complete", output="../in.fits")],
        [0, event("status", phase="complete", output="out-difference.fits")],
        [0, event("status", phase="complete", output="@OUT@")],
        [0, event("status", phase="complete", output="out-difference.fits")],
    ])
    run = fake.process()
    assert run.sidecars == [fake.root / "out-difference.fits"]


@pytest.mark.parametrize("config, message", [
    ({"events": [[0, event("error", message="model missing")],
                 [0, event("error", message="device lost")]], "stderr": "noise", "exit": 1},
     "exited with exit status: 1: model missing; device lost"),
    ({"stderr": " \n\t", "exit": 1}, "exited with exit status: 1"),
    ({"stderr": "  out of memory\n", "exit": 3}, "exited with exit status: 3: out of memory"),
    ({"stderr": "bye", "sigkill": True}, "exited with signal: 9 (SIGKILL): bye"),
    ({"sigkill": True, "write_output": False}, "exited with signal: 9 (SIGKILL)"),
    ({"stderr": "a" * 5000 + "b" * 4096, "exit": 1}, "exited with exit status: 1: " + "b" * 4096),
    ({"write_output": False}, "reported success but wrote no {out}"),
])
def test_status_texts(fake, config, message):
    fake.configure(**config)
    (fake.root / "out.fits").write_bytes(b"previous")
    message = message.format(out=fake.root / "out.fits")
    with pytest.raises(RuntimeError, match="^" + _re("external tool sxt: " + message) + "$"):
        fake.process()
    # A failed run leaves the caller's previous output as it was, and nothing else behind.
    assert (fake.root / "out.fits").read_bytes() == b"previous"
    assert sorted(p.name for p in fake.root.iterdir()) == ["bin", "in.fits", "out.fits"]


def test_cancel_stops_the_tool_within_half_a_second(fake):
    fake.configure(events=[[0, event("progress", done=10)]], silent=30)
    asked = []
    t0 = time.monotonic()
    with pytest.raises(RuntimeError, match="^cancelled by the caller$"):
        fake.process(progress=lambda f: asked.append(time.monotonic()),
                     cancel=lambda: bool(asked) and time.monotonic() - asked[0] > 0.3)
    took = time.monotonic() - asked[0]
    assert 0.3 <= took < 1.5
    assert time.monotonic() - t0 < 10
    assert sorted(p.name for p in fake.root.iterdir()) == ["bin", "in.fits"]


def test_a_truthy_cancel_stops_and_a_callable_is_required(fake):
    fake.configure(silent=30)
    with pytest.raises(RuntimeError, match="^cancelled by the caller$"):
        fake.process(cancel=lambda: 1)
    with pytest.raises(TypeError, match="'int' object is not callable"):
        fake.process(cancel=0)


def test_cancel_after_success_still_cancels(fake):
    (fake.root / "out.fits").write_bytes(b"previous")
    # True only once the tool has written everything (it then ends at once).
    with pytest.raises(RuntimeError, match="^cancelled by the caller$"):
        fake.process(cancel=lambda: (fake.bin / "starless.npy").exists())
    assert (fake.root / "out.fits").read_bytes() == b"previous"


def test_the_first_callback_exception_wins(fake):
    fake.configure(events=[[0, event("progress", done=10)], [0, event("progress", done=20)]],
                   silent=30)

    def progress(f):
        raise ValueError(f"progress {f}")

    def cancel():
        raise KeyError("later")

    t0 = time.monotonic()
    with pytest.raises(ValueError, match=r"^progress 0\.1"):
        fake.process(progress=progress, cancel=cancel)
    assert time.monotonic() - t0 < 10


@pytest.mark.usefixtures("ctrl_c")
def test_ctrl_c_raises_keyboard_interrupt(fake):
    fake.configure(silent=30)
    timer = threading.Timer(0.5, _thread.interrupt_main)
    timer.start()
    t0 = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            fake.process()
    finally:
        timer.cancel()
    assert time.monotonic() - t0 < 3
    assert sorted(p.name for p in fake.root.iterdir()) == ["bin", "in.fits"]


@pytest.mark.usefixtures("ctrl_c")
def test_ctrl_c_stops_the_contract_request(fake):
    # A contract request that hangs.
    fake.exe.write_text(f"#!{sys.executable}\nimport time\ntime.sleep(30)\n")
    timer = threading.Timer(0.5, _thread.interrupt_main)
    timer.start()
    t0 = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            quorb.rc_astro_tool_schema("sxt", executable=fake.exe)
    finally:
        timer.cancel()
    assert time.monotonic() - t0 < 3


# --- splitting stars ------------------------------------------------------------------------------

@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    return tmp


def image(lo, hi, seed=1, shape=(5, 7, 3)):
    rng = np.random.default_rng(seed)
    img = rng.uniform(lo, hi, size=shape).astype(np.float32)
    img.flat[0], img.flat[1] = lo, hi
    return img


def planes(data):
    """The fake's (3, h, w) arrays as (h, w, 3)."""
    return np.ascontiguousarray(np.moveaxis(data, 0, -1))


@pytest.mark.parametrize("lo, hi, offset, scale", [
    (0.0, 1.0, 0.0, 1.0),
    (0.0, 4.0, 0.0, 4.0),
    (-0.5, 0.25, -0.5, 1.0),
    (-1.0, 3.0, -1.0, 4.0),
])
def test_split_stars_maps_the_range_and_back(fake, private_tmp, lo, hi, offset, scale):
    fake.configure(stars=True, starless_factor=0.5, stars_factor=0.25)
    src = image(lo, hi)
    starless, stars = quorb.rc_astro_split_stars(src, executable=fake.exe)
    assert starless.dtype == np.float32 and starless.shape == src.shape == stars.shape
    written = planes(fake.saved("input"))
    offset, scale = np.float32(offset), np.float32(scale)
    assert np.array_equal(written, (src - offset) / scale)
    assert np.array_equal(starless, planes(fake.saved("starless")) * scale + offset)
    assert np.array_equal(stars, planes(fake.saved("stars")) * scale)
    argv = fake.log()[1]["argv"]
    assert argv[argv.index("--json") + 1:-1] == ["--stars", "--unscreen"]
    assert list(private_tmp.iterdir()) == []


def test_split_stars_takes_the_difference_sidecar_and_keeps_nan(fake, private_tmp):
    fake.configure(difference=True)
    src = image(0.0, 1.0)
    src[2, 3, 1] = np.nan
    starless, stars = quorb.rc_astro_split_stars(src, executable=fake.exe)
    assert np.array_equal(starless, src, equal_nan=True)
    assert np.array_equal(stars, planes(fake.saved("difference")), equal_nan=True)


@pytest.mark.parametrize("config, message", [
    ({}, "external tool sxt: the stars image was requested but the tool wrote none"),
    ({"stars": True, "exit": 2, "stderr": "bad"}, "external tool sxt: exited with exit status: 2: bad"),
    ({"stars": True, "crop": True},
     "external tool sxt: output geometry 6x5x3 does not match input 7x5x3"),
    ({"params": [{"name": "stars", "type": "bool", "flag": "--stars"}]},
     'external tool sxt: unknown parameter "unscreen"'),
])
def test_split_stars_failures_leave_no_directory(fake, private_tmp, config, message):
    fake.configure(**config)
    with pytest.raises(RuntimeError, match="^" + _re(message) + "$"):
        quorb.rc_astro_split_stars(image(0, 1), executable=fake.exe)
    assert list(private_tmp.iterdir()) == []


def test_split_stars_refuses_images_without_finite_samples_or_three_channels(fake, private_tmp):
    with pytest.raises(RuntimeError,
                       match="^external tool sxt: the image has no finite samples to process$"):
        quorb.rc_astro_split_stars(np.full((2, 2, 3), np.nan, np.float32), executable=fake.exe)
    assert [c["argv"] for c in fake.log()] == [["sxt", "--json"]]
    assert list(private_tmp.iterdir()) == []
    with pytest.raises(ValueError, match=r"^the image must have shape \(height, width, 3\)$"):
        quorb.rc_astro_split_stars(np.zeros((2, 2), np.float32), executable=fake.exe)
    with pytest.raises(ValueError, match=r"^image arrays must have shape \(height, width\) or "
                                         r"\(height, width, 3\)$"):
        quorb.rc_astro_split_stars(np.zeros((2, 2, 4), np.float32), executable=fake.exe)
    with pytest.raises(TypeError, match="^argument 'image': "):
        quorb.rc_astro_split_stars(np.zeros((2, 2, 3)), executable=fake.exe)


def test_split_stars_cancel_leaves_no_directory(fake, private_tmp):
    fake.configure(stars=True, silent=30)
    with pytest.raises(RuntimeError, match="^cancelled by the caller$"):
        quorb.rc_astro_split_stars(image(0, 1), executable=fake.exe,
                                   cancel=lambda: len(fake.log()) > 1)
    assert list(private_tmp.iterdir()) == []
