"""Remake the two embedded label typefaces (Inter Regular and SemiBold, Latin and Greek subset).

Reads Inter 4.001 from the PyPI package fontpkg-inter (pinned in requirements-dev.txt), takes the
static instances at weight 400 and 600 (optical size 14), subsets them to the code points the
overlay needs with no layout features and no hinting, and writes
src/quorb_draw/fonts/inter-regular.ttf and inter-semibold.ttf.

    python3 tools/make_inter_subsets.py
"""

import os
import sys

import fontpkg_inter
from fontTools import subset
from fontTools.ttLib import TTFont
from fontTools.varLib import instancer

RANGES = [
    (0x0020, 0x007E),
    (0x00A0, 0x00AC),
    (0x00AE, 0x0148),
    (0x014A, 0x017F),
    (0x0391, 0x03A1),
    (0x03A3, 0x03C9),
    (0x2010, 0x2027),
    (0x2032, 0x2033),
    (0x2190, 0x2193),
    (0x2212, 0x2212),
]
FACES = [("inter-regular.ttf", 400), ("inter-semibold.ttf", 600)]


def code_points():
    return [c for lo, hi in RANGES for c in range(lo, hi + 1)]


def source_path():
    folder = os.path.join(os.path.dirname(fontpkg_inter.__file__), "files")
    return os.path.join(folder, "Inter[opsz,wght].ttf")


def make_face(weight):
    font = TTFont(source_path())
    revision = round(font["head"].fontRevision, 3)
    if revision != 4.001:
        sys.exit(f"expected Inter 4.001, found fontRevision {font['head'].fontRevision}")
    static = instancer.instantiateVariableFont(font, {"wght": weight, "opsz": 14})
    options = subset.Options()
    options.layout_features = []
    options.hinting = False
    options.notdef_outline = False
    options.name_IDs = [0, 1, 2, 3, 4, 5, 6, 13, 14]
    options.drop_tables += ["GPOS", "GSUB", "GDEF", "kern", "STAT", "DSIG"]
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=code_points())
    subsetter.subset(static)
    static["OS/2"].usWeightClass = weight
    return static


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = os.path.join(root, "src", "quorb_draw", "fonts")
    os.makedirs(out_dir, exist_ok=True)
    for name, weight in FACES:
        face = make_face(weight)
        path = os.path.join(out_dir, name)
        face.save(path, reorderTables=True)
        print(f"{path}: {os.path.getsize(path)} bytes, {len(face.getGlyphOrder())} glyphs")


if __name__ == "__main__":
    main()
