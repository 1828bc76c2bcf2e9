#!/bin/bash
# SPDX-License-Identifier: MIT
# The scan viewer following real runs: the simulator with a known wave, the
# console with the real driver library writing the scan log, and
# tarvik-view --follow on the folder, in a real X server. The window's
# pixels must show the wave where it is, and the next run's file by itself;
# a single-record spike must show in the whole-run view.
# Needs: TARVIK, TARVIK_VIEW, SIMULATOR, XCLOSE, XCOLUMNS.
source "$(dirname "$0")/e2e_lib.sh"
start_x

LOGDIR=$E2E_TMP/scans
mkdir -p "$LOGDIR"
BLUE=1f77b4 # channel 1's colour

# start_viewer ARG...: sets VIEW_PID and VIEW_WID once its window is mapped.
start_viewer() {
    "$TARVIK_VIEW" "$@" >"$E2E_TMP/view.out" 2>"$E2E_TMP/view.err" &
    VIEW_PID=$!
    E2E_PIDS+=("$VIEW_PID")
    VIEW_WID=$(wait_for_window 30 "$VIEW_PID" 'Tarvik Scan Viewer')
    [ -n "$VIEW_WID" ] || { echo "the viewer's window did not appear" >&2; cat "$E2E_TMP/view.err" >&2; exit 1; }
}
viewer_title() { xdotool getwindowname "$1"; }
title_is() { [ "$(viewer_title "$1")" = "$2" ]; }

# staircase_drawn WID: the trace's level stretches (columns no more than 4
# pixels tall) sit at five heights one step apart, 0 to 4 V, and left to
# right each is one step above the last, or back at the bottom.
staircase_drawn() {
    "$XCOLUMNS" "$1" "$BLUE" 40 | awk '
        $3 - $2 <= 4 {
            y = ($2 + $3) / 2
            if (n == 0 || y < level[n] - 3 || y > level[n] + 3) { n++; level[n] = y; width[n] = 0 }
            width[n]++
        }
        END {
            for (i = 1; i <= n; i++) if (width[i] >= 10) { m++; seen[m] = level[i] }
            # The distinct heights, top (4 V) first.
            for (i = 1; i <= m; i++) {
                new = 1
                for (j = 1; j <= d; j++) if (seen[i] >= height[j] - 3 && seen[i] <= height[j] + 3) new = 0
                if (new) height[++d] = seen[i]
            }
            if (d != 5) { print d " heights, not 5" > "/dev/stderr"; exit 1 }
            for (i = 1; i <= d; i++) for (j = i + 1; j <= d; j++) if (height[j] < height[i]) { t = height[i]; height[i] = height[j]; height[j] = t }
            step = (height[5] - height[1]) / 4
            for (i = 2; i <= 5; i++) {
                if (height[i] - height[i - 1] < step - 3 || height[i] - height[i - 1] > step + 3) {
                    print "uneven steps at " height[i - 1] " and " height[i] > "/dev/stderr"; exit 1
                }
            }
            for (i = 2; i <= m; i++) {
                up = seen[i - 1] - seen[i]
                if (!(up >= step - 3 && up <= step + 3) && !(seen[i - 1] <= height[1] + 3 && seen[i] >= height[5] - 3)) {
                    print "from " seen[i - 1] " to " seen[i] > "/dev/stderr"; exit 1
                }
            }
        }'
}

# raise WID: puts the window above the others (there is no window manager).
raise() { xdotool windowraise "$1"; sleep 0.3; }

