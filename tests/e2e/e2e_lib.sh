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

e2e_cleanup() {
    local pid
    for pid in "${E2E_PIDS[@]}"; do
        kill "$pid" 2>/dev/null
    done
    wait 2>/dev/null
    rm -rf "$E2E_TMP"
}
trap e2e_cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    if [ -s "$E2E_TMP/stderr" ]; then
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

# What a console that loads the real driver library adds to its
# environment: the sanitizer options scripts/sanitize.sh gives such a
# process, when it gives any.
REAL_DRIVER_ENV=()
[ -n "${TARVIK_DRIVER_ASAN_OPTIONS:-}" ] && REAL_DRIVER_ENV=(ASAN_OPTIONS="$TARVIK_DRIVER_ASAN_OPTIONS")

# start_console [ENV=VALUE...]: starts the console in the background with
# the given environment; sets CONSOLE_PID and WID once its window is mapped.
# Its standard error goes to CONSOLE_STDERR when that is set.
start_console() {
    env "$@" "$TARVIK" >"$E2E_TMP/stdout" 2>"${CONSOLE_STDERR:-$E2E_TMP/stderr}" &
    CONSOLE_PID=$!
    E2E_PIDS+=($CONSOLE_PID)
    WID=$(timeout 30 xdotool search --sync --all --onlyvisible --pid "$CONSOLE_PID" --name '^ Tarvik$' | head -1)
    if [ -z "$WID" ]; then
        kill -0 "$CONSOLE_PID" 2>/dev/null && echo "the console window did not appear" >&2 ||
            echo "the console ended before its window appeared" >&2
        tail -n 20 "$E2E_TMP/stderr" | sed 's/^/  | /' >&2
        exit 1
    fi
    # Let the first paint and focus settle before the first click.
    sleep 0.3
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
    sleep 0.5
    # The open list lies under the box, one entry per row.
    popup=$(xdotool search --onlyvisible --pid "$CONSOLE_PID" '' | grep -vx "$WID" | tail -1)
    [ -n "$popup" ] || return 1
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

# wait_exit PID [SECONDS]: the process's exit status, or 124 when it is
# still running after SECONDS (it is then killed).
wait_exit() {
    local deadline=$((SECONDS + ${2:-30}))
    while kill -0 "$1" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
        sleep 0.05
    done
    if kill -0 "$1" 2>/dev/null; then
        kill -9 "$1" 2>/dev/null
        wait "$1" 2>/dev/null
        return 124
    fi
    wait "$1"
}

# start_simulator OPTION...: the instrument simulator in the background,
# its process in SIM_PID and the device it names in SIM_DEVICE; the test
# ends at once when it names none.
start_simulator() {
    # Not an earlier simulator's device: the file is only there once written.
    rm -f "$E2E_TMP/sim.out"
    "$SIMULATOR" "$@" >"$E2E_TMP/sim.out" 2>"$E2E_TMP/sim.err" &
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
