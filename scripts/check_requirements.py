"""Exit 0 when every pinned requirement (name==version[; marker]) that applies to this
interpreter is installed at its pinned version, 1 otherwise (then the caller runs pip)."""
import re
import sys
from importlib import metadata

try:
    from packaging.markers import Marker
except ImportError:  # a fresh virtual environment has only pip's own copy
    try:
        from pip._vendor.packaging.markers import Marker
    except ImportError:
        Marker = None


def normalise(name: str) -> str:
    """The comparable form of a distribution name ("ExifRead", "scikit_build_core")."""
    return re.sub(r"[-_.]+", "-", name).lower()


def installed() -> dict:
    versions = {}
    for dist in metadata.distributions():
        name = dist.metadata["Name"]
        if name:
            versions.setdefault(normalise(name), dist.version)
    return versions


def main(path: str) -> int:
    have = installed()
    for line in open(path, encoding="utf-8"):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        requirement, _, marker = line.partition(";")
        if marker.strip():
            if Marker is None:
                return 1
            if not Marker(marker.strip()).evaluate():
                continue
        name, _, version = requirement.partition("==")
        if have.get(normalise(name.strip())) != version.strip():
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
