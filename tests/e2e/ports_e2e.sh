#!/bin/bash
# SPDX-License-Identifier: MIT
# From "FAILED TO START" to a running acquisition without a terminal: the
# built console and driver library with the simulator behind a --link name,
# no TARVIK_SP_COM<n> in the environment, the link assigned to COM2 in HELP,
# "2" chosen in the selector, and a run that logs records.
# Needs: TARVIK, SIMULATOR, XCLOSE.
source "$(dirname "$0")/e2e_lib.sh"
start_x

LOGDIR=$E2E_TMP/scans
mkdir -p "$LOGDIR"
export XDG_CONFIG_HOME=$E2E_TMP/config
PORTS=$XDG_CONFIG_HOME/tarvik/ports.conf
LINK=$E2E_TMP/tarvik-com2

start_simulator --rate 50 --link "$LINK"
wait_until 5 test -c "$LINK" || { echo "the simulator made no link $LINK" >&2; exit 1; }

unset TARVIK_SP_COM1 TARVIK_SP_COM2 TARVIK_SP_COM3 TARVIK_SP_COM4 TARVIK_SP_COM5
start_console "${REAL_DRIVER_ENV[@]}" LD_LIBRARY_PATH="${DRIVER_LIBRARY_PATH:-}" TARVIK_SP_LOGDIR="$LOGDIR"

echo "# Run on COM1, which nothing maps"
click_run
wait_until 10 grep -q "^Tarvik_SP: COM1 " "$E2E_TMP/stderr"
check "the reason says COM1 is the default /dev/ttyS0" \
    wait_until 10 grep -qF "COM1 (/dev/ttyS0, from the default)" "$E2E_TMP/stderr"

echo "# HELP: the link assigned to COM2"
click_help
HELP_WID=$(wait_for_window 10 "$CONSOLE_PID" '^ Tarvik Help$')
[ -n "$HELP_WID" ] || { fail "the HELP window did not appear"; e2e_finish; }
sleep 0.3
# As an operator would: Alt+D to the device field (the messages above have
# the keyboard first), type the link, Alt+P to the COM number, one down to
# COM2, Alt+A for Assign.
xdotool windowfocus --sync "$HELP_WID"
xdotool key alt+d
xdotool type --delay 5 "$LINK"
xdotool key alt+p Down alt+a
check "HELP writes COM2 = the link into the user's ports file" wait_until 5 grep -qxF "COM2 = $LINK" "$PORTS"
"$XCLOSE" "$HELP_WID"
check "HELP closes" wait_until 5 sh -c "! xdotool search --all --onlyvisible --pid $CONSOLE_PID --name '^ Tarvik Help$' >/dev/null"

echo "# 2 chosen in the selector, then Run"
check "the drop-down list opens and 2 is clicked" choose_port 2
sleep 0.3
click_run
check "the run logs records" wait_until 10 has_records "$LOGDIR/ScanLog_1.txt" 20
check "the scan log names COM2 and the link" grep -qxF "# port: COM2 ($LINK)" "$LOGDIR/ScanLog_1.txt"
click_stop
check "Stop ends the run" wait_for_line "$LOGDIR/ScanLog_1.txt" "# end: stopped"
click_exit
wait_exit "$CONSOLE_PID"
status=$?
check "EXIT ends the program with status 0 (status $status)" test "$status" -eq 0

e2e_finish
