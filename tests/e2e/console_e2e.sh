#!/bin/bash
# The built console in a real X server against the fake driver, driven from
# outside as an operator would: clicks, the window frame's close request and
# keys, checked through the driver calls the fake records and the exit status.
# Needs: TARVIK, XCLOSE, FAKE_DRIVER_DIR (folder of the fake Tarvik_SP.so).
source "$(dirname "$0")/e2e_lib.sh"
start_x

fake_console() { # fake_console RESULTS
    CALLS=$E2E_TMP/calls.$RANDOM
    : >"$CALLS"
    start_console LD_LIBRARY_PATH="$FAKE_DRIVER_DIR" TARVIK_FAKE_LOG="$CALLS" TARVIK_FAKE_RESULTS="$1"
}

calls_are() { # calls_are LINE... : the fake recorded exactly these calls
    diff <(printf '%s\n' "$@") "$CALLS" >&2
}

echo "# Run, Stop, EXIT"
fake_console ""
click_run
check "Run calls EX_Run" wait_for_line "$CALLS" EX_Run
click_stop
check "Stop, clicked while Run waits, calls EX_Stop" wait_for_line "$CALLS" EX_Stop
click_exit
wait_exit "$CONSOLE_PID"
status=$?
check "EXIT ends the program with status 0 (status $status)" test "$status" -eq 0
check "the driver saw Run and Stop only" calls_are EX_Run EX_Stop

echo "# a waiting run uses next to no CPU"
fake_console "EX_Run=0"
click_run
wait_for_line "$CALLS" EX_Run
sleep 0.5
before=$(cpu_ticks "$CONSOLE_PID")
sleep 2
after=$(cpu_ticks "$CONSOLE_PID")
# A loop that spins would use about 200 ticks here.
check "waiting 2 s after a failed start used $((after - before)) ticks" test $((after - before)) -lt 20
click_exit
wait_exit "$CONSOLE_PID"
status=$?
check "EXIT during the wait after a failed start: status 0 (status $status)" test "$status" -eq 0

echo "# EXIT while a run is active"
fake_console ""
click_run
wait_for_line "$CALLS" EX_Run
click_exit
wait_exit "$CONSOLE_PID"
status=$?
check "EXIT mid-run ends the program at once with status 0 (status $status)" test "$status" -eq 0
check "EXIT mid-run does not stop the run" calls_are EX_Run

echo "# closing the frame while a run is active"
fake_console ""
click_run
wait_for_line "$CALLS" EX_Run
"$XCLOSE" "$WID"
wait_exit "$CONSOLE_PID"
status=$?
check "closing the frame mid-run ends the program with status 0 (status $status)" test "$status" -eq 0
check "closing the frame does not stop the run" calls_are EX_Run

echo "# a port chosen from the drop-down list"
fake_console ""
click_at 990 4837 # the selector's arrow
sleep 0.5
# The open list lies under the box, one entry per row; choose "3".
popup=$(xdotool search --onlyvisible --pid "$CONSOLE_PID" '' | grep -vx "$WID" | tail -1)
check "the drop-down list opens" test -n "$popup"
if [ -n "$popup" ]; then
    eval "$(xdotool getwindowgeometry --shell "$popup")"
    row=$((HEIGHT / 5))
    xdotool mousemove --window "$popup" $((WIDTH / 2)) $((row * 2 + row / 2)) click 1
fi
check "choosing 3 sends 2" wait_for_line "$CALLS" "EX_SetCOMport 2"
click_at 300 4837 # into the text field, then type
xdotool key --window "$WID" End BackSpace 4 Return
sleep 0.5
click_exit
wait_exit "$CONSOLE_PID"
check "typing 4 and Return sends nothing" calls_are "EX_SetCOMport 2"

echo "# Space right after start-up is EXIT"
fake_console ""
xdotool key --window "$WID" space
wait_exit "$CONSOLE_PID"
status=$?
check "Space at start-up ends the program with status 0 (status $status)" test "$status" -eq 0

echo "# a driver library that cannot be loaded"
# The console alone in a folder, started from a folder that does hold a
# library of that name: the working folder is never searched.
mkdir "$E2E_TMP/alone"
cp "$TARVIK" "$E2E_TMP/alone/tarvik"
cd "$FAKE_DRIVER_DIR"
TARVIK_COPY=$E2E_TMP/alone/tarvik
env -u LD_LIBRARY_PATH "$TARVIK_COPY" >"$E2E_TMP/stdout" 2>"$E2E_TMP/stderr" &
CONSOLE_PID=$!
E2E_PIDS+=($CONSOLE_PID)
WID=$(timeout 30 xdotool search --sync --onlyvisible --pid "$CONSOLE_PID" --name '^ Tarvik$' | head -1)
sleep 0.3
click_run
box=$(timeout 30 xdotool search --sync --onlyvisible --pid "$CONSOLE_PID" --name '^Tarvik$' | head -1)
check "a critical message box reports it" test -n "$box"
check "standard error names the library and the loader's reason" \
    grep -q 'Cannot load the driver library "Tarvik_SP.so": Tarvik_SP.so: cannot open shared object file' \
    "$E2E_TMP/stderr"
[ -n "$box" ] && xdotool key --window "$box" Return
wait_exit "$CONSOLE_PID"
status=$?
check "the program then ends with a non-zero status (got $status)" test "$status" -ne 0 -a "$status" -ne 124
cd - >/dev/null

e2e_finish
