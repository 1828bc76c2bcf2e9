#!/bin/bash
# SPDX-License-Identifier: MIT
# The built console with the real driver library beside it and the
# instrument simulator on a pseudo-terminal, in a real X server: runs
# started and stopped with the mouse, EXIT in the middle of a run, and a
# start that fails, checked through the scan logs the library writes.
# Needs: TARVIK, SIMULATOR, XCLOSE.
source "$(dirname "$0")/e2e_lib.sh"
start_x

LOGDIR=$E2E_TMP/scans
mkdir -p "$LOGDIR"

start_simulator --rate 50

# wait_records FILE N: until FILE holds at least N records.
wait_records() { wait_until 10 has_records "$1" "$2"; }

# consecutive FILE: the records' sequence numbers (second field) count up by one.
consecutive() {
    grep -v -e '^#' -e '^received,' "$1" | awk -F, 'NR > 1 && $2 != prev + 1 { bad = 1 } { prev = $2 } END { exit bad }'
}

# The library is found beside the console, through its RUNPATH alone
# (sanitized builds name its folder: their dlopen hides the RUNPATH).
start_console "${REAL_DRIVER_ENV[@]}" LD_LIBRARY_PATH="${DRIVER_LIBRARY_PATH:-}" TARVIK_SP_COM1="$SIM_DEVICE" TARVIK_SP_LOGDIR="$LOGDIR"

echo "# a run started and stopped"
click_run
check "Run creates ScanLog_1.txt and records arrive" wait_records "$LOGDIR/ScanLog_1.txt" 20
click_stop
check "Stop ends the run in the scan log" wait_for_line "$LOGDIR/ScanLog_1.txt" "# end: stopped"
check "the header names the port and device" grep -qxF "# port: COM1 ($SIM_DEVICE)" "$LOGDIR/ScanLog_1.txt"
check "the records are consecutive" consecutive "$LOGDIR/ScanLog_1.txt"
check "the footer counts the records" \
    grep -qxF "# records: $(records_in "$LOGDIR/ScanLog_1.txt")" "$LOGDIR/ScanLog_1.txt"
first=$(md5sum <"$LOGDIR/ScanLog_1.txt")

echo "# a second run, ended by EXIT"
click_run
check "the second run writes ScanLog_2.txt" wait_records "$LOGDIR/ScanLog_2.txt" 10
click_exit
wait_exit "$CONSOLE_PID"
status=$?
check "EXIT mid-run ends the program with status 0 (status $status)" test "$status" -eq 0
check "the driver closes the log of a run ended without Stop" \
    grep -qxF "# end: ended without Stop" "$LOGDIR/ScanLog_2.txt"
check "the second run's records are consecutive" consecutive "$LOGDIR/ScanLog_2.txt"
check "the first run's file is untouched" test "$(md5sum <"$LOGDIR/ScanLog_1.txt")" = "$first"

echo "# a start that fails"
start_console "${REAL_DRIVER_ENV[@]}" LD_LIBRARY_PATH="${DRIVER_LIBRARY_PATH:-}" TARVIK_SP_COM1="$E2E_TMP/no-such-device" TARVIK_SP_LOGDIR="$LOGDIR"
click_run
check "the reason names the port and the device" \
    wait_until 15 grep -q "COM1.*$E2E_TMP/no-such-device.*No such file or directory" "$E2E_TMP/stderr"
check "no scan log is left behind" test ! -e "$LOGDIR/ScanLog_3.txt"
"$XCLOSE" "$WID"
wait_exit "$CONSOLE_PID"
status=$?
check "closing the frame while waiting after a failed start: status 0 (status $status)" test "$status" -eq 0

e2e_finish
