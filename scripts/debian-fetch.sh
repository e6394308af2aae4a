#!/usr/bin/env bash
# Fetches Debian packages for the project's own tests and tools, without root
# and without running any install script: `apt-get download` into a cache that
# git ignores, then `dpkg-deb -x` into one tree beside it.
#
#   scripts/debian-fetch.sh PACKAGE...     prints the tree's root (its usr/bin holds the programs)
#
# CALORIX_DEBIAN_CACHE moves the cache (default: .cache/debian at the top of
# the checkout). A package already unpacked is not fetched again.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cache="${CALORIX_DEBIAN_CACHE:-$top/.cache/debian}"
debs="$cache/debs"
root="$cache/root"
mkdir -p "$debs" "$root" "$cache/unpacked"

# apt-get needs package lists; a fresh machine may have none yet.
if ! compgen -G "/var/lib/apt/lists/*_Packages*" >/dev/null; then
  apt-get update -qq >&2
fi

for package in "$@"; do
  case "$package" in
    *[!a-z0-9.+-]*|"") echo "debian-fetch: not a package name: '$package'" >&2; exit 2 ;;
  esac
  marker="$cache/unpacked/$package"
  [ -e "$marker" ] && continue
  (cd "$debs" && apt-get download -q "$package" >&2 2>&1) || {
    echo "debian-fetch: could not download $package" >&2
    exit 1
  }
  deb=$(ls -t "$debs/${package}"_*.deb | head -n 1)
  dpkg-deb -x "$deb" "$root"
  touch "$marker"
done
echo "$root"
