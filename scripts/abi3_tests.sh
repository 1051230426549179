#!/usr/bin/env bash
# Runs the Python tests of one abi3 build (BUILD_DIR, default build) under the oldest supported
# CPython (3.9) and the newest CPython found among pyenv's interpreters, each in its own virtual
# environment (.venv-3.9, .venv-3.13, ...) with the pins. A version that is absent is skipped.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${BUILD_DIR:-$root/build}

if [ ! -f "$build/python/quorb.abi3.so" ]; then
  echo "abi3 tests: no module in $build/python; build first (make build)" >&2
  exit 1
fi

# pyenv's roots: PYENV_ROOT, `pyenv root`, and the usual places.
roots=()
[ -n "${PYENV_ROOT:-}" ] && roots+=("$PYENV_ROOT")
if command -v pyenv >/dev/null 2>&1; then
  roots+=("$(pyenv root 2>/dev/null || true)")
fi
roots+=("${HOME:-/root}/.pyenv" /root/.pyenv)

# Final releases only ("3.13.0", not "3.13.0t" nor "3.14-dev"), one path per version.
declare -A found=()
for r in "${roots[@]}"; do
  [ -d "$r/versions" ] || continue
  for d in "$r"/versions/*; do
    v=${d##*/}
    [[ $v =~ ^3\.[0-9]+\.[0-9]+$ ]] || continue
    [ -x "$d/bin/python" ] || continue
    [ -n "${found[$v]:-}" ] || found[$v]=$d/bin/python
  done
done
sorted=$(printf '%s\n' "${!found[@]}" | sort -t. -k1,1n -k2,2n -k3,3n)

newest_of() {  # the newest patch release of one minor version, or nothing
  printf '%s\n' $sorted | grep -E "^${1//./\\.}\.[0-9]+$" | tail -n 1 || true
}
oldest=$(newest_of 3.9)
newest=$(printf '%s\n' $sorted | grep -v '^$' | tail -n 1 || true)

run() {  # run VERSION: the whole Python suite under that interpreter
  local version=$1 minor venv
  minor=${version%.*}
  venv=$root/.venv-$minor
  echo "abi3 tests: CPython $version (${found[$version]}) in $venv"
  bash "$here/venv.sh" "${found[$version]}" "$venv"
  QUORB_BUILD_DIR=$build PYTHONPATH=$build/python "$venv/bin/python" -m pytest -q -rs "$root/tests"
}

if [ -n "$oldest" ]; then
  run "$oldest"
else
  echo "abi3 tests: skipped CPython 3.9 (not installed)"
fi
if [ -z "$newest" ] || [ "${newest%.*}" = 3.9 ]; then
  echo "abi3 tests: skipped the newest CPython (none newer than 3.9 installed)"
else
  run "$newest"
fi
