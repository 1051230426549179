"""Shared test set-up: the freshly built module is found through PYTHONPATH (see the Makefile)."""
import os
import sys

_build = os.environ.get("QUORB_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.join(_build, "python"))
