#!/bin/bash
# SPDX-License-Identifier: MIT
# HELP as the operator meets it under a window manager, on a screen with
# room beside the console: it opens beside the console, never over it, the
# window manager cannot make it smaller than its ports table, and Escape
# closes it. Needs: TARVIK, FAKE_DRIVER_DIR.
export XVFB_SCREEN=1920x1080x24
source "$(dirname "$0")/e2e_lib.sh"
start_x
start_wm

# frame_of WINDOW: "LEFT TOP RIGHT BOTTOM" of the window with the frame the
# window manager put around it, in screen pixels.
frame_of() {
    local x y w h extents l r t b
    eval "$(xwininfo -id "$1" | awk -F: '{ gsub(/ /, "", $2) }
        /Absolute upper-left X/ { print "x=" $2 } /Absolute upper-left Y/ { print "y=" $2 }
        /^ +Width/ { print "w=" $2 } /^ +Height/ { print "h=" $2 }')"
    extents=$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= //p' | tr -d ' ')
    IFS=, read -r l r t b <<<"${extents:-0,0,0,0}"
    echo "$((x - l)) $((y - t)) $((x + w + r - 1)) $((y + h + b - 1))"
}
apart() { # apart "L T R B" "L T R B": the two rectangles do not meet
    read -r l1 t1 r1 b1 <<<"$1"
    read -r l2 t2 r2 b2 <<<"$2"
    [ "$r1" -lt "$l2" ] || [ "$r2" -lt "$l1" ] || [ "$b1" -lt "$t2" ] || [ "$b2" -lt "$t1" ]
}
help_window() { xdotool search --onlyvisible --all --pid "$CONSOLE_PID" --name '^ Tarvik Help$' 2>/dev/null | head -1; }
help_shown() { [ -n "$(help_window)" ]; }

# HELP's narrowest is as wide as its widest line, and the scan-log folder's
# path is on two of them: the build folder's path, which is as long as the
# checkout's (791 px of HELP against 789 px of room beside the console in a
# deep clone), would decide the case. A short folder of the test's own keeps
# it the case of a screen with room.
mkdir -p "$E2E_TMP/logs"
start_console LD_LIBRARY_PATH="$FAKE_DRIVER_DIR" TARVIK_SP_LOGDIR="$E2E_TMP/logs"
click_help
check "HELP opens" wait_until 10 help_shown
HELP_WID=$(help_window)
if [ -n "$HELP_WID" ]; then
    wait_until 10 framed "$HELP_WID" || fail "the window manager frames HELP"
    console=$(frame_of "$WID")
    help=$(frame_of "$HELP_WID")
    echo "  console $console, HELP $help"
    check "HELP lies beside the console, covering none of it" apart "$console" "$help"
    read -r _ _ right bottom <<<"$help"
    check "HELP lies on the screen" test "$right" -lt 1920 -a "$bottom" -lt 1080

    # The window manager is asked for a tiny HELP: it keeps the minimum the
    # program gives, which holds the ports table whole.
    minimum=$(xprop -id "$HELP_WID" WM_NORMAL_HINTS | sed -n 's/.*minimum size: \([0-9]*\) by \([0-9]*\).*/\1 \2/p')
    check "HELP gives the window manager a minimum size ($minimum)" test -n "$minimum"
    xdotool windowsize "$HELP_WID" 200 200
    sleep 0.5
    eval "$(xdotool getwindowgeometry --shell "$HELP_WID")"
    read -r min_width min_height <<<"${minimum:-0 0}"
    check "shrunk, HELP stays at least that size (${WIDTH}x$HEIGHT)" \
        test -n "$minimum" -a "$WIDTH" -ge "$min_width" -a "$HEIGHT" -ge "$min_height"

    xdotool windowactivate --sync "$HELP_WID" 2>/dev/null
    xdotool key Escape
    check "Escape closes HELP" wait_until 5 eval '! help_shown'
    check "the console stays" running "$CONSOLE_PID"
fi
click_exit
wait_exit "$CONSOLE_PID"
status=$?
check "EXIT ends the program with status 0 (status $status)" test "$status" -eq 0

e2e_finish
