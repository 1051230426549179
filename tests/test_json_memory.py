"""Readers of JSON from outside bytes hold at most a small multiple of what they are given.

Each reader that builds a JSON tree from a server's, a file's or an outside program's bytes is
fed its cap's worth of the shapes that cost the most per byte, in a child process whose address
space may grow by ROOM_PER_BYTE times the input (plus a little for the call itself): it reads or
refuses every one, and never runs out of memory.
"""
import hashlib
import json
import os
import signal
import struct
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import _tools
from _http_server import serve

sys.path.insert(0, str(_tools.REPO / "tools"))
import write_live_context as ctx  # noqa: E402

MiB = 1 << 20
# The tree's budget is 8 bytes per byte of text beyond 4 MiB; the reader also holds the text
# (twice while a body is collected) and the first pass's counts.
ROOM_PER_BYTE = 12
ROOM_BASE = 48 * MiB
T0 = 1709294400.0  # 2024-03-01T12:00:00Z: a historical time, so the mirror is asked
DEAD = "http://127.0.0.1:9"


def array_of(value, size):
    """"[v,v,…,v]" of at most `size` bytes."""
    count = max((size - 2 + 1) // (len(value) + 1), 1)
    return "[" + ",".join([value] * count) + "]"


def deep(size):
    """Arrays nested 127 deep, repeated: the deepest nesting the reader allows."""
    return array_of("[" * 126 + "]" * 126, size)


SHAPES = {
    "one-digit numbers": lambda size: array_of("0", size),
    "empty arrays": lambda size: array_of("[]", size),
    "deep nesting": deep,
    "short strings": lambda size: array_of('"' + "x" * 13 + '"', size),
}

CHILD = textwrap.dedent("""
    import json, resource, sys
    import quorb

    def vm_size():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    call, inputs, room = sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[3])
    exec(call)  # defines read(x)
    # Only the soft limit: the outside programs a reader starts may take back their own room.
    limit = vm_size() + room
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    for x in inputs:
        try:
            read(x)
            print("read", flush=True)
        except MemoryError:
            print("out of memory", flush=True)
            sys.exit(3)
        except Exception as e:
            print("refused:", type(e).__name__, str(e)[:200].replace("\\n", " "), flush=True)
""")


def run_child(call, inputs, size, env):
    room = ROOM_BASE + ROOM_PER_BYTE * size
    # In a session of its own, so a child that overstays its time goes with everything it
    # started, within the per-test limit.
    child = subprocess.Popen([sys.executable, "-c", CHILD, call, json.dumps(inputs), str(room)],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    try:
        out, err = child.communicate(timeout=45)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate(timeout=10)
        err += "\n(the reader was still running after 45 s)"
    return child.returncode, out.splitlines(), err


def child_env(**extra):
    import quorb
    env = dict(os.environ, **extra)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(quorb.__file__)] +
                                        [p for p in [env.get("PYTHONPATH")] if p])
    env.setdefault("QUORB_NUM_THREADS", "2")
    return env


# Each reader: its cap, how the parent places a text where the reader finds it (returning the
# child's argument for it and the child's environment), and the child's call.

def catalog_served(tmp_path, server, name, text):
    (tmp_path / "site" / name).mkdir(parents=True)
    (tmp_path / "site" / name / "manifest.json").write_text(text)
    return [f"{server.url}/{name}", str(tmp_path / "cache" / name)]


CATALOG_CALL = """
def read(x):
    import os
    os.environ["QUORB_CATALOG_BASE_URL"] = x[0]
    quorb.fetch_catalogs(["objects.bin"], cache_dir=x[1])
"""


def catalog_cached(tmp_path, server, name, text):
    base = f"{DEAD}/{name}"
    digest = hashlib.sha256(base.encode()).hexdigest()[:16]
    manifests = tmp_path / "cache" / name / "manifests"
    manifests.mkdir(parents=True, mode=0o700)
    (manifests / f"catalog-bundle-{digest}.json").write_text(text)
    return [base, str(tmp_path / "cache" / name)]


def mirror_served(tmp_path, server, name, text):
    path = tmp_path / "site" / name / "satellites" / "v1" / "manifest.json"
    path.parent.mkdir(parents=True)
    path.write_text(text)
    return [f"{server.url}/{name}/satellites/v1", str(tmp_path / "cache" / name)]


MIRROR_CALL = f"""
def read(x):
    import os
    os.environ["QUORB_SATELLITE_MIRROR_URL"] = x[0]
    quorb.SatelliteCatalog.resolve({T0!r}, x[1])
"""


def context_file(tmp_path, server, name, text):
    raw = text.encode()
    path = tmp_path / f"{name}.ctx"
    path.write_bytes(ctx.container(4, struct.pack("<Q", len(raw)) + raw))
    return str(path)


CONTEXT_CALL = """
def read(x):
    quorb.LiveStacker.open_context(x)
"""


def fake_rc_astro(tmp_path, name, **config):
    folder = tmp_path / name
    folder.mkdir()
    exe = folder / "rc-astro"
    exe.write_text(f"#!{sys.executable}\n" +
                   (_tools.REPO / "tests/fixtures/rc_astro/fake_rc_astro.py").read_text())
    exe.chmod(0o755)
    (folder / "config.json").write_text(json.dumps(config))
    return exe


def rc_astro_contract(tmp_path, server, name, text):
    return str(fake_rc_astro(tmp_path, name, schema_text=text))


CONTRACT_CALL = """
def read(x):
    quorb.rc_astro_tool_schema("sxt", executable=x)
"""


def rc_astro_events(tmp_path, server, name, text):
    schema = {"schemaVersion": 6, "key": "sxt", "parameters": []}
    exe = fake_rc_astro(tmp_path, name, schema=schema, events=[[0, text]], write_output=True)
    source = tmp_path / name / "in.fits"
    _tools.write_fits(source, __import__("numpy").zeros((2, 4), "float32"))
    return [str(exe), str(source), str(tmp_path / name / "out.fits")]


EVENTS_CALL = """
def read(x):
    quorb.rc_astro_process_file("sxt", x[1], x[2], executable=x[0])
"""

READERS = {
    "catalog manifest, served": (4 * MiB, catalog_served, CATALOG_CALL, {}),
    "catalog manifest, cached": (4 * MiB, catalog_cached, CATALOG_CALL, {}),
    "satellite mirror manifest": (16 * MiB, mirror_served, MIRROR_CALL,
                                  {"QUORB_CELESTRAK_URL": DEAD, "QUORB_SATCHECKER_URL": DEAD}),
    "stack context metadata": (8 * MiB, context_file, CONTEXT_CALL, {}),
    "rc-astro contract": (16 * MiB, rc_astro_contract, CONTRACT_CALL, {}),
    "rc-astro event line": (MiB - 1, rc_astro_events, EVENTS_CALL, {}),
}


@pytest.mark.parametrize("reader", list(READERS))
def test_a_reader_fed_its_caps_worth_never_runs_out_of_memory(tmp_path, reader):
    size, place, call, extra = READERS[reader]
    (tmp_path / "site").mkdir()
    with serve(tmp_path / "site") as server:
        inputs = []
        for i, shape in enumerate(SHAPES.values()):
            text = shape(size)
            assert size - 256 <= len(text) <= size
            inputs.append(place(tmp_path, server, f"s{i}", text))
        code, lines, err = run_child(call, inputs, size, child_env(**extra))
    assert code == 0 and len(lines) == len(SHAPES), (lines, err[-2000:])
    assert all(line == "read" or line.startswith("refused:") for line in lines), lines
