"""Helpers shared by the pytest files: the build tree and its test-only tools, FITS files written
by astropy, child interpreters that load this build of the module, seeded random images, and
threads and FIFOs that a test waits for within a time limit."""
import errno
import json
import os
import select
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from astropy.io import fits

REPO = Path(__file__).resolve().parent.parent
# The build tree: QUORB_BUILD_DIR when set, else build/ at the top of the repository.
BUILD = Path(os.environ.get("QUORB_BUILD_DIR", REPO / "build"))
FITS_TOOL = BUILD / "src" / "quorb_fits" / "quorb_fits_tool"


# How long a test waits for a thread, a FIFO's other end or a child process before it fails: far
# above what any of them takes on a loaded machine, far below the per-test limit of pyproject.toml.
TIMEOUT = 30.0


def tool_path(component, name=None):
    """The test-only command-line tool of a component: build/src/<component>/<name>."""
    return BUILD / "src" / component / (name or f"{component}_tool")


def requires(tool):
    """A pytest mark that skips the tests when `tool` is not built."""
    return pytest.mark.skipif(not Path(tool).exists(), reason=f"{tool} is not built")


def run_tool(tool, *args, check=True):
    """Runs a test-only tool with `args` (turned into text) and returns the JSON it printed.
    With check=True a non-zero exit status raises CalledProcessError."""
    out = subprocess.run([str(tool), *map(str, args)], check=check, capture_output=True, text=True,
                         timeout=TIMEOUT)
    return json.loads(out.stdout)


def fits_dump(path):
    """What the FITS tool reads from `path`; when it succeeds, "values" holds the float32 samples
    it wrote beside the file."""
    values_path = Path(str(path) + ".f32")
    result = run_tool(FITS_TOOL, "dump", path, values_path)
    if result["ok"]:
        result["values"] = np.fromfile(values_path, dtype="<f4")
    return result


def write_fits(path, data, **cards):
    """Writes `data` as the primary image of a new FITS file through astropy, with one header card
    per keyword argument (an underscore in a keyword stands for a hyphen), and returns `path`."""
    hdu = fits.PrimaryHDU(data)
    for key, value in cards.items():
        hdu.header[key.replace("_", "-")] = value
    hdu.writeto(path, overwrite=True)
    return path


def run_python(code, env=None, timeout=60):
    """Runs `code` (dedented) in a child interpreter that imports this very build of the module,
    however the parent found it; `env` replaces the inherited environment when given."""
    import quorb

    env = dict(os.environ if env is None else env)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(quorb.__file__)] + [p for p in [env.get("PYTHONPATH")] if p])
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=timeout)


def random_u8(shape, seed):
    """Uniform 8-bit samples of `shape`, the same for the same seed."""
    return np.random.default_rng(seed).integers(0, 256, shape, dtype=np.uint8)


def random_f32(shape, seed, scale=1.0):
    """Uniform float32 samples in [0, scale) of `shape`, the same for the same seed."""
    return (np.random.default_rng(seed).random(shape) * scale).astype(np.float32)


def start_thread(target, *args):
    """Starts `target(*args)` on a daemon thread (a stuck one cannot keep the interpreter alive)."""
    t = threading.Thread(target=target, args=args, daemon=True)
    t.start()
    return t


def join(thread, timeout=TIMEOUT):
    """Joins `thread`, failing the test when it has not ended within `timeout` seconds."""
    thread.join(timeout)
    if thread.is_alive():
        pytest.fail(f"thread {thread.name} did not end within {timeout} s")


def feed_fifo(fifo, data, done, timeout=TIMEOUT):
    """Writes `data` into the FIFO once a reader has opened it and closes it; returns whether it did.

    The writer's open never blocks: it is retried until a reader has the FIFO open, or until
    `done()` says the reading side has finished without opening it, or until `timeout` passes.
    The write waits for the reader within the same limit; a reader that closes early ends it."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno != errno.ENXIO:  # ENXIO: no reader has the FIFO open yet
                raise
        if done() or time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    try:
        view = memoryview(data)
        while view:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([], [fd], [], left)[1]:
                return False
            try:
                view = view[os.write(fd, view):]
            except BlockingIOError:
                continue
            except BrokenPipeError:  # the reader stopped reading: nothing more to hand over
                return False
        return True
    finally:
        os.close(fd)
