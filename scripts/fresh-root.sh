#!/usr/bin/env bash
# Runs the README's two commands as a new user would on a machine as its image ships: a throw-away
# Debian root made by debootstrap from the registry's main suite only (no security or updates
# suite, so every package is the release's own), a fresh clone of this repository's HEAD inside,
# then `make demo` and `make test` there. Needs root (debootstrap, chroot, mounts) and takes
# half an hour or more, so CI does not run it.
#
#   sudo scripts/fresh-root.sh                 Debian 12 (bookworm) in a temporary directory
#   sudo scripts/fresh-root.sh trixie          Debian 13
#   ROOT_DIR=/var/tmp/r KEEP=1 sudo scripts/fresh-root.sh bookworm   keep the root afterwards
#   MIRROR=URL                                 the Debian mirror to bootstrap from (default: the
#                                              first one this machine's apt sources name)
#   TARGETS="demo test"                        the make targets to run, in order
#
# The log of each step goes to standard output with its duration; the exit status is the first
# failing step's.
set -euo pipefail
suite=${1:-bookworm}
case "$suite" in
  bookworm | trixie) ;;
  *) echo "fresh-root: the suite is bookworm (Debian 12) or trixie (Debian 13), not '$suite'" >&2; exit 2 ;;
esac
[ "$(id -u)" -eq 0 ] || { echo "fresh-root: run as root (debootstrap and chroot need it)" >&2; exit 2; }
repo=$(cd "$(dirname "$0")/.." && pwd)
# The machine's own Debian mirror: the first URIs: of its deb822 sources, else the first deb line
# of sources.list.
machine_mirror() {
  local f uri
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    uri=$(awk 'tolower($1) == "uris:" { print $2; exit }' "$f")
    [ -n "$uri" ] && { echo "$uri"; return; }
  done
  [ -r /etc/apt/sources.list ] || return 0
  awk '$1 == "deb" {  # deb [option=value ...] URI suite components
    i = 2
    if ($i ~ /^\[/) while (i <= NF && $i !~ /\]$/) i++
    if ($i ~ /^\[/ || $i ~ /\]$/) i++
    if (i <= NF) { print $i; exit } }' /etc/apt/sources.list
}
mirror=${MIRROR:-$(machine_mirror)}
[ -n "$mirror" ] || {
  echo "fresh-root: this machine's apt sources name no Debian mirror; set MIRROR=URL of one" >&2
  exit 2
}
targets=${TARGETS:-demo test}
root=${ROOT_DIR:-$(mktemp -d /var/tmp/quorb-fresh-$suite.XXXXXX)}

command -v debootstrap >/dev/null || {
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
}

mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  if [ "${KEEP:-0}" != 1 ]; then rm -rf --one-file-system "$root"; else echo "fresh-root: kept $root"; fi
}
trap cleanup EXIT

step() {  # step NAME COMMAND...: runs one step and prints how long it took
  local name=$1 start=$SECONDS
  shift
  echo "fresh-root: ---- $name"
  if "$@"; then
    echo "fresh-root: ---- $name passed in $((SECONDS - start)) s"
  else
    local rc=$?
    echo "fresh-root: ---- $name FAILED (exit $rc) after $((SECONDS - start)) s"
    exit "$rc"
  fi
}

bootstrap() {
  # minbase plus what a machine of this kind has before the project's setup runs: git, make,
  # a C++ compiler and Python come with the image; the project's setup brings everything else.
  debootstrap --variant=minbase --components=main \
    --include=ca-certificates,git,make,g++,python3,python3-venv,sudo \
    "$suite" "$root" "$mirror"
  # Only the release's main suite: the image's packages, no later security fixes.
  echo "deb $mirror $suite main" >"$root/etc/apt/sources.list"
  rm -f "$root"/etc/apt/sources.list.d/*
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # The machine's own trust roots (a network that inspects TLS signs with a local authority) and
  # pip told to use them, as on the machine itself: they belong to the machine, not the project.
  if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
    chroot "$root" update-ca-certificates >/dev/null
  fi
  printf '[global]\ncert = /etc/ssl/certs/ca-certificates.crt\n' >"$root/etc/pip.conf"
}

mount_all() {
  local m
  for m in proc sys dev dev/pts; do
    mkdir -p "$root/$m"
    mount --bind "/$m" "$root/$m"
    mounted+=("$root/$m")
  done
  mkdir -p "$root/dev/shm" "$root/tmp"
  mount -t tmpfs tmpfs "$root/dev/shm" && mounted+=("$root/dev/shm")
}

clone() {
  git clone -q --no-local "$repo" "$root/root/quorb"
  git -C "$root/root/quorb" log -1 --format='fresh-root: clone of %h %s'
}

run_in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM=dumb bash -c "cd /root/quorb && make $1"
}

step "debootstrap $suite from $mirror (main only)" bootstrap
step "mounts" mount_all
echo "fresh-root: debian_version $(cat "$root/etc/debian_version"), libc6-dev" \
  "$(chroot "$root" dpkg-query -W -f='${Version}' libc6-dev 2>/dev/null || echo 'not yet installed')"
step "fresh clone" clone
for target in $targets; do
  step "make $target" run_in_root "$target"
done
echo "fresh-root: libc6-dev $(chroot "$root" dpkg-query -W -f='${Version}' libc6-dev)," \
  "every step passed on $suite"