# spike_drawn WID FILE: in the whole-run view of FILE, the trace is flat at
# 0 V but for one narrow column at each 5 V record, where the spike's time
# puts it between the trace's ends.
spike_drawn() {
    local times
    times=$(grep -v -e '^#' -e '^received,' "$2" | awk -F, '
        NR == 1 { first = $3 } { last = $3 } $4 + 0 >= 4.5 { spikes = spikes " " $3 }
        END { print first, last, spikes }')
    "$XCOLUMNS" "$1" "$BLUE" 40 | awk -v times="$times" '
        { x[NR] = $1; top[NR] = $2; bottom[NR] = $3 }
        END {
            count = split(times, t, " ")
            if (count < 3) { print "no spike in the file" > "/dev/stderr"; exit 1 }
            # The baseline: the most common bottom row.
            for (i = 1; i <= NR; i++) rows[bottom[i]]++
            for (r in rows) if (rows[r] > best) { best = rows[r]; base = r }
            left = x[1]; right = x[NR]
            for (i = 1; i <= NR; i++) {
                if (top[i] < base - 100) {
                    if (x[i] != lastx + 1) { groups++; at[groups] = x[i]; wide[groups] = 0 }
                    wide[groups]++
                    lastx = x[i]
                }
            }
            if (groups != count - 2) { print groups " spikes drawn, " count - 2 " in the file" > "/dev/stderr"; exit 1 }
            for (g = 1; g <= groups; g++) {
                want = left + (t[g + 2] - t[1]) * (right - left) / (t[2] - t[1])
                if (wide[g] > 3 || at[g] < want - 3 || at[g] > want + 3) {
                    print "a spike at x " at[g] " (" wide[g] " wide), expected at " want > "/dev/stderr"; exit 1
                }
            }
        }'
}

start_simulator --wave staircase --rate 100 --channels 2

echo "# a staircase run, followed live"
start_viewer --follow "$LOGDIR" --window 10
FOLLOWER_WID=$VIEW_WID FOLLOWER_PID=$VIEW_PID
start_console "${REAL_DRIVER_ENV[@]}" LD_LIBRARY_PATH="${DRIVER_LIBRARY_PATH:-}" TARVIK_SP_COM1="$SIM_DEVICE" TARVIK_SP_LOGDIR="$LOGDIR"
click_run
check "the run's records arrive" wait_until 20 has_records "$LOGDIR/ScanLog_1.txt" 650
check "the viewer follows the run's file" wait_until 5 title_is "$FOLLOWER_WID" "ScanLog_1.txt — Tarvik Scan Viewer"
raise "$FOLLOWER_WID"
check "the staircase is drawn: five levels, one step apart" staircase_drawn "$FOLLOWER_WID"
raise "$WID"
click_stop
check "the run ends" wait_for_line "$LOGDIR/ScanLog_1.txt" "# end: stopped"
click_exit
wait_exit "$CONSOLE_PID"

echo "# a spike run: the next file, followed by itself, and the whole run"
# Its clock starts now: the first spike comes 5 s into the run. (Else the
# first simulator's line may be read before this start empties the file.)
rm -f "$E2E_TMP/sim.out"
start_simulator --wave spike --rate 1000 --channels 2
start_console "${REAL_DRIVER_ENV[@]}" LD_LIBRARY_PATH="${DRIVER_LIBRARY_PATH:-}" TARVIK_SP_COM1="$SIM_DEVICE" TARVIK_SP_LOGDIR="$LOGDIR"
click_run
check "the second run's records arrive" wait_until 10 has_records "$LOGDIR/ScanLog_2.txt" 10
check "the viewer moves on to the next run's file" \
    wait_until 5 title_is "$FOLLOWER_WID" "ScanLog_2.txt — Tarvik Scan Viewer"
"$XCLOSE" "$FOLLOWER_WID"
wait_exit "$FOLLOWER_PID" 10
status=$?
check "the first viewer ends when its window is closed (status $status)" test "$status" -eq 0
start_viewer --follow "$LOGDIR" --window all
check "the second viewer follows the same file" wait_until 5 title_is "$VIEW_WID" "ScanLog_2.txt — Tarvik Scan Viewer"
check "the run passes its first spike" wait_until 20 grep -q '^[^#].*,5\.0000,' "$LOGDIR/ScanLog_2.txt"
sleep 2.5
raise "$WID"
click_stop
check "the second run ends" wait_for_line "$LOGDIR/ScanLog_2.txt" "# end: stopped"
raise "$VIEW_WID"
check "the spike shows in the whole-run view, at its time" spike_drawn "$VIEW_WID" "$LOGDIR/ScanLog_2.txt"
raise "$WID"
click_exit
wait_exit "$CONSOLE_PID"
"$XCLOSE" "$VIEW_WID"
wait_exit "$VIEW_PID" 10
status=$?
check "the viewer ends when its window is closed (status $status)" test "$status" -eq 0

e2e_finish
