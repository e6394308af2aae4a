#!/usr/bin/env bash
# Fetches Debian's headless Chromium for the monitor's browser tests, with the
# shared libraries it needs that a machine without a desktop lacks, into the
# checkout's git-ignored Debian cache (see scripts/debian-fetch.sh at the top).
# Nothing is installed system-wide and no package script runs.
#
#   fetch-chromium.sh     prints the browser's path; run it with
#                         LD_LIBRARY_PATH=<tree>/usr/lib/x86_64-linux-gnu:<tree>/usr/lib/x86_64-linux-gnu/pulseaudio
#
# Fails, naming them, when libraries are still missing afterwards.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
fetch="$here/../../../scripts/debian-fetch.sh"

# The browser, its ICU data and resources, and the libraries of its
# dependencies that a server install of Debian 12 does not carry.
packages=(
  chromium-headless-shell chromium-common
  libopenh264-7 libdouble-conversion3 libopus0 libharfbuzz-subset0 libxnvctrl0 libpulse0 libflac12
  libminizip1 libopenjp2-7 libogg0 libsndfile1 libasyncns0 libvorbis0a libvorbisenc2 libmpg123-0 libmp3lame0
)
root="$(bash "$fetch" "${packages[@]}")"
browser="$root/usr/lib/chromium/chromium-headless-shell"
[ -x "$browser" ] || { echo "fetch-chromium: no browser at $browser" >&2; exit 1; }

arch_lib="$root/usr/lib/$(uname -m)-linux-gnu"
missing="$(LD_LIBRARY_PATH="$arch_lib:$arch_lib/pulseaudio${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" ldd "$browser" | awk '/not found/ { print $1 }')"
if [ -n "$missing" ]; then
  echo "fetch-chromium: the browser still lacks: $(echo $missing)" >&2
  exit 1
fi
echo "$browser"
