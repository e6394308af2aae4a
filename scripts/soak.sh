#!/usr/bin/env bash
# A soak of the monitor under faults, with every feed on against real
# servers (mosquitto from Debian): scripts/soak.sh MINUTES. A tool, not a
# test: it prints the memory and lag trend and the records lost or
# duplicated. Run as root for the full-disk fault (it mounts a small tmpfs).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 1 ] || ! [[ "$1" =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  echo "usage: scripts/soak.sh MINUTES" >&2
  exit 2
fi
exec node packages/monitor/scripts/soak.js "$1"
