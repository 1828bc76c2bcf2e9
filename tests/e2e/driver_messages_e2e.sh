#!/bin/bash
# SPDX-License-Identifier: MIT
# The driver's messages as the operator meets them, with the real driver
# library and the instrument simulator in a real X server under a window
# manager: an instrument that stops sending and sends again is told in the
# log, one pulled mid-run ends the run in the log, short, with what to do,
# and hides the logging indicator, and a failed start's reason can be read
# and copied in HELP. The texts are
# read as an operator would take them: Ctrl+A, Ctrl+C, and the clipboard;
# the indicator by the pixels drawn where it lies.
# Needs: TARVIK, SIMULATOR, XCLOSE, XPIXELS.
source "$(dirname "$0")/e2e_lib.sh"
start_x
start_wm

LOGDIR=$E2E_TMP/scans
mkdir -p "$LOGDIR"

# The clipboard first holds a mark of the script's own, so that a copy the
# program has not made yet is never read as the one before it.
COPY_MARK="not copied yet"
copied_into() { # copied_into FILE: the clipboard into FILE, once it holds a copy
    timeout 5 xclip -o -selection clipboard >"$1" 2>/dev/null && [ "$(cat "$1")" != "$COPY_MARK" ]
}
# copy_text WINDOW FILE: selects all of the text that has the keyboard in
# WINDOW, copies it and writes the clipboard to FILE.
copy_text() {
    printf '%s' "$COPY_MARK" | xclip -i -selection clipboard >/dev/null 2>&1
    xdotool key --window "$1" ctrl+a ctrl+c
    wait_until 5 copied_into "$2"
}
# The message log, clicked into first as the operator would.
read_log() {
    click_at 2500 900
    copy_text "$WID" "$E2E_TMP/log.txt"
}
log_has_line() { # log_has_line REGEX
    read_log && grep -qE "$1" "$E2E_TMP/log.txt"
}
# Label3, Label4 and Line1 lie in twips 600..4185 x 3240..3555 of the
# window: the pixels there that are not the background's colour.
INDICATOR_PIXELS=$(for y in $(seq 216 237); do for x in $(seq 40 279); do echo "$x,$y"; done; done)
indicator_ink() {
    # Unquoted: one argument per pixel.
    "$XPIXELS" "$WID" $INDICATOR_PIXELS | sort | uniq -c | sort -rn | awk 'NR > 1 { ink += $1 } END { print ink + 0 }'
}
indicator_shown() { [ "$(indicator_ink)" -gt 0 ]; }
indicator_hidden() { [ "$(indicator_ink)" -eq 0 ]; }

echo "# the instrument stalls, sends again, then is pulled during a run"
SIM_OWN_SESSION=1 start_simulator --rate 50 --unplug-after 700

start_console "${REAL_DRIVER_ENV[@]}" LD_LIBRARY_PATH="${DRIVER_LIBRARY_PATH:-}" TARVIK_SP_COM1="$SIM_DEVICE" TARVIK_SP_LOGDIR="$LOGDIR"
click_run
check "the log shows the run started" wait_until 10 log_has_line '^Acquiring data and logging to disk file$'
check "the logging indicator is shown" indicator_shown
# The instrument holds still for 6 s: the library notes a stall after 5 s.
kill -s STOP "$SIM_PID"
check "the log tells that no records come" wait_until 30 log_has_line '^NO DATA: no records since [0-9]{2}:[0-9]{2}:[0-9]{2}$'
kill -s CONT "$SIM_PID"
check "then that they come again" wait_until 20 log_has_line '^DATA AGAIN: records again from [0-9]{2}:[0-9]{2}:[0-9]{2}$'
check "the run goes on meanwhile: the indicator stays" indicator_shown
check "the simulator unplugs itself" wait_exit "$SIM_PID" 30
check "the log tells that the run ended, and why, in short" wait_until 20 log_has_line '^RUN ENDED: the port was lost$'
check "the logging indicator is hidden" indicator_hidden
# (The copied text has no line break after its last line.)
check "the RUN ENDED line is followed by what to do, the log's last" \
    test "$(tail -n 2 "$E2E_TMP/log.txt")" = "$(printf '%s\n%s' "RUN ENDED: the port was lost" "    click  'STOP'  to stop the run ")"
click_stop
check "Stop then says STOPPED and asks for the next run" \
    wait_until 10 log_has_line '^click the RUN button to start \. \. \.  \.  \.   \.$'
check "STOPPED follows the two lines" \
    diff <(printf '%s\n' "RUN ENDED: the port was lost" "    click  'STOP'  to stop the run " STOPPED) \
    <(grep -A2 -E '^RUN ENDED: ' "$E2E_TMP/log.txt")
click_exit
wait_exit "$CONSOLE_PID"
status=$?
check "EXIT then ends the program with status 0 (status $status)" test "$status" -eq 0

echo "# a failed start's reason in HELP"
start_console "${REAL_DRIVER_ENV[@]}" LD_LIBRARY_PATH="${DRIVER_LIBRARY_PATH:-}" TARVIK_SP_COM1="$E2E_TMP/no-such-device" \
    TARVIK_SP_LOGDIR="$LOGDIR"
click_run
check "the log says the start failed" wait_until 10 log_has_line '^FAILED TO START$'
click_help
HELP_WID=$(wait_for_window 30 "$CONSOLE_PID" '^ Tarvik Help$')
check "HELP opens" test -n "$HELP_WID"
if [ -n "$HELP_WID" ]; then
    sleep 0.3
    copy_text "$HELP_WID" "$E2E_TMP/help.txt"
    check "HELP's copied text begins with the driver's messages" \
        test "$(head -1 "$E2E_TMP/help.txt")" = "Latest messages from the driver"
    check "HELP gives the reason, naming the port and the device" \
        grep -qE "note +.*COM1.*$E2E_TMP/no-such-device.*No such file or directory" "$E2E_TMP/help.txt"
    check "HELP points at the advice on the COM port" grep -qxE ' +see "2\. The COM port" below' "$E2E_TMP/help.txt"
    # The advice lies below the other sections, at the window's foot.
    eval "$(xdotool getwindowgeometry --shell "$HELP_WID")"
    xdotool mousemove --window "$HELP_WID" $((WIDTH / 2)) $((HEIGHT - 40)) click 1
    copy_text "$HELP_WID" "$E2E_TMP/advice.txt"
    check "the advice follows below the messages" \
        test "$(head -1 "$E2E_TMP/advice.txt")" = "If the run does not start"
fi
"$XCLOSE" "$WID"
wait_exit "$CONSOLE_PID"
status=$?
check "closing the frame then ends the program with status 0 (status $status)" test "$status" -eq 0

e2e_finish
