#!/usr/bin/env bash
# Makes (or reuses) a virtual environment of one interpreter and installs the pins of
# requirements-dev.txt into it; does nothing when everything is already there.
#   scripts/venv.sh PYTHON VENV_DIR
# Nothing is installed into PYTHON itself.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
python=${1:?usage: venv.sh PYTHON VENV_DIR}
venv=${2:?usage: venv.sh PYTHON VENV_DIR}
requirements=$root/requirements-dev.txt

if ! command -v "$python" >/dev/null 2>&1; then
  echo "setup: no Python interpreter '$python' (set PYTHON to one)" >&2
  exit 1
fi

# The interpreter a virtual environment stands on: its prefix and full version.
identity='import sys; print(sys.base_prefix, sys.version)'
want=$("$python" -c "$identity")

reuse=no
if [ -x "$venv/bin/python" ] && [ "$("$venv/bin/python" -c "$identity" 2>/dev/null)" = "$want" ]; then
  reuse=yes
fi

if [ "$reuse" = no ]; then
  if [ -e "$venv" ] && [ ! -f "$venv/pyvenv.cfg" ]; then
    echo "setup: $venv exists and is not a virtual environment; move it away or set VENV" >&2
    exit 1
  fi
  echo "setup: creating the virtual environment $venv with $("$python" -c 'import sys; print(sys.executable)')"
  # --clear replaces a virtual environment of another (or a vanished) interpreter.
  if ! "$python" -m venv --clear "$venv"; then
    echo "setup: '$python -m venv' failed; on Debian install python3-venv (scripts/setup.sh does)" >&2
    exit 1
  fi
fi

if ! "$venv/bin/python" "$here/check_requirements.py" "$requirements"; then
  echo "setup: installing the pinned Python packages into $venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$requirements"
fi
