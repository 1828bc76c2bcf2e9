# SPDX-License-Identifier: MIT
# Shared steps of the end-to-end tests: a private X server, the console
# started as an operator would, clicks at design positions, and checks.
# Needs: TARVIK (the console), XCLOSE (the close helper).
set -u
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/xvfb.sh"

E2E_TMP=$(mktemp -d)
# The user's folder comes first in the library search: the tests' own.
export XDG_DATA_HOME=$E2E_TMP/data
E2E_FAILURES=0
E2E_PIDS=()

# running PID: the process this script started as PID still runs. Its
# number alone does not say: once it has ended (and the shell has reaped
# it, which it does at once), the number may come round again, within
# minutes on a busy machine, and a signal or a wait by the number alone
# would then hit another program's process.
running() {
    local stat fields
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    read -ra fields <<<"${stat##*) }" # state, parent, ...
    [ "${fields[0]}" != Z ] && { [ "${fields[1]}" = $$ ] || [ "${fields[1]}" = "$BASHPID" ]; }
}

e2e_cleanup() {
    local pid
    for pid in "${E2E_PIDS[@]}"; do
        running "$pid" && kill "$pid" 2>/dev/null
    done
    wait 2>/dev/null
    rm -rf "$E2E_TMP"
}
trap e2e_cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    if grep -q '^==[0-9]*==ERROR: ' "$E2E_TMP/stderr" 2>/dev/null; then
        # A sanitizer's report whole: its stacks tell whose fault it is.
        echo "  the console's standard error, from the sanitizer's report:" >&2
        sed -n '/^==[0-9]*==ERROR: /,$p' "$E2E_TMP/stderr" | sed 's/^/  | /' >&2
    elif [ -s "$E2E_TMP/stderr" ]; then
        echo "  the console's standard error, last lines:" >&2
        tail -n 20 "$E2E_TMP/stderr" | sed 's/^/  | /' >&2
    fi
    E2E_FAILURES=$((E2E_FAILURES + 1))
}

check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        fail "$what"
    fi
}

start_x() {
    local status=0
    start_xvfb "$E2E_TMP" || status=$?
    E2E_PIDS+=("$XVFB_PID")
    [ "$status" -eq 0 ] || exit 1
}

# start_wm: a window manager on the private X server, as the operator's
# desktop has one: it frames, places and focuses the windows. Returns once
# it has taken the screen. stop_wm ends it.
start_wm() {
    openbox --sm-disable >"$E2E_TMP/wm.log" 2>&1 &
    WM_PID=$!
    E2E_PIDS+=("$WM_PID")
    if ! wait_until 10 wm_running; then
        echo "the window manager did not start" >&2
        cat "$E2E_TMP/wm.log" >&2
        exit 1
    fi
}
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
# framed WINDOW: the window manager has put its frame around WINDOW.
framed() { xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | grep -q ' = '; }
stop_wm() {
    kill "$WM_PID" 2>/dev/null
    wait "$WM_PID" 2>/dev/null
    WM_PID=
    # The next start must not find the old one's mark on the root window.
    xprop -root -remove _NET_SUPPORTING_WM_CHECK 2>/dev/null
}

# What a console that loads the real driver library adds to its
# environment: the sanitizer options scripts/sanitize.sh gives such a
# process, when it gives any.
REAL_DRIVER_ENV=()
[ -n "${TARVIK_DRIVER_ASAN_OPTIONS:-}" ] && REAL_DRIVER_ENV=(ASAN_OPTIONS="$TARVIK_DRIVER_ASAN_OPTIONS")

# window_of PID NAME: the first visible window of the process whose name
# matches the pattern NAME, or nothing. A window that goes while xdotool
# walks the tree (another program's, closing) ends that one search with an
# X error; the next search does without it.
window_of() {
    xdotool search --all --onlyvisible --pid "$1" --name "$2" 2>/dev/null | head -1
}
# wait_for_window SECONDS PID NAME: prints the window once window_of finds
# it; fails, printing nothing, when it is not there within SECONDS.
wait_for_window() {
    local deadline=$((SECONDS + $1)) window
    until window=$(window_of "$2" "$3") && [ -n "$window" ]; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.05
    done
    echo "$window"
}

# start_console [ENV=VALUE...]: starts the console in the background with
# the given environment; sets CONSOLE_PID and WID once its window is mapped.
# Its standard error goes to CONSOLE_STDERR when that is set.
start_console() {
    env "$@" "$TARVIK" >"$E2E_TMP/stdout" 2>"${CONSOLE_STDERR:-$E2E_TMP/stderr}" &
    CONSOLE_PID=$!
    E2E_PIDS+=($CONSOLE_PID)
    WID=$(wait_for_window 30 "$CONSOLE_PID" '^ Tarvik$')
    if [ -z "$WID" ]; then
        running "$CONSOLE_PID" && echo "the console window did not appear" >&2 ||
            echo "the console ended before its window appeared" >&2
        tail -n 20 "$E2E_TMP/stderr" | sed 's/^/  | /' >&2
        exit 1
    fi
    # Under a window manager, the console learns its frame only once the
    # manager has framed it: HELP, placed beside that frame, needs it.
    if [ -n "${WM_PID:-}" ] && running "$WM_PID" && ! wait_until 10 framed "$WID"; then
        echo "the window manager did not frame the console" >&2
        exit 1
    fi
    # Let the first paint and focus settle before the first click.
    sleep 0.3
}

