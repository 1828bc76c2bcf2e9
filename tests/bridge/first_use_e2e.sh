#!/bin/bash
# SPDX-License-Identifier: MIT
# A new owner's first minutes with the vendor's DLL: the built console in
# Xvfb under a window manager, a fresh home folder with the 32-bit stand-in
# in ~/.local/share/tarvik. The console starts making its Wine prefix by
# itself; a port chosen first does not stop the window from answering; Run
# then waits for the prefix and the DLL sees the calls in order; a device
# assigned to the chosen COM number in HELP after that first run reaches
# the DLL at the next Run; and no window but the console's own is ever
# mapped.
# Needs: TARVIK, XCLOSE, XMAPWATCH, SIMULATOR, STANDIN_DLL (the complete
# stand-in Tarvik_SP.dll).
source "$(dirname "$0")/../e2e/e2e_lib.sh"
start_x

export HOME=$E2E_TMP/home
unset XDG_DATA_HOME XDG_CONFIG_HOME
mkdir -p "$HOME/.local/share/tarvik"
cp "$STANDIN_DLL" "$HOME/.local/share/tarvik/Tarvik_SP.dll"
PREFIX=$HOME/.local/share/tarvik/wine
PORTS=$HOME/.config/tarvik/ports.conf
CALLS=$E2E_TMP/calls
: >"$CALLS"

openbox --sm-disable >"$E2E_TMP/wm.log" 2>&1 &
E2E_PIDS+=($!)
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
check "the window manager runs" wait_until 10 wm_running
"$XMAPWATCH" >"$E2E_TMP/mapped" &
E2E_PIDS+=($!)
check "the map watch runs" wait_until 5 grep -qx watching "$E2E_TMP/mapped"

start_simulator --link "$E2E_TMP/sim-com2"
LINK=$E2E_TMP/sim-com2

calls_are() { # calls_are LINE... : the stand-in recorded these calls; "*" ends a prefix
    local expected recorded i=0
    mapfile -t recorded <"$CALLS"
    [ "${#recorded[@]}" -eq "$#" ] || { printf '  | %s\n' "${recorded[@]}" >&2; return 1; }
    for expected in "$@"; do
        # shellcheck disable=SC2053 # the expected line is a pattern
        [[ ${recorded[$i]} == $expected ]] || { echo "  | call $i: ${recorded[$i]}, expected $expected" >&2; return 1; }
        i=$((i + 1))
    done
}
# stalls_since LINE: the GUI thread's stalls the probe reported after the
# first LINE lines of the console's standard error, in ms, one a line.
stalls_since() { tail -n +"$(($1 + 1))" "$E2E_TMP/stderr" | sed -n 's/^tarvik: GUI thread stalled \([0-9]*\) ms$/\1/p'; }
# no_stall_over MS LINE: none of those stalls reached MS.
no_stall_over() {
    local worst
    worst=$(stalls_since "$2" | sort -n | tail -1)
    echo "  worst stall: ${worst:-none over 20} ms" >&2
    [ "${worst:-0}" -lt "$1" ]
}

# choose_port_managed N: choose_port under a window manager, whose frames
# the console's pid also names: the list is the last untitled window of the
# console's class the watch saw mapped.
choose_port_managed() {
    local popup row WIDTH HEIGHT X Y SCREEN WINDOW mapped
    mapped=$(wc -l <"$E2E_TMP/mapped")
    click_at 990 4837 # the selector's arrow
    wait_until 10 eval 'popup=$(tail -n +$((mapped + 1)) "$E2E_TMP/mapped" | sed -n "s/^mapped \(0x[0-9a-f]*\) Tarvik \$/\1/p" | tail -1); [ -n "$popup" ]' ||
        return 1
    eval "$(xdotool getwindowgeometry --shell "$popup")"
    row=$((HEIGHT / 5))
    xdotool mousemove --window "$popup" $((WIDTH / 2)) $((row * ($1 - 1) + row / 2)) click 1
}

echo "# a fresh home folder: the prefix is made without a click"
start_console -u LD_LIBRARY_PATH -u TARVIK_DRIVER -u TARVIK_SP_COM1 -u TARVIK_SP_COM2 -u TARVIK_SP_COM3 \
    -u TARVIK_SP_COM4 -u TARVIK_SP_COM5 TARVIK_STALL_PROBE=1 TARVIK_FAKE_LOG="Z:${CALLS//\//\\}" \
    TARVIK_FAKE_RESULTS= TARVIK_FAKE_SERIAL=1
check "the console starts making its prefix at once" wait_until 10 test -d "$PREFIX.new"

echo "# a port chosen first, while the prefix is being made"
before=$(wc -l <"$E2E_TMP/stderr")
check "the drop-down list opens and 2 is clicked" choose_port_managed 2
sleep 1
check "the prefix is still being made (the choice was not waited for)" test ! -f "$PREFIX/system.reg"
# Scheduling noise on a loaded machine is not a frozen window; the figure
# itself is bench/run.sh's.
check "the window answered throughout the choice (no stall of 500 ms)" no_stall_over 500 "$before"
click_run
check "Run, clicked before the prefix was ready, reaches the DLL" wait_for_line "$CALLS" EX_Run 120
check "the DLL saw the port, then Run" calls_are "EX_SetCOMport 1" 'serial cannot open *COM2:*' EX_Run
click_stop
check "Stop reaches the DLL" wait_for_line "$CALLS" EX_Stop "$BRIDGE_CALL"

echo "# HELP: COM2 assigned to the simulator after the first run"
click_help
HELP_WID=$(wait_for_window 10 "$CONSOLE_PID" '^ Tarvik Help$')
[ -n "$HELP_WID" ] || { fail "the HELP window did not appear"; e2e_finish; }
sleep 0.3
xdotool windowfocus --sync "$HELP_WID"
xdotool key alt+d
xdotool type --delay 5 "$LINK"
xdotool key alt+p Down alt+a
check "HELP writes COM2 = the link into the user's ports file" wait_until 5 grep -qxF "COM2 = $LINK" "$PORTS"
"$XCLOSE" "$HELP_WID"
check "HELP closes" wait_until 10 eval '[ -z "$(window_of "$CONSOLE_PID" "^ Tarvik Help\$")" ]'
: >"$CALLS"
click_run
check "the next Run reaches the DLL" wait_for_line "$CALLS" EX_Run 60
check "the DLL's COM2 is the new device, through a restarted bridge" \
    calls_are "EX_SetCOMport 1" 'serial TARVIK,*' EX_Run
click_stop
check "Stop reaches the DLL" wait_for_line "$CALLS" EX_Stop "$BRIDGE_CALL"
click_exit
wait_exit "$CONSOLE_PID"
status=$?
check "EXIT ends the program with status 0 (status $status)" test "$status" -eq 0

echo "# only the console's windows"
sed 's/^/  | /' "$E2E_TMP/mapped" >&2
check "windows were seen mapped" grep -q '^mapped .* Tarvik  *Tarvik$' "$E2E_TMP/mapped"
check "no window but the console's and HELP's was mapped" \
    test -z "$(grep '^mapped ' "$E2E_TMP/mapped" | grep -v '^mapped [^ ]* Tarvik ')"

e2e_finish
