#!/usr/bin/env python3
"""Fails when an include line breaks the component layout.

    scripts/check_layout.py [ROOT]

Two rules over the C++ sources under ROOT (the repository by default):
- a header under `<component>/internal/` is included only by files of that component (a fuzz
  driver `fuzz/fuzz_<name>_*.cpp` is one of quorb_<name>'s; other files outside src/ belong
  to no component);
- inside quorb_stacking the sub-folders stand in one order, pipeline/ -> stack/ -> replay/ and
  batch/ -> context/: a folder includes only folders before it (replay/ and batch/ stand
  together), the shared files (the top-level ones, registration/, master/, drizzle/ and
  test_support/) include none of them, and a header under internal/ stands where the highest
  folder it includes stands. The test tools at the top level (`*_tool*.cpp`) drive the whole
  component and may include any folder.
Each finding names the file and the line; the exit status is 1 when there is any.
"""

from __future__ import annotations

import pathlib
import re
import sys

SOURCE_DIRS = ("src", "bench", "fuzz", "tools", "tests")
SUFFIXES = {".cpp", ".hpp", ".h", ".cc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

STACKING = "quorb_stacking"
ORDER = {"pipeline": 0, "stack": 1, "replay": 2, "batch": 2, "context": 3}
SHARED = -1
RANK_NAMES = {0: "pipeline/", 1: "stack/", 2: "replay/ and batch/", 3: "context/"}
ORDER_TEXT = "pipeline/ -> stack/ -> replay/, batch/ -> context/"


def sources(root: pathlib.Path) -> list[pathlib.Path]:
    found = []
    for top in SOURCE_DIRS:
        base = root / top
        if base.is_dir():
            found += [p for p in base.rglob("*") if p.suffix in SUFFIXES and p.is_file()]
    return sorted(found)


def includes(path: pathlib.Path) -> list[tuple[int, str]]:
    out = []
    with path.open(encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                out.append((number, m.group(1)))
    return out


def component_of(root: pathlib.Path, path: pathlib.Path) -> str | None:
    """The component a file belongs to: its folder under src/; a fuzz driver `fuzz_<name>_*`
    belongs to quorb_<name> when that component exists, as the tests beside its code do."""
    parts = path.relative_to(root).parts
    if parts[0] == "src" and len(parts) > 2:
        return parts[1]
    if parts[0] == "fuzz" and path.stem.startswith("fuzz_"):
        name = "quorb_" + path.stem.split("_")[1]
        if (root / "src" / name).is_dir():
            return name
    return None


def internal_owner(include: str) -> str | None:
    """The component whose private header `include` names, if it names one."""
    parts = include.split("/")
    return parts[0] if "internal" in parts[1:-1] else None


def folder_rank(inside: tuple[str, ...]) -> int:
    """The rank of a quorb_stacking file by its path inside the component (SHARED when none)."""
    return ORDER.get(inside[0], SHARED) if len(inside) > 1 else SHARED


def folder_of(inside: tuple[str, ...]) -> str:
    return inside[0] + "/" if len(inside) > 1 else "the top level"


def check(root: pathlib.Path) -> list[str]:
    files = sources(root)
    found: dict[pathlib.Path, list[tuple[int, str]]] = {p: includes(p) for p in files}
    problems = []
    for path, lines in found.items():
        own = component_of(root, path)
        for number, include in lines:
            owner = internal_owner(include)
            if owner is not None and owner != own:
                problems.append(
                    f"{path.relative_to(root)}:{number}: includes {include}, "
                    f"an internal header of {owner}")

    stacking = root / "src" / STACKING

    def inside(include: str) -> tuple[str, ...] | None:
        parts = tuple(include.split("/"))
        return parts[1:] if parts[0] == STACKING and len(parts) > 1 else None

    # An internal header stands with the highest ordered folder it includes.
    internal_rank: dict[tuple[str, ...], int] = {}
    for path, lines in found.items():
        rel = path.relative_to(stacking).parts if path.is_relative_to(stacking) else None
        if rel is None or rel[0] != "internal":
            continue
        ranks = [folder_rank(i) for _, inc in lines if (i := inside(inc)) is not None]
        internal_rank[rel] = max(ranks, default=SHARED)

    def rank_of(parts: tuple[str, ...]) -> int:
        if parts[0] == "internal":
            return internal_rank.get(parts, SHARED)
        return folder_rank(parts)

    for path, lines in found.items():
        if not path.is_relative_to(stacking):
            continue
        rel = path.relative_to(stacking).parts
        if len(rel) == 1 and "_tool" in path.stem:
            continue
        own = rank_of(rel)
        for number, include in lines:
            target = inside(include)
            if target is None or target[0] == rel[0]:
                continue
            theirs = rank_of(target)
            if theirs == SHARED or (own != SHARED and theirs <= own):
                continue
            if own == SHARED:
                rule = f"a shared file of {STACKING} includes none of the ordered folders"
            else:
                rule = f"{folder_of(rel)} includes only the folders before it"
            problems.append(
                f"{path.relative_to(root)}:{number}: includes {include}, which stands with "
                f"{RANK_NAMES[theirs]}: {rule} ({ORDER_TEXT})")
    return problems


def main(argv: list[str]) -> int:
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    problems = check(root.resolve())
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