# key_that_closes WINDOW KEY: KEY typed into WINDOW, which goes on the
# key's press. xdotool's release then fails on the window that has gone
# (an X error): it is released on the server here, or it would stay down
# there and repeat into the next window.
key_that_closes() {
    xdotool key --window "$1" "$2" 2>/dev/null
    xdotool keyup "$2"
}

# click_at LEFT TOP: a click at a design position, in twips from the
# top-left corner of the console's client area.
click_at() {
    xdotool mousemove --window "$WID" $(($1 / 15)) $(($2 / 15)) click 1
}

# The design positions of the controls the operator clicks (their centres).
click_run() { click_at 1282 2302; }   # btnRun inside frameSimpleMode
click_stop() { click_at 3487 2302; }  # btnStop
click_exit() { click_at 4282 5737; }  # btnExit
click_help() { click_at 3052 5737; }  # Command7
# choose_port N: opens the port selector's list and clicks its entry N (1 to
# 5), as the operator does. Fails when the list does not open.
choose_port() {
    local popup row WIDTH HEIGHT X Y SCREEN WINDOW
    click_at 990 4837 # the selector's arrow
    # The open list lies under the box, one entry per row.
    wait_until 10 eval 'popup=$(xdotool search --onlyvisible --pid "$CONSOLE_PID" "" 2>/dev/null | grep -vx "$WID" | tail -1); [ -n "$popup" ]' ||
        return 1
    eval "$(xdotool getwindowgeometry --shell "$popup")"
    row=$((HEIGHT / 5))
    xdotool mousemove --window "$popup" $((WIDTH / 2)) $((row * ($1 - 1) + row / 2)) click 1
}

# wait_until SECONDS COMMAND...: until COMMAND succeeds; fails when it
# still does not after SECONDS.
wait_until() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.05
    done
}

# wait_for_line FILE LINE [SECONDS]: until FILE holds LINE as a whole line.
wait_for_line() {
    wait_until "${3:-10}" grep -qxF "$2" "$1" 2>/dev/null
}
# A call through a running driver bridge is a few round trips between
# Wine's processes, which a machine loaded to a hundred runnable processes
# stretches to seconds; BRIDGE_CALL seconds catch only a call that never
# arrives.
BRIDGE_CALL=60

# wait_exit PID [SECONDS]: the process's exit status, or 124 when it is
# still running after SECONDS (it is then killed).
wait_exit() {
    local deadline=$((SECONDS + ${2:-30}))
    while running "$1" && [ $SECONDS -lt $deadline ]; do
        sleep 0.05
    done
    if running "$1"; then
        kill -9 "$1" 2>/dev/null
        wait "$1" 2>/dev/null
        return 124
    fi
    wait "$1"
}

# start_simulator OPTION...: the instrument simulator in the background,
# its process in SIM_PID and the device it names in SIM_DEVICE; the test
# ends at once when it names none. With SIM_OWN_SESSION=1 it runs in a
# session of its own, so that it can be held with SIGSTOP: stopped in the
# script's process group, it would get SIGHUP the moment the group is
# orphaned, which depends on what else ends meanwhile.
start_simulator() {
    local wrapper=()
    [ "${SIM_OWN_SESSION:-0}" = 1 ] && wrapper=(setsid)
    # Not an earlier simulator's device: the file is only there once written.
    rm -f "$E2E_TMP/sim.out"
    "${wrapper[@]}" "$SIMULATOR" "$@" >"$E2E_TMP/sim.out" 2>"$E2E_TMP/sim.err" &
    SIM_PID=$!
    E2E_PIDS+=("$SIM_PID")
    wait_until 5 test -s "$E2E_TMP/sim.out"
    SIM_DEVICE=$(head -1 "$E2E_TMP/sim.out")
    [ -c "$SIM_DEVICE" ] || { echo "the simulator gave no device: '$SIM_DEVICE'" >&2; exit 1; }
}

# records_in FILE: the scan log's records, the lines that are neither the
# log's own (#) nor the line of column names.
records_in() { grep -vc -e '^#' -e '^received,' "$1" 2>/dev/null || true; }
# has_records FILE N: FILE holds at least N records.
has_records() { [ "$(records_in "$1")" -ge "$2" ]; }

# cpu_ticks PID: user + system clock ticks the process has used.
cpu_ticks() {
    awk '{ print $14 + $15 }' "/proc/$1/stat"
}

e2e_finish() {
    if [ "$E2E_FAILURES" -ne 0 ]; then
        echo "$E2E_FAILURES check(s) failed" >&2
        exit 1
    fi
    echo "all checks passed"
}
