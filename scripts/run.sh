#!/bin/bash
# SPDX-License-Identifier: MIT
# Sets up and builds the project, then starts the instrument simulator, the
# console with COM1 mapped to it, and beside it the scan viewer following
# the scan-log folder, so that the signal shows on the first Run. Scan logs
# go to ./scanlogs. Ending the console ends the simulator and the viewer.
set -euo pipefail
cd "$(dirname "$0")/.."

# Before anything is installed or built: without a display the console
# cannot start, and the minutes of setting up would be for nothing.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    cat >&2 <<'EOT'
run.sh: no display. The console is a desktop program: run this from a
terminal in a desktop session, or over ssh -X, or set DISPLAY to a running
X server. Without a display, scripts/setup.sh installs and builds and
scripts/test.sh runs the whole test suite (in an X server of its own).
EOT
    exit 1
fi

scripts/setup.sh
BIN=${BUILD_DIR:-build}/bin

LOGDIR=${TARVIK_SP_LOGDIR:-$PWD/scanlogs}
mkdir -p "$LOGDIR"
coproc SIM { exec "$BIN/tarvik-sim" "$@"; }
VIEW_PID=
trap 'kill "$SIM_PID" $VIEW_PID 2>/dev/null || true' EXIT
read -r device <&"${SIM[0]}"
echo "Instrument simulator on $device; scan logs in $LOGDIR"
"$BIN/tarvik-view" --follow "$LOGDIR" &
VIEW_PID=$!
TARVIK_SP_COM1=$device TARVIK_SP_LOGDIR=$LOGDIR "$BIN/tarvik"
