"""The module entry: registration order, exceptions, version, single-interpreter rule."""
import importlib
import os
import subprocess
import sys
import textwrap

import pytest

import quorb

# The registration order of every name the module can have; __all__ lists those that exist,
# in this order.
REGISTRATION_ORDER = [
    "Star", "StarCatalog", "BlindIndex", "Wcs", "Solution", "BackgroundModel", "fit_background",
    "SatelliteCatalog", "SatelliteTrack", "TrackSample", "TrackSearchResult", "detect", "solve",
    "solve_blind", "fetch_catalogs", "read_photo_metadata",
]
TAIL = ["SolveError", "EngineError", "__version__"]


def test_version_docstring_and_all_order():
    assert quorb.__version__ == "0.29.0"
    assert quorb.__doc__ == ""
    names = quorb.__all__
    assert isinstance(names, list)
    assert names[-3:] == TAIL
    assert len(names) == len(set(names))
    head = [n for n in names if n in REGISTRATION_ORDER]
    assert head == [n for n in REGISTRATION_ORDER if n in names]
    # The fixed rows come before every group member.
    assert names[: len(head)] == head
    for name in names:
        assert hasattr(quorb, name), name


def test_no_private_or_placeholder_members():
    public = {n for n in dir(quorb) if not n.startswith("__")}
    assert public == set(quorb.__all__) - {"__version__"}


@pytest.mark.parametrize("exc, doc", [
    ("SolveError",
     "The field could not be solved (too few stars, no catalog match, or no verified hypothesis)."),
    ("EngineError",
     "Stretching, color composition, background fitting, or deconvolution failed during computation."),
])
def test_exception_types(exc, doc):
    cls = getattr(quorb, exc)
    assert issubclass(cls, RuntimeError)
    assert cls.__module__ == "quorb"
    assert cls.__name__ == exc
    assert cls.__doc__ == doc
    with pytest.raises(RuntimeError, match="^solve failed: x$"):
        raise cls("solve failed: x")


def test_second_import_returns_the_same_module():
    again = importlib.import_module("quorb")
    assert again is quorb
    saved = sys.modules.pop("quorb")
    try:
        fresh = importlib.import_module("quorb")
        assert fresh is saved
    finally:
        sys.modules["quorb"] = saved


def _run(code):
    env = dict(os.environ)
    # The child must find this very build of the module, however the parent found it.
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(quorb.__file__)] + [p for p in [env.get("PYTHONPATH")] if p])
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=60)


def test_sub_interpreter_import_is_refused_and_main_keeps_working():
    code = """
        import quorb
        try:
            import _interpreters as interp
        except ImportError:
            import _xxsubinterpreters as interp
        iid = interp.create()
        script = "try:\\n import quorb\\n print('was-imported')\\nexcept ImportError as e:\\n print('refused', e)"
        if hasattr(interp, "exec"):
            interp.exec(iid, script)
        else:
            interp.run_string(iid, script)
        interp.destroy(iid)
        print("main", quorb.__version__, quorb.SolveError.__name__)
    """
    out = _run(code)
    assert out.returncode == 0, out.stderr
    assert "refused" in out.stdout and "was-imported" not in out.stdout
    assert "main 0.29.0 SolveError" in out.stdout


def test_only_the_entry_point_is_exported():
    nm = subprocess.run(["nm", "-D", "--defined-only", quorb.__file__],
                        capture_output=True, text=True, check=True)
    functions = [line.split()[-1] for line in nm.stdout.splitlines()
                 if len(line.split()) == 3 and line.split()[1] in "Tt"]
    assert functions == ["PyInit_quorb"]
    assert quorb.__file__.endswith(".abi3.so")
