#!/bin/bash
# SPDX-License-Identifier: MIT
# The built console in Xvfb with the 32-bit stand-in DLL in the user's
# folder, where an owner drops the vendor's library: Run, Stop and EXIT reach
# it through the bridge under Wine, in that order and nothing else, and no
# Wine process is left once the console has ended; a bridge that dies during
# a run ends the run in the log, and Stop then reaches a new one; SIGTERM
# ends the console at once while EX_Run hangs in the DLL; COM1 of the
# user's ports file reaches the simulator from inside the DLL.
# Needs: TARVIK, XCLOSE, SIMULATOR, STANDIN_DLL (the complete stand-in
# Tarvik_SP.dll).
source "$(dirname "$0")/../e2e/e2e_lib.sh"
start_x

export XDG_DATA_HOME=$E2E_TMP/data
mkdir -p "$XDG_DATA_HOME/tarvik"
cp "$STANDIN_DLL" "$XDG_DATA_HOME/tarvik/Tarvik_SP.dll"
CALLS=$E2E_TMP/calls
: >"$CALLS"
PREFIX=$XDG_DATA_HOME/tarvik/wine

calls_are() { # calls_are LINE... : the stand-in recorded exactly these calls
    diff <(printf '%s\n' "$@") "$CALLS" >&2
}

# wine_processes: the live processes started with the console's prefix.
wine_processes() {
    local environ pid state
    for environ in /proc/[0-9]*/environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$PREFIX" || continue
        state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -c1)
        [ -n "$state" ] && [ "$state" != Z ] && echo "$pid"
    done
}
no_wine_processes() { [ -z "$(wine_processes)" ]; }
# Once the console has gone, its watchdog ends the prefix's server and the
# server its processes: a few process starts and signals, which a machine
# loaded to a hundred runnable processes stretches to seconds. Only a
# process that nothing ends stays for WINE_END seconds.
WINE_END=30
wine_gone_within() { # wine_gone_within SECONDS: else lists the ones left
    wait_until "$1" no_wine_processes || {
        ps -o pid,stat,args -p "$(wine_processes | paste -sd,)" >&2
        return 1
    }
}

# The message log's text, taken as an operator would: click, Ctrl+A, Ctrl+C.
log_has_line() { # log_has_line REGEX
    click_at 2500 900
    xdotool key --window "$WID" ctrl+a ctrl+c
    timeout 5 xclip -o -selection clipboard >"$E2E_TMP/log.txt" 2>/dev/null && grep -qE "$1" "$E2E_TMP/log.txt"
}

echo "# Run, Stop, EXIT through the bridge"
start_console -u LD_LIBRARY_PATH -u TARVIK_DRIVER TARVIK_FAKE_LOG="Z:${CALLS//\//\\}" TARVIK_FAKE_RESULTS=
click_run
# The first call makes the console's Wine prefix, which takes seconds.
check "Run calls EX_Run in the DLL" wait_for_line "$CALLS" EX_Run 120
check "the prefix was made in the user's folder" test -f "$PREFIX/system.reg"
click_stop
check "Stop, clicked while Run waits, calls EX_Stop" wait_for_line "$CALLS" EX_Stop "$BRIDGE_CALL"
click_exit
wait_exit "$CONSOLE_PID"
status=$?
check "EXIT ends the program with status 0 (status $status)" test "$status" -eq 0
check "the DLL saw Run and Stop only" calls_are EX_Run EX_Stop
check "no Wine process is left once the console has ended" wine_gone_within "$WINE_END"

echo "# the bridge dies during a run"
: >"$CALLS"
start_console -u LD_LIBRARY_PATH -u TARVIK_DRIVER TARVIK_FAKE_LOG="Z:${CALLS//\//\\}" TARVIK_FAKE_RESULTS="EX_Run=1+crash"
click_run
check "Run calls EX_Run in the DLL" wait_for_line "$CALLS" EX_Run 60
check "the log tells that the run ended with the bridge" wait_until 20 log_has_line '^RUN ENDED: the driver bridge ended'
click_stop
check "Stop reaches the DLL through a new bridge" wait_for_line "$CALLS" EX_Stop "$BRIDGE_CALL"
click_exit
wait_exit "$CONSOLE_PID"
status=$?
check "EXIT ends the program with status 0 (status $status)" test "$status" -eq 0
check "the DLL saw Run and Stop only" calls_are EX_Run EX_Stop

echo "# a termination signal while EX_Run hangs in the DLL"
: >"$CALLS"
start_console -u LD_LIBRARY_PATH -u TARVIK_DRIVER TARVIK_FAKE_LOG="Z:${CALLS//\//\\}" TARVIK_FAKE_RESULTS="EX_Run=hang"
click_run
check "Run calls EX_Run in the DLL" wait_for_line "$CALLS" EX_Run 60
kill -TERM "$CONSOLE_PID"
wait_exit "$CONSOLE_PID" 3
status=$?
check "SIGTERM ends the console within 3 s, with status 0 (status $status)" test "$status" -eq 0
check "no Wine process is left once the console has ended" wine_gone_within "$WINE_END"

echo "# COM1 of the ports file, through Wine, to the simulator"
"$SIMULATOR" --link "$E2E_TMP/sim-com1" >"$E2E_TMP/sim.out" 2>"$E2E_TMP/sim.err" &
E2E_PIDS+=($!)
check "the simulator is up" wait_until 10 test -s "$E2E_TMP/sim.out"
export XDG_CONFIG_HOME=$E2E_TMP/config
mkdir -p "$XDG_CONFIG_HOME/tarvik"
echo "COM1 = $E2E_TMP/sim-com1" >"$XDG_CONFIG_HOME/tarvik/ports.conf"
: >"$CALLS"
start_console -u LD_LIBRARY_PATH -u TARVIK_DRIVER -u TARVIK_SP_COM1 TARVIK_FAKE_LOG="Z:${CALLS//\//\\}" \
    TARVIK_FAKE_RESULTS= TARVIK_FAKE_SERIAL=1
click_run
check "EX_Run asked the simulator on COM1 for its identity" wait_until 60 grep -q '^serial TARVIK,' "$CALLS"
click_exit
wait_exit "$CONSOLE_PID"
status=$?
check "EXIT ends the program with status 0 (status $status)" test "$status" -eq 0

e2e_finish
