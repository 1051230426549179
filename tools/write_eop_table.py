"""Writes the Earth-orientation table that quorb_satellites compiles in: daily UT1 - UTC and
pole coordinates from the IERS finals2000A table (Bulletin A, observed and predicted values)
shipped in the astropy-iers-data package. Run it again after updating that package's pin; the
same file, written elsewhere, can be named by QUORB_EOP_FILE to replace the compiled-in table
without a rebuild.

    python3 tools/write_eop_table.py [--source finals2000A.all] [OUTPUT]

OUTPUT defaults to src/quorb_satellites/data/earth_orientation.bin. Layout, little-endian:
the 8 bytes "quorbEOP", u32 version (1), i32 first MJD, u32 day count, then for each day
three i32: UT1 - UTC in units of 0.1 microseconds, x_p and y_p in microarcseconds.
"""

import argparse
import pathlib
import struct

MAGIC = b"quorbEOP"
VERSION = 1
TARGET = (pathlib.Path(__file__).resolve().parent.parent / "src" / "quorb_satellites" / "data"
          / "earth_orientation.bin")


def rows(source):
    for line in source.read_text().splitlines():
        if len(line) < 68 or line[16] not in "IP" or line[57] not in "IP":
            continue
        x, y, dut1 = line[18:27].strip(), line[37:46].strip(), line[58:68].strip()
        if not (x and y and dut1):
            continue
        mjd = int(round(float(line[7:15])))
        # Exact integers: pole in microarcseconds, UT1 - UTC in units of 0.1 microseconds.
        yield mjd, round(float(dut1) * 1e7), round(float(x) * 1e6), round(float(y) * 1e6)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", nargs="?", type=pathlib.Path, default=TARGET)
    parser.add_argument("--source", type=pathlib.Path,
                        help="a finals2000A.all file (default: astropy-iers-data's)")
    args = parser.parse_args()
    source, version = args.source, "given file"
    if source is None:
        import astropy_iers_data

        source = pathlib.Path(astropy_iers_data.__file__).parent / "data" / "finals2000A.all"
        version = "astropy-iers-data " + getattr(astropy_iers_data, "__version__", "unknown")
    table = list(rows(source))
    if not table:
        raise SystemExit(f"no observed or predicted rows in {source}")
    first = table[0][0]
    for i, row in enumerate(table):
        if row[0] != first + i:
            raise SystemExit(f"gap in the table at MJD {row[0]}")
    out = bytearray(struct.pack("<8sIiI", MAGIC, VERSION, first, len(table)))
    for _, d, x, y in table:
        out += struct.pack("<iii", d, x, y)
    args.output.write_bytes(bytes(out))
    print(f"{args.output}: {len(table)} days from MJD {first} ({version})")


if __name__ == "__main__":
    main()
