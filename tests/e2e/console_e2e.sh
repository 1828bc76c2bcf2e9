#!/bin/bash
# SPDX-License-Identifier: MIT
# The built console in a real X server against the fake driver, driven from
# outside as an operator would: clicks, the window frame's close request,
# keys and termination signals, checked through the driver calls the fake
# records, the windows shown and the exit status; signals also with the real
# library against the simulator, through its scan log, more signals during
# the teardown among them.
# Needs: TARVIK, XCLOSE, XPIXELS, FAKE_DRIVER_DIR (folder of the fake
# Tarvik_SP.so), SIMULATOR; the real Tarvik_SP.so lies beside TARVIK.
source "$(dirname "$0")/e2e_lib.sh"
start_x

fake_console() { # fake_console RESULTS [ENV=VALUE...]
    CALLS=$E2E_TMP/calls.$RANDOM
    : >"$CALLS"
    start_console LD_LIBRARY_PATH="$FAKE_DRIVER_DIR" TARVIK_FAKE_LOG="$CALLS" TARVIK_FAKE_RESULTS="$1" "${@:2}"
}

calls_are() { # calls_are [LINE...] : the fake recorded exactly these calls
    if [ $# -eq 0 ]; then
        diff /dev/null "$CALLS" >&2
    else
        diff <(printf '%s\n' "$@") "$CALLS" >&2
    fi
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
check "the drop-down list opens and 3 is clicked" choose_port 3
check "choosing 3 sends 2" wait_for_line "$CALLS" "EX_SetCOMport 2"
click_at 300 4837 # into the text field, then type
xdotool key --window "$WID" End BackSpace 4 Return
sleep 0.5
click_exit
wait_exit "$CONSOLE_PID"
check "typing 4 and Return sends nothing" calls_are "EX_SetCOMport 2"

echo "# the graphical buttons' faces, under two Qt styles"
# Two pixels of each face, top left and bottom right, between its border
# and where the focus rectangle goes, in window pixels, with the colour
# each must have.
faces=(
    "Run|50,140|120,166|C0FFC0"
    "Stop|196,140|268,166|FF8080"
    "HELP|166,374|240,390|C0C0FF"
    "EXIT|248,374|322,390|FFA080"
)
for style in Fusion Windows; do
    fake_console "" QT_STYLE_OVERRIDE="$style"
    for face in "${faces[@]}"; do
        IFS='|' read -r what left right colour <<<"$face"
        got=$("$XPIXELS" "$WID" "$left" "$right" | sort -u | tr '\n' ' ')
        check "$style: the $what face is painted $colour (got $got)" test "$got" = "$colour "
    done
    click_exit
    wait_exit "$CONSOLE_PID"
done

echo "# Space, Return or keypad Enter right after start-up is EXIT"
for key in space Return KP_Enter; do
    fake_console ""
    key_that_closes "$WID" "$key"
    wait_exit "$CONSOLE_PID"
    status=$?
    check "$key at start-up ends the program with status 0 (status $status)" test "$status" -eq 0
    check "$key at start-up calls nothing in the driver" calls_are
done

echo "# clicks and keys while the busy panel is in view"
# A start that takes 1.5 s; each input is made while EX_Run still blocks the
# console. The panel covers Run, Stop, HELP, EXIT and the port selector, not
# the log; keys still reach the control that has the focus (Run, clicked),
# so Space or Return there starts a nested Run. Whatever came in, once the
# panel is gone the mouse works again: Stop clicked calls EX_Stop, EXIT
# clicked ends the program. Keys go through the X server as typed (XTEST),
# to the window the window manager gave the focus.
ROOT=$(xdotool search --maxdepth 0 '' 2>/dev/null)
other_windows() { # the console's visible windows besides the main one
    local window
    # Only the program's own windows carry its class; the window manager's
    # frames around them do not.
    for window in $(xdotool search --onlyvisible --pid "$CONSOLE_PID" '' 2>/dev/null | grep -vx -e "$WID" -e "$ROOT"); do
        xprop -id "$window" WM_CLASS 2>/dev/null | grep -q '"tarvik"' && echo "$window"
    done
}
# Every EX_Run that began has returned: a nested Run, started by a key, is
# over its own 1.5 s start too.
runs_settled() { [ "$(grep -c 'run begins' "$MARKS")" -eq "$(grep -c 'run returns' "$MARKS")" ]; }
covered_cases=(
    "nothing|:"
    "Stop|click_stop"
    "EXIT|click_exit"
    "Run|click_run"
    "a double click on Run|xdotool mousemove --window \$WID 85 153 click --repeat 2 --delay 80 1"
    "HELP|click_help"
    "the port selector's arrow|click_at 990 4837"
    "the log, then Space|click_at 2500 900"
    "typing into the log|click_at 2500 900; xdotool type --delay 20 abc"
    "Space on Run|xdotool key space|EX_Run EX_Run EX_Stop"
    "Return on Run|xdotool key Return|EX_Run EX_Run EX_Stop"
)
start_wm
for case in "${covered_cases[@]}"; do
    IFS='|' read -r what action expected <<<"$case"
    read -ra expected <<<"${expected:-EX_Run EX_Stop}"
    MARKS=$E2E_TMP/marks.$RANDOM
    CALLS=$E2E_TMP/calls.$RANDOM
    : >"$CALLS"
    start_console LD_LIBRARY_PATH="$FAKE_DRIVER_DIR" TARVIK_FAKE_LOG="$CALLS" TARVIK_FAKE_MARKS="$MARKS" \
        TARVIK_FAKE_RUN_MS=1500
    click_run
    wait_for_line "$MARKS" "run begins"
    eval "$action"
    check "$what: made while EX_Run blocks" test "$(grep -c 'run returns' "$MARKS")" -eq 0
    wait_for_line "$MARKS" "run returns"
    if [[ $what == "the log"* ]]; then
        # The click placed the caret in the log, so Space types there
        # instead of pressing EXIT, which had the focus.
        xdotool key --window "$WID" space
    fi
    sleep 0.5 # the queued input is dispatched
    wait_until 10 runs_settled
    sleep 0.3
    check "$what: the console still runs" running "$CONSOLE_PID"
    check "$what: no other window opened" test -z "$(other_windows)"
    click_stop
    check "$what: Stop, once the panel is gone, calls EX_Stop" wait_for_line "$CALLS" EX_Stop
    click_exit
    wait_exit "$CONSOLE_PID" 10
    status=$?
    check "$what: EXIT then ends the program with status 0 (status $status)" test "$status" -eq 0
    check "$what: the driver saw ${expected[*]}" calls_are "${expected[@]}"
done
stop_wm

echo "# a driver library that cannot be loaded"
# The console alone in a folder, started from a folder that does hold a
# library of that name, with an empty and a relative entry in
# LD_LIBRARY_PATH: the working folder is never searched.
mkdir "$E2E_TMP/alone" "$E2E_TMP/nolib"
cp "$TARVIK" "$E2E_TMP/alone/tarvik"
cd "$FAKE_DRIVER_DIR"
TARVIK_COPY=$E2E_TMP/alone/tarvik
CALLS=$E2E_TMP/calls.planted
: >"$CALLS"
env LD_LIBRARY_PATH=":.:$E2E_TMP/nolib:" XDG_DATA_HOME="$E2E_TMP/data" TARVIK_FAKE_LOG="$CALLS" "$TARVIK_COPY" >"$E2E_TMP/stdout" 2>"$E2E_TMP/stderr" &
CONSOLE_PID=$!
E2E_PIDS+=($CONSOLE_PID)
WID=$(wait_for_window 30 "$CONSOLE_PID" '^ Tarvik$')
sleep 0.3
click_run
box=$(wait_for_window 30 "$CONSOLE_PID" '^Tarvik$')
check "a critical message box reports it" test -n "$box"
check "standard error names the library and the folders searched, in order" \
    grep -qF "Cannot load the driver library \"Tarvik_SP.so\" or \"Tarvik_SP.dll\": not found in the folders searched: $E2E_TMP/data/tarvik, $E2E_TMP/nolib, $E2E_TMP/alone, $E2E_TMP/lib/tarvik, $E2E_TMP/lib" \
    "$E2E_TMP/stderr"
[ -n "$box" ] && key_that_closes "$box" Return
wait_exit "$CONSOLE_PID"
status=$?
check "the program then ends with a non-zero status (got $status)" test "$status" -ne 0 -a "$status" -ne 124
check "the library in the working folder was not loaded" calls_are
cd - >/dev/null

echo "# Ctrl+C in the terminal during a run"
fake_console ""
click_run
wait_for_line "$CALLS" EX_Run
kill -s INT "$CONSOLE_PID"
wait_exit "$CONSOLE_PID"
status=$?
check "SIGINT during a run ends the program with status 0 (status $status)" test "$status" -eq 0
check "SIGINT does not stop the run" calls_are EX_Run

echo "# termination signals during a run, with the real library"
LOGDIR=$E2E_TMP/scans
mkdir -p "$LOGDIR"
start_simulator --rate 50
run=0
for signal in TERM HUP; do
    run=$((run + 1))
    log=$LOGDIR/ScanLog_$run.txt
    # The real library beside the console, found by the console's search.
    start_console "${REAL_DRIVER_ENV[@]}" TARVIK_SP_COM1="$SIM_DEVICE" TARVIK_SP_LOGDIR="$LOGDIR"
    click_run
    check "SIG$signal: the run logs records" wait_until 10 has_records "$log" 5
    kill -s "$signal" "$CONSOLE_PID"
    wait_exit "$CONSOLE_PID"
    status=$?
    check "SIG$signal during a run ends the program with status 0 (status $status)" test "$status" -eq 0
    check "SIG$signal: the library closed the scan log, without a Stop" \
        grep -qxF "# end: ended without Stop" "$log"
done

echo "# more signals while the console ends, with the real library"
# Ctrl+C pressed twice, or a supervisor's TERM then HUP: the later signals
# land during the teardown, the driver library's at exit included.
run=$((run + 1))
log=$LOGDIR/ScanLog_$run.txt
start_console "${REAL_DRIVER_ENV[@]}" TARVIK_SP_COM1="$SIM_DEVICE" TARVIK_SP_LOGDIR="$LOGDIR"
click_run
check "a signal storm: the run logs records" wait_until 10 has_records "$log" 5
kill -s TERM "$CONSOLE_PID"
storm=(HUP INT TERM)
for i in $(seq 0 299); do
    running "$CONSOLE_PID" || break
    kill -s "${storm[i % 3]}" "$CONSOLE_PID" 2>/dev/null || break
    sleep 0.001
done
wait_exit "$CONSOLE_PID"
status=$?
check "a signal storm after SIGTERM: status 0 (status $status)" test "$status" -eq 0
check "a signal storm after SIGTERM: the scan log has its footer" grep -qxF "# end: ended without Stop" "$log"

echo "# a broken standard error during a run, with the real library"
# As after quitting less in 'tarvik 2>&1 | less': the stall's note goes to a
# pipe nobody reads any more.
start_simulator --rate 50 --stall-after 20
run=$((run + 1))
log=$LOGDIR/ScanLog_$run.txt
fifo=$E2E_TMP/stderr.fifo
mkfifo "$fifo"
# The pager, which then quits: the console holds the pipe's only other end.
cat "$fifo" >/dev/null &
pager=$!
E2E_PIDS+=("$pager")
CONSOLE_STDERR=$fifo start_console "${REAL_DRIVER_ENV[@]}" TARVIK_SP_COM1="$SIM_DEVICE" TARVIK_SP_LOGDIR="$LOGDIR"
kill "$pager"
wait "$pager" 2>/dev/null
click_run
check "a broken standard error: the stall is logged" wait_until 15 grep -q "^# stall: " "$log"
sleep 0.5 # the note to standard error follows the log's
check "a broken standard error: the console outlives the stall's note" running "$CONSOLE_PID"
kill -s TERM "$CONSOLE_PID"
wait_exit "$CONSOLE_PID"
status=$?
check "a broken standard error: SIGTERM then ends it with status 0 (status $status)" test "$status" -eq 0
check "a broken standard error: the scan log has its footer" grep -qxF "# end: ended without Stop" "$log"

e2e_finish
