"""scripts/check_layout.py over small source trees: each rule's violation is named by file and
line, and the includes the layout allows pass."""
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "check_layout.py"

# Files every tree starts with: a layout that holds.
CLEAN = {
    "src/quorb_base/internal/bits.hpp": "",
    "src/quorb_base/pool.cpp": '#include "quorb_base/internal/bits.hpp"\n',
    "src/quorb_rcastro/internal/run.hpp": "",
    "fuzz/fuzz_rcastro_events.cpp": '#include "quorb_rcastro/internal/run.hpp"\n',
    "src/quorb_stacking/error.hpp": "",
    "src/quorb_stacking/registration/warp.hpp": '#include "quorb_stacking/error.hpp"\n',
    "src/quorb_stacking/pipeline/pipeline.hpp": '#include "quorb_stacking/error.hpp"\n',
    "src/quorb_stacking/stack/ledger.hpp": (
        '#include "quorb_stacking/pipeline/pipeline.hpp"\n'
        '#include "quorb_stacking/registration/warp.hpp"\n'),
    "src/quorb_stacking/batch/options.hpp": '#include "quorb_stacking/stack/ledger.hpp"\n',
    "src/quorb_stacking/replay/context.hpp": '#include "quorb_stacking/batch/options.hpp"\n',
    "src/quorb_stacking/batch/samples.cpp": '#include "quorb_stacking/replay/context.hpp"\n',
    "src/quorb_stacking/internal/replay_reads.hpp": '#include "quorb_stacking/replay/context.hpp"\n',
    "src/quorb_stacking/replay/frames.cpp": '#include "quorb_stacking/internal/replay_reads.hpp"\n',
    "src/quorb_stacking/context/live.cpp": (
        '#include <vector>\n'
        '#include "quorb_stacking/replay/context.hpp"\n'
        '#include "quorb_stacking/stack/ledger.hpp"\n'),
    "src/quorb_stacking/stacking_tool.cpp": '#include "quorb_stacking/context/live.hpp"\n',
}


def run(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True,
                          text=True, timeout=60)


def tree(tmp_path, extra):
    for name, text in {**CLEAN, **extra}.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return tmp_path


def test_a_layout_that_holds_passes(tmp_path):
    r = run(tree(tmp_path, {}))
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


ORDER = " (pipeline/ -> stack/ -> replay/, batch/ -> context/)"


@pytest.mark.parametrize("name, text, finding", [
    # Another component's private header, from a component and from outside src/.
    ("src/quorb_color/convert.cpp", '#include <cmath>\n\n#include "quorb_base/internal/bits.hpp"\n',
     "src/quorb_color/convert.cpp:3: includes quorb_base/internal/bits.hpp, "
     "an internal header of quorb_base"),
    ("bench/pool_bench.cpp", '#include "quorb_base/internal/bits.hpp"\n',
     "bench/pool_bench.cpp:1: includes quorb_base/internal/bits.hpp, "
     "an internal header of quorb_base"),
    # A folder including one that stands after it.
    ("src/quorb_stacking/stack/retain.cpp",
     '#include "quorb_stacking/stack/ledger.hpp"\n#include "quorb_stacking/batch/options.hpp"\n',
     "src/quorb_stacking/stack/retain.cpp:2: includes quorb_stacking/batch/options.hpp, which "
     "stands with replay/ and batch/: stack/ includes only the folders before it" + ORDER),
    # A shared file including an ordered folder.
    ("src/quorb_stacking/prepare.hpp", '#include "quorb_stacking/stack/ledger.hpp"\n',
     "src/quorb_stacking/prepare.hpp:1: includes quorb_stacking/stack/ledger.hpp, which stands "
     "with stack/: a shared file of quorb_stacking includes none of the ordered folders" + ORDER),
    # An internal header stands with the replay folder it includes.
    ("src/quorb_stacking/pipeline/reads.cpp",
     '#include "quorb_stacking/internal/replay_reads.hpp"\n',
     "src/quorb_stacking/pipeline/reads.cpp:1: includes quorb_stacking/internal/replay_reads.hpp, "
     "which stands with replay/ and batch/: pipeline/ includes only the folders before it"
     + ORDER),
])
def test_each_violation_is_named_by_file_and_line(tmp_path, name, text, finding):
    r = run(tree(tmp_path, {name: text}))
    assert r.returncode == 1
    assert r.stdout.splitlines() == [finding]


def test_the_repository_holds_its_layout():
    r = run(SCRIPT.parent.parent)
    assert (r.returncode, r.stdout) == (0, "")
