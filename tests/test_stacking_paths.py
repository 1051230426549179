"""Path identity and the stack input check through the stacking test tool, against a Python model
built on os.path.realpath and a hand-written component splitter, over generated spellings of files,
symbolic links, hard links, new files and paths under missing directories."""
import itertools
import json
import os
import subprocess

import pytest

import _tools

TOOL = _tools.tool_path("quorb_stacking")
pytestmark = _tools.requires(TOOL)


def run_paths(cwd, paths, inputs=None):
    job = cwd / "job.json"
    body = {"paths": paths}
    if inputs is not None:
        body["inputs"] = inputs
    job.write_text(json.dumps(body))
    out = subprocess.run([str(TOOL), "paths", str(job)], cwd=cwd, capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout)


# The model.

def split(path):
    """Root "/", separators collapsed, "." kept only first in a relative path, ".." kept."""
    parts = ["/"] if path.startswith("/") else []
    for i, c in enumerate(path.split("/")):
        if c == "" or (c == "." and not (i == 0 and not parts)):
            continue
        parts.append(c)
    return parts


def resolve(path):
    """realpath(3): fails unless the path names something that exists."""
    return os.path.realpath(path) if os.path.exists(path) else None


def comparable(path):
    whole = resolve(path)
    if whole is not None:
        return whole
    parts = split(path)
    parent, name = "", ""
    if parts and parts[-1] != "/":
        rest = parts[:-1]
        parent = rest[0] + "/".join(rest[1:]) if rest[:1] == ["/"] else "/".join(rest)
        name = parts[-1] if parts[-1] not in (".", "..") else ""
    base = resolve(parent or ".")
    if base is None:
        return None
    return (base if base.endswith("/") else base + "/") + name


def same(a, b):
    if split(a) == split(b):
        return True
    ca, cb = comparable(a), comparable(b)
    return ca is not None and cb is not None and split(ca) == split(cb)


@pytest.fixture
def tree(tmp_path):
    root = tmp_path.resolve()
    (root / "d").mkdir()
    (root / "a.fits").write_text("a")
    (root / "d" / "f.fits").write_text("f")
    (root / "ln.fits").symlink_to("a.fits")
    (root / "dl").symlink_to("d")
    (root / "broken.fits").symlink_to("gone.fits")
    os.link(root / "a.fits", root / "h.fits")
    return root


def spellings(root):
    names = ["a.fits", "d/f.fits", "ln.fits", "dl/f.fits", "h.fits", "new.fits", "d/new.fits",
             "m/x.fits", "m/n/x.fits", "broken.fits", "A.fits", "d", "a.fits/..", "m/..", ""]
    out = []
    for n in names:
        out += [n, "./" + n, n.replace("/", "//"), n.replace("/", "/./"), n + "/", "d/../" + n,
                "m/../" + n, str(root / n)]
    return list(dict.fromkeys(out))


def test_identity_matches_the_model(tree, monkeypatch):
    paths = spellings(tree)
    out = run_paths(tree, paths)
    monkeypatch.chdir(tree)
    for p, row in zip(paths, out["rows"]):
        expected = comparable(p)
        assert row["comparable"] == expected, p
        assert (row["error"] is None) == (expected is not None), (p, row)
        assert row["identity"] == (expected if expected is not None else p), p
        assert row["same"] == [same(p, q) for q in paths], p


def test_consequences_callers_rely_on(tree):
    paths = ["ln.fits", str(tree / "a.fits"), "h.fits", "a.fits", "new.fits", str(tree / "new.fits"),
             "m//x.fits/", "m/x.fits", "m/./x.fits", "./m/x.fits", ""]
    rows = run_paths(tree, paths)["rows"]
    same_as = {(paths[i], paths[j]): rows[i]["same"][j] for i, j in itertools.product(range(len(paths)), repeat=2)}
    assert same_as["ln.fits", str(tree / "a.fits")]          # a symbolic link is its target
    assert not same_as["h.fits", "a.fits"]                   # hard links are different paths
    assert same_as["new.fits", str(tree / "new.fits")]       # a file not written yet
    assert same_as["m//x.fits/", "m/x.fits"] and same_as["m/./x.fits", "m/x.fits"]
    assert not same_as["./m/x.fits", "m/x.fits"]             # neither side resolves
    assert rows[paths.index("m/x.fits")]["error"] == "No such file or directory"
    assert rows[paths.index("m/x.fits")]["identity"] == "m/x.fits"
    assert rows[-1]["comparable"] == str(tree) + "/"


def test_distinct_input_paths(tree):
    def check(inputs):
        return run_paths(tree, [], inputs)["inputs"]

    a = str(tree / "a.fits")
    assert check([None, None, None]) == []
    assert check(["a.fits", "d/f.fits", "./a.fits", None]) == f"stacking error: stack input path {a} is used more than once"
    assert check(["ln.fits", None, "a.fits"]) == f"stacking error: stack input path {a} is used more than once"
    assert check(["m/a.fits", None, "m/b.fits", "h.fits"]) == ["m/a.fits", "m/b.fits", str(tree / "h.fits")]
    assert check(["new.fits", "./new.fits"]) == f"stacking error: stack input path {tree / 'new.fits'} is used more than once"
