#!/usr/bin/env bash
# Installs everything a fresh machine needs to build and test quorb: the Debian packages of
# debian-packages.txt, then the project's virtual environment (VENV, default .venv) made with
# PYTHON (default python3) holding the pinned Python packages. Safe to run again: only what is
# missing is installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
python=${PYTHON:-python3}
venv=${VENV:-$root/.venv}

# A name@N line is for Debian N and later only (a package earlier releases do not have).
release=$(cut -d. -f1 /etc/debian_version 2>/dev/null || true)
wanted=()
while read -r pkg; do
  case "$pkg" in
    *@*) [[ $release =~ ^[0-9]+$ ]] && [ "$release" -ge "${pkg#*@}" ] && wanted+=("${pkg%@*}") ;;
    *) wanted+=("$pkg") ;;
  esac
done < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$here/debian-packages.txt")
# One dpkg query for the whole list; a package it does not know prints nothing.
installed=" $(dpkg-query -W -f='${db:Status-Status}:${Package} ' "${wanted[@]}" 2>/dev/null |
  tr ' ' '\n' | sed -n 's/^installed://p' | tr '\n' ' ' || true) "
missing=()
for pkg in "${wanted[@]}"; do
  [[ $installed == *" $pkg "* ]] || missing+=("$pkg")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

bash "$here/venv.sh" "$python" "$venv"
