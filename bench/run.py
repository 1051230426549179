"""Runs every benchmark script in this folder (or those named on the command line), one by one.

Each script times quorb and its peer library on the same input and prints both times and the
ratio; a peer that is not installed is skipped by the script itself.
"""
import pathlib
import runpy
import sys


def main(argv):
    here = pathlib.Path(__file__).resolve().parent
    # Files starting with "_" are shared helpers, not benchmarks.
    names = argv or sorted(p.stem for p in here.glob("*.py")
                           if p.name != "run.py" and not p.name.startswith("_"))
    for name in names:
        print(f"== {name}")
        runpy.run_path(str(here / f"{name}.py"), run_name="__main__")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
