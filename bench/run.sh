#!/bin/bash
# SPDX-License-Identifier: MIT
# The console's and the driver library's benchmarks, each against a reference
# measured in the same run: builds what they need in Release in its own build
# folder, runs them and prints one table of medians and ratios.
# Usage: bench/run.sh [wait] [help] [startup] [driver] [reader] [lognumber] [bridge]
#        [viewer] [publish]
# (no argument: all of them)
# Environment: BENCH_BUILD (build folder, default build-bench beside bench/),
# WAIT_ROUNDS (3), HELP_ROUNDS (3), STARTUP_RUNS (51), DRIVER_RUNS (5), READER_RUNS (25),
# LONG_RECORDS (5000000), OWNER_ROUNDS (3), VIEWER_RECORDS (20000000),
# VIEWER_RUNS (5), VIEWER_PARTS (startup open full slow: which viewer
# figures), PUBLISH_RUNS (3), OUTAGE_SECONDS (60), BENCH_CPUS (the CPUs
# to pin to, see below).
set -u
set -o pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
source "$SRC/scripts/xvfb.sh"
BUILD=${BENCH_BUILD:-$SRC/build-bench}
BIN=$BUILD/bin
FAKE_DIR=$BUILD/tests/fake_driver/complete
WAIT_ROUNDS=${WAIT_ROUNDS:-3}
WAIT_SECONDS=10
HELP_ROUNDS=${HELP_ROUNDS:-3}
HELP_SECONDS=20
STARTUP_RUNS=${STARTUP_RUNS:-51}
DRIVER_RUNS=${DRIVER_RUNS:-5}
DRIVER_SECONDS=10
READER_RUNS=${READER_RUNS:-25}
READER_SECONDS=2
LONG_RECORDS=${LONG_RECORDS:-5000000}
VIEWER_RECORDS=${VIEWER_RECORDS:-20000000}
VIEWER_RUNS=${VIEWER_RUNS:-5}
VIEWER_SECONDS=${VIEWER_SECONDS:-30}
PUBLISH_RUNS=${PUBLISH_RUNS:-3}
OUTAGE_SECONDS=${OUTAGE_SECONDS:-60}
VIEWER_PARTS=${VIEWER_PARTS:-startup open full slow}

SECTIONS=${*:-wait help startup driver reader lognumber bridge viewer publish}
want() { [[ " $SECTIONS " == *" $1 "* ]]; }

TMP=$(mktemp -d)
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}" $(cat "$TMP"/*.pid 2>/dev/null); do
        kill "$pid" 2>/dev/null
    done
    wait 2>/dev/null
    rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() {
    echo "bench: $*" >&2
    exit 1
}
note() { echo "bench: $*" >&2; }

# The rows of the final table: figure | measured | reference | ratio | goal.
ROWS=()
row() { ROWS+=("$(printf '| %s | %s | %s | %s | %s |' "$@")"); }

# median: the median of the numbers on stdin, one a line.
median() {
    sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "nan"; exit }
        if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# quartiles: the first and third quartiles of the numbers on stdin, "Q1 to
# Q3": the middle half of the rounds, to show how far a median can be trusted.
quartiles() {
    sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "nan"; exit }
        lo = int((NR + 3) / 4); hi = NR + 1 - lo
        printf "%.4g to %.4g\n", v[lo], v[hi] }'
}
# calc EXPR: floating-point arithmetic.
calc() { awk "BEGIN { v = $1; if (v >= 1e4 || v <= -1e4) printf \"%.0f\\n\", v; else printf \"%.4g\\n\", v }"; }
# field NAME LINE: the value of NAME=value in LINE.
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

# ---------------------------------------------------------------------------
# Build

targets=(tarvik tarvik_spinning tarvik_fake_driver tarvik_serial_devices bench_minimal_window bench_startup bench_driver bench_line_reader
    bench_log_number)
want viewer && targets+=(tarvik-view bench_scan_parse bench_scan_open make_scan_log bench_cpu_clock)
note "configuring $BUILD"
cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTARVIK_BENCH=ON -DBUILD_TESTING=ON \
    >"$TMP/configure.log" 2>&1 || { cat "$TMP/configure.log" >&2; die "configuring failed"; }
# The driver library and the simulator are built when their folders define
# them; the driver figures are skipped otherwise.
HAVE_DRIVER=0
if want driver || want reader || want viewer || want publish; then
    available=$(cmake --build "$BUILD" --target help 2>/dev/null)
    lib_target=$(grep -oE '^\.\.\. (tarvik_sp|Tarvik_SP)\b' <<<"$available" | head -1 | cut -c5-)
    sim_target=$(grep -oE '^\.\.\. (tarvik-sim|tarvik_sim)\b' <<<"$available" | head -1 | cut -c5-)
    if [ -n "$lib_target" ] && [ -n "$sim_target" ]; then
        targets+=("$lib_target" "$sim_target")
        HAVE_DRIVER=1
        want publish && targets+=(tarvik-publish)
    else
        note "the driver library or the simulator is not defined yet: driver figures skipped"
    fi
fi
# The bridge figures need the cross-built bridge (scripts/setup.sh --with-bridge).
HAVE_BRIDGE=0
if want bridge; then
    if grep -qx '\.\.\. bench_bridge' <<<"$(cmake --build "$BUILD" --target help 2>/dev/null)"; then
        targets+=(bench_bridge tarvik_bridge32 tarvik_standin32)
        HAVE_BRIDGE=1
    else
        note "the bridge is not built here: bridge figures skipped"
    fi
fi
note "building ${targets[*]}"
cmake --build "$BUILD" -j"$(nproc)" --target "${targets[@]}" >"$TMP/build.log" 2>&1 ||
    { tail -40 "$TMP/build.log" >&2; die "building failed"; }

# ---------------------------------------------------------------------------
# Pinning: each program measured, and what it talks to, on a CPU of its own,
# so that other work on a shared machine moves between them less. CPUs 0-3
# of PIN_CPUS: the program timed, its X server or simulator, the reference
# reader and its simulator. BENCH_CPUS names them (e.g. 8,9,10,11); else
# the last four this shell may use. With fewer, or without taskset, nothing
# is pinned and the table says so.

allowed_cpus() {
    taskset -pc $$ 2>/dev/null | sed 's/.*: //' | tr ',' '\n' |
        awk -F- '{ if (NF == 2) for (i = $1; i <= $2; ++i) print i; else if ($1 != "") print $1 }'
}
PIN_CPUS=()
if [ -n "${BENCH_CPUS:-}" ]; then
    IFS=, read -r -a PIN_CPUS <<<"$BENCH_CPUS"
elif command -v taskset >/dev/null; then
    mapfile -t PIN_CPUS < <(allowed_cpus | tail -4)
fi
[ "${#PIN_CPUS[@]}" -ge 4 ] || PIN_CPUS=()
# pinned N COMMAND...: COMMAND on the Nth CPU of PIN_CPUS, or unpinned.
pinned() {
    local n=$1
    shift
    if [ "${#PIN_CPUS[@]}" -gt 0 ]; then taskset -c "${PIN_CPUS[$n]}" "$@"; else "$@"; fi
}
pinning() { if [ "${#PIN_CPUS[@]}" -gt 0 ]; then echo "pinned to CPUs ${PIN_CPUS[*]}"; else echo "not pinned"; fi; }

# ---------------------------------------------------------------------------
# A private X server for the console figures

start_x() {
    local status=0
    start_xvfb "$TMP" || status=$?
    PIDS+=("$XVFB_PID")
    [ "$status" -eq 0 ] || die "Xvfb did not start"
    [ "${#PIN_CPUS[@]}" -gt 0 ] && taskset -pc "${PIN_CPUS[1]}" "$XVFB_PID" >/dev/null
    export XDG_RUNTIME_DIR=$TMP/runtime QT_QPA_PLATFORM=xcb
    mkdir -m 700 "$XDG_RUNTIME_DIR"
}

# cpu_ns PID: CPU time all the process's threads have used, in nanoseconds.
cpu_ns() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'
}

# start_waiting_console PROGRAM NAME: the console with the fake driver, Run
# clicked and EX_Run returned, so that it sits in its wait loop. Sets PID.
start_waiting_console() {
    local calls=$TMP/calls.$2
    : >"$calls"
    (cd "$TMP" && LD_LIBRARY_PATH=$FAKE_DIR TARVIK_FAKE_LOG=$calls exec "$1" >/dev/null 2>&1) &
    PID=$!
    PIDS+=($PID)
    local wid
    wid=$(timeout 20 xdotool search --sync --all --onlyvisible --pid "$PID" --name '^ Tarvik$' | head -1)
    [ -n "$wid" ] || die "the $2 console's window did not appear"
    # The second console maps on top of the first, so its click cannot land
    # in the first. (Moving a window without a window manager leaves Qt with
    # a stale idea of its position, and clicks then miss.)
    sleep 0.3
    xdotool mousemove --window "$wid" $((1282 / 15)) $((2302 / 15)) click 1
    local i
    for i in $(seq 100); do
        grep -qx EX_Run "$calls" && return 0
        sleep 0.05
    done
    die "the $2 console did not start a run"
}

bench_wait() {
    note "waiting run: $WAIT_ROUNDS rounds of ${WAIT_SECONDS} s, console and spinning reference side by side"
    local round waiting spinning w0 s0 w1 s1
    : >"$TMP/wait.console"
    : >"$TMP/wait.reference"
    : >"$TMP/wait.ratio"
    for round in $(seq "$WAIT_ROUNDS"); do
        start_waiting_console "$BIN/tarvik" waiting
        waiting=$PID
        start_waiting_console "$BIN/tarvik_spinning" spinning
        spinning=$PID
        sleep 0.5
        w0=$(cpu_ns $waiting)
        s0=$(cpu_ns $spinning)
        sleep "$WAIT_SECONDS"
        w1=$(cpu_ns $waiting)
        s1=$(cpu_ns $spinning)
        kill $waiting $spinning
        wait $waiting $spinning 2>/dev/null
        calc "($w1 - $w0) / 1e9" >>"$TMP/wait.console"
        calc "($s1 - $s0) / 1e9" >>"$TMP/wait.reference"
        calc "($w1 - $w0) / ($s1 - $s0)" >>"$TMP/wait.ratio"
    done
    local console reference ratio
    console=$(median <"$TMP/wait.console")
    reference=$(median <"$TMP/wait.reference")
    ratio=$(median <"$TMP/wait.ratio")
    row "CPU while a run waits ${WAIT_SECONDS} s" "$(calc "$console * 1e3") ms" "$(calc "$reference * 1e3") ms (spinning wait)" "$ratio" "<= 0.01"
    # A reference that does not spin means frmMain.cpp ignores the bench's
    # definition; the ratio would then compare the console with itself.
    if awk "BEGIN { exit !($reference < 0.5 * $WAIT_SECONDS) }"; then
        note "the spinning reference used only $reference s: its wait step (bench/spinning_wait.cpp) does not poll"
        ROWS[-1]=$(printf '| %s | %s | %s | %s | %s |' "CPU while a run waits ${WAIT_SECONDS} s" \
            "$(calc "$console * 1e3") ms" "$(calc "$reference * 1e3") ms (does not spin)" "n/a" "<= 0.01")
    fi
}

# start_console NAME: the console with the fake driver, its window mapped,
# no run. Sets PID and WID.
start_console() {
    (cd "$TMP" && LD_LIBRARY_PATH=$FAKE_DIR TARVIK_FAKE_LOG=$TMP/calls.$1 exec "$BIN/tarvik" >/dev/null 2>&1) &
    PID=$!
    PIDS+=($PID)
    WID=$(timeout 20 xdotool search --sync --all --onlyvisible --pid "$PID" --name '^ Tarvik$' | head -1)
    [ -n "$WID" ] || die "the $1 console's window did not appear"
    sleep 0.3
}

bench_help() {
    note "HELP open: $HELP_ROUNDS rounds of ${HELP_SECONDS} s, a console with HELP open and an idle one side by side"
    local round helping idle h0 i0 h1 i1
    : >"$TMP/help.console"
    : >"$TMP/help.reference"
    for round in $(seq "$HELP_ROUNDS"); do
        start_console helping
        helping=$PID
        # HELP, clicked as the operator does; its device list is then shown.
        xdotool mousemove --window "$WID" $((3052 / 15)) $((5737 / 15)) click 1
        timeout 20 xdotool search --sync --all --onlyvisible --pid "$helping" --name '^ Tarvik Help$' >/dev/null ||
            die "HELP did not open"
        start_console idle
        idle=$PID
        # Past HELP's first look at the devices and the first paints.
        sleep 2
        h0=$(cpu_ns $helping)
        i0=$(cpu_ns $idle)
        sleep "$HELP_SECONDS"
        h1=$(cpu_ns $helping)
        i1=$(cpu_ns $idle)
        kill $helping $idle
        wait $helping $idle 2>/dev/null
        # Per cent of one core over the interval.
        calc "($h1 - $h0) / ($HELP_SECONDS * 1e7)" >>"$TMP/help.console"
        calc "($i1 - $i0) / ($HELP_SECONDS * 1e7)" >>"$TMP/help.reference"
    done
    note "  HELP open: $(tr '\n' ' ' <"$TMP/help.console")% of a core; idle: $(tr '\n' ' ' <"$TMP/help.reference")%"
    row "CPU while HELP is open ${HELP_SECONDS} s" "$(median <"$TMP/help.console") % of a core" \
        "$(median <"$TMP/help.reference") % (idle console)" "" "<= 0.1 %"
}

bench_startup() {
    note "start-up: $STARTUP_RUNS runs each of the console and the one-button window, interleaved, on CPU ${PIN_CPUS[0]:-(not pinned)}"
    local run console minimal
    # The clock stops at the window of the given title, so that the hidden
    # diagnostics window, or any other the console maps, does not count.
    start_once() {
        local title=$1
        shift
        (cd "$TMP" && LD_LIBRARY_PATH=$FAKE_DIR pinned 0 "$BIN/bench_startup" --title "$title" -- "$@" 2>/dev/null)
    }
    : >"$TMP/start.lines"
    # One start of each first, unmeasured, so that every measured start finds
    # the same warm caches.
    for run in $(seq 0 "$STARTUP_RUNS"); do
        console=$(start_once " Tarvik" "$BIN/tarvik") || die "the console did not start"
        minimal=$(start_once " minimal" "$BIN/bench_minimal_window") || die "the minimal program did not start"
        [ "$run" -eq 0 ] && continue
        # 1-4 console: map ms, paint ms, peak KiB, windows mapped before its
        # own; 5-7 one-button window: map ms, paint ms, peak KiB
        echo "$(field map_ms "$console") $(field paint_ms "$console") $(field hwm_kib "$console")" \
            "$(field mapped_before "$console") $(field map_ms "$minimal") $(field paint_ms "$minimal")" \
            "$(field hwm_kib "$minimal")" >>"$TMP/start.lines"
    done
    note "  each run: console map ms, paint ms, peak KiB, windows mapped before; one-button window map ms, paint ms, peak KiB"
    sed 's/^/bench:   /' "$TMP/start.lines" >&2
    startup() { awk "{ print $1 }" "$TMP/start.lines" | median; }
    middle() { awk "{ print $1 }" "$TMP/start.lines" | quartiles; }
    # No row for the mapping: the one-button window's button has no layout to
    # wait for, so it maps before its fonts are loaded and the console, laid
    # out by a layout, after; only the first paint compares the same work.
    row "exec to the console's window first painted (X Damage)" "$(calc "$(startup '$2')") ms" \
        "$(calc "$(startup '$6')") ms (one-button window)" \
        "$(calc "$(startup '$2 / $6')") (middle half: $(middle '$2 / $6'))" "<= 1.10"
    row "peak resident memory at start-up" "$(calc "$(startup '$3 / 1024')") MiB" \
        "$(calc "$(startup '$7 / 1024')") MiB (one-button window)" "$(calc "$(startup '$3 / $7')")" "<= 1.15"
    row "console windows mapped before its own" "$(startup '$4')" "" "" "(the diagnostics window: 0 when never mapped)"
}

# ---------------------------------------------------------------------------
# The driver library against the simulator

LOGDIR=$BUILD/bench-scanlogs

# start_sim TAG OPTION...: a fresh simulator; sets SIM_PID and PTY. Runs in
# the subshells of the figures, so its process id goes into a file for the
# clean-up. Its log tells how many records it sent.
start_sim() {
    SIM_TAG=$1
    shift
    : >"$TMP/sim.$SIM_TAG.log"
    "$BIN/tarvik-sim" --log "$TMP/sim.$SIM_TAG.log" "$@" >"$TMP/sim.$SIM_TAG.out" 2>"$TMP/sim.$SIM_TAG.err" &
    SIM_PID=$!
    echo "$SIM_PID" >"$TMP/sim.$SIM_TAG.pid"
    local i
    for i in $(seq 100); do
        PTY=$(head -1 "$TMP/sim.$SIM_TAG.out")
        [ -n "$PTY" ] && return 0
        sleep 0.05
    done
    cat "$TMP/sim.$SIM_TAG.err" >&2
    die "the simulator did not name its device"
}
stop_sim() {
    kill "$SIM_PID" 2>/dev/null
    wait "$SIM_PID" 2>/dev/null
    rm -f "$TMP/sim.$SIM_TAG.pid"
}
# sim_sent: the records the simulator sent in its last run that was stopped.
sim_sent() {
    sed -n 's/.*stopped after \([0-9]*\) records.*/\1/p' "$TMP/sim.$SIM_TAG.log" | tail -1
}

# floor_run TAG SECONDS: the simulator's stream at full rate copied by cat
# from its device to a file on the scan logs' disk, the least the library
# has to do. Prints "bytes records seconds cpu_seconds".
floor_run() {
    start_sim "$1" --max-rate
    local out=$LOGDIR/$1.txt t0 t1
    exec 3<>"$PTY"
    printf 'RUN\r\n' >&3
    t0=$(date +%s.%N)
    /usr/bin/time -f '%U %S' -o "$TMP/$1.time" timeout "$2" cat <&3 >"$out"
    t1=$(date +%s.%N)
    printf 'STOP\r\n' >&3
    exec 3>&-
    stop_sim
    echo "$(stat -c %s "$out") $(grep -c '^S,' "$out") $(calc "$t1 - $t0") $(tail -1 "$TMP/$1.time" | awk '{ print $1 + $2 }')"
    rm -f "$out"
}

# library_run TAG SIM_OPTIONS MODE ARG...: bench_driver against a fresh
# simulator, its scan log in a folder of its own; prints its output and
# sent=<records the simulator sent>. The scan log is removed afterwards:
# at full rate it is large.
library_run() {
    local tag=$1 sim_options=$2 out
    shift 2
    mkdir -p "$LOGDIR/$tag"
    start_sim "$tag" $sim_options
    out=$(TARVIK_SP_COM1=$PTY TARVIK_SP_LOGDIR=$LOGDIR/$tag "$BIN/bench_driver" "$@" "$BIN/Tarvik_SP.so" \
        2>"$TMP/$tag.err") || { cat "$TMP/$tag.err" >&2; stop_sim; die "bench_driver $* failed"; }
    stop_sim
    rm -rf "${LOGDIR:?}/$tag"
    echo "$out sent=$(sim_sent)"
}

# check_log OUTPUT: how many of the records the simulator sent are not in
# the scan log exactly once, in order, numbered from 1, and counted by the
# log's footer: 0 when the log is right.
check_log() {
    local records lost disordered first footer sent
    records=$(field records "$1")
    lost=$(field lost "$1")
    disordered=$(field disordered "$1")
    first=$(field first_seq "$1")
    footer=$(field footer_records "$1")
    sent=$(field sent "$1")
    [ -n "$sent" ] || sent=$records
    local bad=$((lost + disordered + first - 1))
    [ "$footer" = "$records" ] || bad=$((bad + 1))
    [ "$sent" -gt "$records" ] && bad=$((bad + sent - records))
    [ "$records" -gt "$sent" ] && bad=$((bad + records - sent))
    echo "$bad"
}

bench_driver_all() {
    rm -rf "$LOGDIR"
    mkdir -p "$LOGDIR"
    # A short run first: a library whose log is wrong can write a great deal
    # in ten seconds, and its figures would mean nothing anyway.
    local check
    check=$(library_run check --max-rate run 1)
    [ -n "$check" ] || exit 1
    if [ "$(check_log "$check")" -ne 0 ]; then
        note "a 1 s run at full rate logged a wrong scan log: $check"
        row "driver figures" "not measured: in a 1 s run at full rate the simulator sent $(field sent "$check") records, the scan log held $(field records "$check") record lines ($(field disordered "$check") out of order) and counted $(field footer_records "$check")" "" "" ""
        rm -rf "$LOGDIR"
        return
    fi
    note "driver throughput: $DRIVER_RUNS rounds of ${DRIVER_SECONDS} s at full rate: cat and the library side by side, then the library with the log flushed before Stop"
    local run out floor flushed
    : >"$TMP/drv.lines"
    for run in $(seq "$DRIVER_RUNS"); do
        # cat and the library side by side, so that both see the same load
        # on a shared machine; then the flushed run alone.
        floor_run floor "$DRIVER_SECONDS" >"$TMP/floor.result" &
        local floor_pid=$!
        library_run library --max-rate run "$DRIVER_SECONDS" >"$TMP/library.result" || exit 1
        wait "$floor_pid" || die "the cat run failed"
        floor=$(cat "$TMP/floor.result")
        out=$(cat "$TMP/library.result")
        flushed=$(library_run flushed --max-rate run-flushed "$DRIVER_SECONDS") || exit 1
        note "  cat: $floor (bytes records seconds cpu_s)"
        note "  library: $out"
        note "  library, log flushed before Stop: stop_ms=$(field stop_ms "$flushed")"
        local fbytes frecords fseconds fcpu seconds records bytes cpu
        read -r fbytes frecords fseconds fcpu <<<"$floor"
        seconds=$(field seconds "$out")
        records=$(field records "$out")
        bytes=$(field stream_bytes "$out")
        cpu=$(field cpu_s "$out")
        # 1 records/s  2 cat records/s  3 MB/s  4 cat MB/s  5 ratio
        # 6 CPU us/record  7 cat CPU us/record  8 ratio  9 stop ms
        # 10 stop ms, flushed  11 wrong records (both library runs)
        echo "$(calc "$records / $seconds") $(calc "$frecords / $fseconds")" \
            "$(calc "$bytes / $seconds / 1e6") $(calc "$fbytes / $fseconds / 1e6")" \
            "$(calc "($bytes / $seconds) / ($fbytes / $fseconds)")" \
            "$(calc "$cpu / $records * 1e6") $(calc "$fcpu / $frecords * 1e6")" \
            "$(calc "($cpu / $records) / ($fcpu / $frecords)")" \
            "$(field stop_ms "$out") $(field stop_ms "$flushed")" \
            "$(($(check_log "$out") + $(check_log "$flushed")))" >>"$TMP/drv.lines"
    done
    col() { awk "{ print \$$1 }" "$TMP/drv.lines" | median; }
    row "records logged per second, full rate" "$(calc "$(col 1) / 1e3") k/s" "$(calc "$(col 2) / 1e3") k/s (cat)" \
        "$(col 5)" ""
    row "stream bytes per second, full rate" "$(col 3) MB/s" "$(col 4) MB/s (cat)" "$(col 5)" ">= 0.8"
    row "process CPU per record (all its threads), full rate" "$(col 6) us" "$(col 7) us (cat)" "$(col 8)" \
        "(for comparison)"
    row "records lost or wrong, full rate" "$(awk '{ s += $11 } END { print s }' "$TMP/drv.lines") in $((2 * DRIVER_RUNS)) runs" \
        "" "" "0"
    local stop_full stop_flushed
    stop_full=$(col 9)
    stop_flushed=$(col 10)

    note "stop latency at the default rate: $DRIVER_RUNS runs of 1 s"
    : >"$TMP/stop.idle"
    local wrong=0
    for run in $(seq "$DRIVER_RUNS"); do
        out=$(library_run idle "" run 1) || exit 1
        wrong=$((wrong + $(check_log "$out")))
        field stop_ms "$out" >>"$TMP/stop.idle"
    done
    row "EX_Stop at the default rate (10 /s)" "$(calc "$(median <"$TMP/stop.idle")") ms" "" "" "< 100 ms"
    row "EX_Stop at full rate, after ${DRIVER_SECONDS} s" "$(calc "$stop_full") ms" "" "" "< 100 ms"
    row "EX_Stop at full rate, log flushed just before" "$(calc "$stop_flushed") ms" "" "" "(the flush's share)"
    row "records lost or wrong, default rate" "$wrong in $DRIVER_RUNS runs" "" "" "0"

    note "long run: $LONG_RECORDS records at full rate, cat copying a second stream side by side"
    local step=$((LONG_RECORDS / 5)) t0 marks first last times ratios cat_pid
    t0=$SECONDS
    # cat's pace over the same intervals tells a slower library from a
    # busier machine.
    start_sim longcat --max-rate
    exec 4<>"$PTY"
    printf 'RUN\r\n' >&4
    cat <&4 >"$LOGDIR/longcat.txt" &
    cat_pid=$!
    echo "$cat_pid" >"$TMP/longcat.pid"
    out=$(library_run long --max-rate long "$LONG_RECORDS" "$step" "$LOGDIR/longcat.txt") || exit 1
    kill "$cat_pid"
    wait "$cat_pid" 2>/dev/null
    printf 'STOP\r\n' >&4
    exec 4>&-
    stop_sim
    rm -f "$LOGDIR/longcat.txt" "$TMP/longcat.pid"
    note "  $(tr '\n' ' ' <<<"$out")"
    marks=$(grep '^mark=' <<<"$out")
    first=$(head -1 <<<"$marks")
    last=$(tail -1 <<<"$marks")
    times=$(while read -r mark; do field us_per_record "$mark"; done <<<"$marks" | xargs printf '%.3g, ' | sed 's/, $//')
    # to_cat MARK: the library's time per record over cat's in that interval.
    to_cat() {
        local cat_time
        cat_time=$(field watched_us_per_record "$1")
        if [ -n "$cat_time" ]; then calc "$(field us_per_record "$1") / $cat_time"; else echo nan; fi
    }
    flatness() { if [ "$1" != nan ] && [ "$2" != nan ]; then calc "$1 / $2"; else echo nan; fi; }
    ratios=$(while read -r mark; do to_cat "$mark"; done <<<"$marks" | xargs printf '%.3g, ' | sed 's/, $//')
    row "long run: time per record, each $(calc "$step / 1e6") M" "$times us" "$ratios (to cat, same interval)" \
        "$(flatness "$(to_cat "$last")" "$(to_cat "$first")") (last / first, to cat)" "flat"
    row "long run: resident memory growth, first to last $(calc "$step / 1e6") M" \
        "$(($(field rss_kib "$last") - $(field rss_kib "$first"))) KiB" \
        "$(calc "$(field rss_kib "$first") / 1024") MiB at the first" "" "< 1 MiB"
    row "long run: records lost or wrong" "$(check_log "$(tail -1 <<<"$out")")" "" "" "0"
    note "  long run took $((SECONDS - t0)) s"
    rm -rf "$LOGDIR"
}

# reader_side SIDE CHANNELS READER_CPU SIM_CPU [--poll]: one side of a
# reader round, its simulator sending CHANNELS values per record at full rate
# for READER_SECONDS: SIDE "library" (bench_driver and the library, its
# output in LIB_OUT) or "reference" (the minimal reader, with --poll waiting
# in poll() before each read; its output in REF_OUT). The reader is pinned to
# the READER_CPU'th of the pinned CPUs, its simulator to the SIM_CPU'th.
reader_side() {
    local side=$1 channels=$2 reader_cpu=$3 sim_cpu=$4 poll=${5:-}
    if [ "$side" = library ]; then
        start_sim reader --max-rate --channels "$channels"
        [ "${#PIN_CPUS[@]}" -gt 0 ] && taskset -pc "${PIN_CPUS[$sim_cpu]}" "$SIM_PID" >/dev/null
        LIB_OUT=$(TARVIK_SP_COM1=$PTY TARVIK_SP_LOGDIR=$LOGDIR/reader pinned "$reader_cpu" "$BIN/bench_driver" run \
            "$READER_SECONDS" "$BIN/Tarvik_SP.so" 2>"$TMP/reader.err") || {
            cat "$TMP/reader.err" >&2
            LIB_OUT="failed=1"
        }
        stop_sim
        LIB_OUT="$LIB_OUT sent=$(sim_sent)"
        # bench_driver has read its log back. Gone before the other side
        # runs, the file's pages cannot be written back during that run.
        rm -rf "${LOGDIR:?}/reader"
        return 0
    fi
    local sim_pid ref_pty i status=0
    "$BIN/tarvik-sim" --max-rate --channels "$channels" >"$TMP/sim.ref.out" 2>"$TMP/sim.ref.err" &
    sim_pid=$!
    echo "$sim_pid" >"$TMP/sim.ref.pid"
    [ "${#PIN_CPUS[@]}" -gt 0 ] && taskset -pc "${PIN_CPUS[$sim_cpu]}" "$sim_pid" >/dev/null
    for i in $(seq 100); do
        ref_pty=$(head -1 "$TMP/sim.ref.out")
        [ -n "$ref_pty" ] && break
        sleep 0.05
    done
    [ -n "$ref_pty" ] || die "the reference's simulator did not name its device"
    # shellcheck disable=SC2086 # $poll is one word or none
    pinned "$reader_cpu" "$BIN/bench_line_reader" $poll "$READER_SECONDS" "$ref_pty" "$LOGDIR/reader.txt" \
        >"$TMP/ref.result" || status=1
    kill "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
    rm -f "$TMP/sim.ref.pid"
    # Never flushed: left in place, its dirty pages would be written back
    # while the library runs after it, and not the other way round.
    rm -f "$LOGDIR/reader.txt"
    REF_OUT=$(cat "$TMP/ref.result")
    [ "$status" -eq 0 ] || REF_OUT="$REF_OUT ref_failed=1"
}

# reader_round ROUND CHANNELS [--poll]: the library and the minimal reader,
# each reading its own simulator's full-rate stream of CHANNELS values per
# record for READER_SECONDS; with --poll the minimal reader waits in poll()
# before each read. READER_PAIRING says how the two share the pinned CPUs:
# "sequential" (the default) runs one after the other, each reader on the
# first pinned CPU and its simulator on the second, the library first in odd
# rounds and the reference first in even ones; "side-by-side" runs both at
# once, on the first two CPUs and on the last two, the pairs swapped every
# round. Prints "library_us reference_us ratio wrong library_rate
# reference_rate rate_ratio stop_ms library_process_us process_ratio
# order": the CPU per record of the library's reader thread and of the
# minimal reader's only thread, the records per second each took, how long
# EX_Stop took, the CPU per record of all the library's threads, and which
# ran where (L0/L2: the library on the first or third CPU; first, second or
# together).
reader_round() {
    local round=$1 channels=$2 poll=${3:-} order
    mkdir -p "$LOGDIR/reader"
    LIB_OUT="" REF_OUT=""
    if [ "$READER_PAIRING" = side-by-side ]; then
        local lib=0 ref=2
        [ $((round % 2)) -eq 0 ] && lib=2 ref=0
        order="L$lib-together"
        reader_side reference "$channels" "$ref" $((ref + 1)) "$poll" >/dev/null &
        local ref_pid=$!
        # The reference's output comes back through its file: it ran in a
        # subshell of its own.
        reader_side library "$channels" "$lib" $((lib + 1))
        wait "$ref_pid" || true
        REF_OUT=$(cat "$TMP/ref.result")
        [ -n "$REF_OUT" ] || REF_OUT="ref_failed=1"
    elif [ $((round % 2)) -eq 1 ]; then
        order=L0-first
        reader_side library "$channels" 0 1
        reader_side reference "$channels" 0 1 "$poll"
    else
        order=L0-second
        reader_side reference "$channels" 0 1 "$poll"
        reader_side library "$channels" 0 1
    fi
    local out=$LIB_OUT ref=$REF_OUT
    # A run the library ended before Stop (its port lost: a simulator gone)
    # has no reader thread left to measure, nor has a round one of whose
    # programs failed (a simulator gone before its device was opened): the
    # round is done again, up to three times.
    if [ "$(field footer_end "$out")" != '"stopped"' ] || [ "$(field reader_reads "$out")" = 0 ] ||
        [ -n "$(field ref_failed "$ref")" ] || [ -z "$(field records "$ref")" ]; then
        note "  $channels channels: the run ended before Stop or a program failed ($out; $ref), round done again"
        rm -rf "${LOGDIR:?}/reader" "$LOGDIR/reader.txt"
        return 2
    fi
    rm -rf "${LOGDIR:?}/reader" "$LOGDIR/reader.txt"
    note "  $channels channels${poll:+ (reference with poll)}, $order: library: reader_cpu_s=$(field reader_cpu_s "$out") records=$(field records "$out") seconds=$(field seconds "$out") reader_reads=$(field reader_reads "$out") stop_ms=$(field stop_ms "$out") cpu_s=$(field cpu_s "$out") sent=$(field sent "$out") lost=$(field lost "$out") disordered=$(field disordered "$out") footer_records=$(field footer_records "$out"); minimal reader: $ref"
    local lib_us ref_us lib_rate ref_rate lib_process_us
    lib_us=$(calc "$(field reader_cpu_s "$out") / $(field records "$out") * 1e6")
    ref_us=$(calc "$(field cpu_s "$ref") / $(field records "$ref") * 1e6")
    lib_rate=$(calc "$(field records "$out") / $(field seconds "$out")")
    ref_rate=$(calc "$(field records "$ref") / $(field seconds "$ref")")
    # The whole process too (getrusage over EX_Run to EX_Stop, the flusher
    # and the final flush included), so that work moved off the reader thread
    # to another shows.
    lib_process_us=$(calc "$(field cpu_s "$out") / $(field records "$out") * 1e6")
    echo "$lib_us $ref_us $(calc "$lib_us / $ref_us") $(check_log "$out") $lib_rate $ref_rate" \
        "$(calc "$lib_rate / $ref_rate") $(field stop_ms "$out") $lib_process_us $(calc "$lib_process_us / $ref_us") $order"
}

# The channel counts the reader is measured at; the reference with poll()
# before each read is measured at the middle one as a second row.
READER_CHANNELS=${READER_CHANNELS:-1 4 16}
READER_PAIRING=${READER_PAIRING:-sequential}
READER_WARMUP=${READER_WARMUP:-1}

bench_reader() {
    rm -rf "$LOGDIR"
    mkdir -p "$LOGDIR"
    note "reader CPU per record: $READER_RUNS rounds of ${READER_SECONDS} s at $READER_CHANNELS channels after $READER_WARMUP unmeasured, the library and the minimal reader $READER_PAIRING, $(pinning)"
    local run channels kinds=() kind
    for channels in $READER_CHANNELS; do
        kinds+=("$channels")
    done
    kinds+=("4:--poll")
    for kind in "${kinds[@]}"; do
        : >"$TMP/reader.$kind.lines"
    done
    # Interleaved: each round takes every channel count once, so that a
    # busier minute of a shared machine falls on all of them.
    # The first READER_WARMUP rounds are measured the same way and thrown
    # away, on both sides: the first runs after the build find the programs,
    # the disk's free space and the page cache in a state the later ones do
    # not.
    local redone=0 status lines
    for run in $(seq $((1 - READER_WARMUP)) "$READER_RUNS"); do
        for kind in "${kinds[@]}"; do
            lines=$TMP/reader.$kind.lines
            [ "$run" -ge 1 ] || lines=$TMP/reader.warmup
            for status in 2 2 2; do
                # shellcheck disable=SC2046 # "4:--poll" is the count and the option
                reader_round "$run" $(tr ':' ' ' <<<"$kind") >>"$lines"
                status=$?
                [ "$status" -eq 2 ] || break
                redone=$((redone + 1))
            done
            [ "$status" -eq 0 ] || die "a reader round failed"
        done
    done
    col() { awk "{ print \$$2 }" "$TMP/reader.$1.lines" | median; }
    spread() {
        echo "middle half: $(awk "{ print \$$2 }" "$TMP/reader.$1.lines" | quartiles); rounds:" \
            "$(awk "{ print \$$2 }" "$TMP/reader.$1.lines" | sort -g | awk '{ v[NR] = $1 } END { printf "%s to %s", v[1], v[NR] }')"
    }
    for kind in "${kinds[@]}"; do
        local what="${kind%%:*} channels" reference="minimal reader"
        [ "$kind" = "${kind%:--poll}" ] || reference="minimal reader polling before each read"
        row "reader thread CPU per record, full rate, $what" "$(col "$kind" 1) us" "$(col "$kind" 2) us ($reference)" \
            "$(col "$kind" 3) ($(spread "$kind" 3))" "$([ "$kind" = "${kind%:--poll}" ] && echo '<= 1.15')"
        row "records per second, full rate, $what" "$(calc "$(col "$kind" 5) / 1e3") k/s" \
            "$(calc "$(col "$kind" 6) / 1e3") k/s ($reference)" "$(col "$kind" 7) ($(spread "$kind" 7))" \
            "$([ "$kind" = "${kind%:--poll}" ] && echo '>= 0.97')"
        [ "$kind" = "${kind%:--poll}" ] &&
            row "process CPU per record (all its threads), full rate, $what" "$(col "$kind" 9) us" \
                "$(col "$kind" 2) us ($reference, its one thread)" "$(col "$kind" 10) ($(spread "$kind" 10))" \
                "(for comparison)"
    done
    # Every round's EX_Stop, at every channel count: the slow cases are rare.
    cat "$TMP"/reader.*.lines | awk '{ print $8 }' | sort -g >"$TMP/reader.stops"
    local stops p95
    stops=$(wc -l <"$TMP/reader.stops")
    p95=$(awk -v n="$stops" '{ v[NR] = $1 } END { i = int(0.95 * n + 0.999999); if (i < 1) i = 1; print v[i] }' "$TMP/reader.stops")
    row "EX_Stop at full rate after ${READER_SECONDS} s, 95th percentile of $stops stops" "$(calc "$p95") ms" \
        "median $(calc "$(median <"$TMP/reader.stops")") ms, longest $(calc "$(tail -1 "$TMP/reader.stops")") ms" "" "< 10 ms"
    row "records lost or wrong, reader rounds" \
        "$(cat "$TMP"/reader.*.lines | awk '{ s += $4 } END { print s }') in $stops runs" "" "" "0"
    row "reader rounds done again: a run ended before Stop, or a program failed" "$redone" "" "" "(a simulator gone)"
    rm -rf "$LOGDIR"
}

# bench_log_number: the search for the next scan log's number in folders
# of 10 000 and 100 000 logs, on the scan logs' disk.
bench_log_number() {
    local folder=$BUILD/bench-lognumber small large
    rm -rf "$folder"
    mkdir -p "$folder"
    note "next scan log number: one pass over 10 000 and over 100 000 logs, median of 25"
    small=$(pinned 0 "$BIN/bench_log_number" "$folder/small" 10000 25) || die "bench_log_number failed"
    large=$(pinned 0 "$BIN/bench_log_number" "$folder/large" 100000 25) || die "bench_log_number failed"
    rm -rf "$folder"
    note "  $small"
    note "  $large"
    row "next ScanLog number, 100 000 logs in the folder" "$(field median_ms "$large") ms" \
        "$(field median_ms "$small") ms (10 000 logs)" "$(calc "$(field median_ms "$large") / $(field median_ms "$small")")" \
        "linear: about 10"
}

# ---------------------------------------------------------------------------
# The MQTT publisher, against a Mosquitto broker of the bench's own on a free
# port of 127.0.0.1 (never the system's service).

# start_broker: sets BROKER_PORT; its process id goes into a file for the
# clean-up.
start_broker() {
    local port i
    for i in $(seq 50); do
        port=$((20000 + RANDOM % 40000))
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
    done
    BROKER_PORT=$port
    printf 'user %s\nlistener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$(id -un)" "$port" \
        >"$TMP/broker.conf"
    "$MOSQUITTO" -c "$TMP/broker.conf" >"$TMP/broker.log" 2>&1 &
    echo $! >"$TMP/broker.pid"
    # On the fourth CPU, off the acquisition's and the publisher's.
    [ "${#PIN_CPUS[@]}" -gt 0 ] && taskset -pc "${PIN_CPUS[3]}" "$!" >/dev/null
    for i in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
        sleep 0.05
    done
    cat "$TMP/broker.log" >&2
    die "mosquitto did not listen on $port"
}
stop_broker() {
    local pid
    pid=$(cat "$TMP/broker.pid" 2>/dev/null) || return 0
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    rm -f "$TMP/broker.pid"
}
# publish_config FOLDER: the publisher's private configuration for the
# bench's broker, in FOLDER/tarvik/publish.conf (its checkpoint beside it).
publish_config() {
    mkdir -p "$1/tarvik"
    printf 'host = 127.0.0.1\nport = %s\nstation = bench\n' "$BROKER_PORT" >"$1/tarvik/publish.conf"
    chmod 600 "$1/tarvik/publish.conf"
    rm -f "$1/tarvik/publish.checkpoint"
}
# checkpoint_offset FOLDER: the byte offset of the publisher's checkpoint.
checkpoint_offset() { sed -n 's/^offset //p' "$1/tarvik/publish.checkpoint" 2>/dev/null; }
now() { date +%s.%N; }

bench_publish() {
    local dir=$LOGDIR/publish cfg=$TMP/publish-config out
    rm -rf "$LOGDIR"
    mkdir -p "$dir/source"
    start_broker
    publish_config "$cfg"
    note "publisher: $PUBLISH_RUNS rounds, broker on 127.0.0.1:$BROKER_PORT, $(pinning)"

    # Throughput: a real scan log of the simulator's full rate, published
    # whole with --once (the clock stops when the broker acknowledged its
    # last message and the program exited), against mosquitto_pub sending
    # the same record lines (-l, one message a line, QoS 1) to the same
    # broker, one after the other in each round.
    start_sim pubsource --max-rate
    TARVIK_SP_COM1=$PTY TARVIK_SP_LOGDIR=$dir/source "$BIN/bench_driver" run 3 "$BIN/Tarvik_SP.so" \
        >"$TMP/pubsource.out" 2>"$TMP/pubsource.err" || { cat "$TMP/pubsource.err" >&2; die "bench_driver failed"; }
    stop_sim
    local log records
    log=$(ls "$dir/source"/ScanLog_*.txt | head -1)
    records=$(grep -c '^[0-9]' "$log")
    grep '^[0-9]' "$log" >"$TMP/publish.lines"
    : >"$TMP/publish.rounds"
    local run t0 t1 t2
    for run in $(seq "$PUBLISH_RUNS"); do
        rm -f "$cfg/tarvik/publish.checkpoint"
        t0=$(now)
        XDG_CONFIG_HOME=$cfg pinned 0 "$BIN/tarvik-publish" --follow "$dir/source" --once 2>"$TMP/publish.err" ||
            { cat "$TMP/publish.err" >&2; die "tarvik-publish --once failed"; }
        t1=$(now)
        [ "$(checkpoint_offset "$cfg")" = "$(stat -c %s "$log")" ] ||
            die "tarvik-publish --once ended before the end of $log"
        pinned 0 mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -V 5 -q 1 -t tarvik/reference/records -l \
            <"$TMP/publish.lines" || die "mosquitto_pub failed"
        t2=$(now)
        echo "$(calc "$records / ($t1 - $t0)") $(calc "$records / ($t2 - $t1)")" >>"$TMP/publish.rounds"
        note "  $records records: tarvik-publish $(calc "$t1 - $t0") s, mosquitto_pub -l $(calc "$t2 - $t1") s"
    done
    col() { awk "{ print \$$1 }" "$TMP/publish.rounds" | median; }
    ratio() { awk '{ print $1 / $2 }' "$TMP/publish.rounds" | median; }
    local write_rate
    write_rate=$(calc "$(field records "$(cat "$TMP/pubsource.out")") / $(field seconds "$(cat "$TMP/pubsource.out")")")
    row "records published per second, a full-rate scan log (--once)" "$(calc "$(col 1) / 1e3") k/s" \
        "$(calc "$(col 2) / 1e3") k/s (mosquitto_pub -l)" "$(ratio)" ">= 0.8"
    row "records written per second by that full-rate run" "$(calc "$write_rate / 1e3") k/s" "" "" "(for comparison)"
    rm -rf "$dir/source"

    # The acquisition with the publisher following its folder (on a CPU of
    # its own) and without, one after the other in each round, each run the
    # same way: bench_driver on the first CPU, its simulator on the second.
    : >"$TMP/acq.rounds"
    local with without pub_pid log_file end_time i
    acquisition_run() { # acquisition_run FOLDER: bench_driver's output
        start_sim acquisition --max-rate
        [ "${#PIN_CPUS[@]}" -gt 0 ] && taskset -pc "${PIN_CPUS[1]}" "$SIM_PID" >/dev/null
        TARVIK_SP_COM1=$PTY TARVIK_SP_LOGDIR=$1 pinned 0 "$BIN/bench_driver" run "$DRIVER_SECONDS" \
            "$BIN/Tarvik_SP.so" 2>"$TMP/acquisition.err" || { cat "$TMP/acquisition.err" >&2; stop_sim; return 1; }
        stop_sim
    }
    for run in $(seq "$PUBLISH_RUNS"); do
        publish_config "$cfg"
        mkdir -p "$LOGDIR/with" "$LOGDIR/without"
        XDG_CONFIG_HOME=$cfg pinned 2 "$BIN/tarvik-publish" --follow "$LOGDIR/with" 2>"$TMP/follow.err" &
        pub_pid=$!
        echo "$pub_pid" >"$TMP/follow.pid"
        sleep 0.5
        with=$(acquisition_run "$LOGDIR/with") || die "bench_driver failed"
        # The publisher is done once its checkpoint is at the file's end.
        log_file=$(ls "$LOGDIR/with"/ScanLog_*.txt | head -1)
        t0=$(now)
        for i in $(seq 600); do
            [ "$(checkpoint_offset "$cfg")" = "$(stat -c %s "$log_file")" ] && break
            sleep 0.05
        done
        end_time=$(calc "$(now) - $t0")
        kill "$pub_pid"
        wait "$pub_pid" 2>/dev/null
        rm -f "$TMP/follow.pid"
        without=$(acquisition_run "$LOGDIR/without") || die "bench_driver failed"
        rm -rf "${LOGDIR:?}/with" "${LOGDIR:?}/without"
        local rw ro
        rw=$(calc "$(field records "$with") / $(field seconds "$with")")
        ro=$(calc "$(field records "$without") / $(field seconds "$without")")
        echo "$rw $ro $(calc "$rw / $ro") $end_time" >>"$TMP/acq.rounds"
        note "  acquisition with the publisher $rw records/s, without $ro records/s; the publisher's checkpoint at the file's end $end_time s after Stop"
    done
    acol() { awk "{ print \$$1 }" "$TMP/acq.rounds" | median; }
    row "acquisition records per second, publisher following (full rate)" "$(calc "$(acol 1) / 1e3") k/s" \
        "$(calc "$(acol 2) / 1e3") k/s (no publisher)" "$(acol 3)" ">= 0.97"
    row "publisher behind the acquisition at Stop (full rate)" "$(acol 4) s" "" "" "(for comparison)"

    # Catch-up: the broker down for OUTAGE_SECONDS while a run is written,
    # at the simulator's full rate and at 10 000 records/s; the clock starts
    # when the publisher is connected again (its log says so) and stops when
    # its checkpoint is at the file's end.
    local sim_options label
    for sim_options in "--max-rate" "--rate 10000"; do
        label=${sim_options#--}
        label=${label/max-rate/full rate}
        label=${label/rate /}
        [ "$label" = "full rate" ] || label="$label records/s"
        publish_config "$cfg"
        rm -rf "$LOGDIR/outage"
        mkdir -p "$LOGDIR/outage"
        XDG_CONFIG_HOME=$cfg pinned 2 "$BIN/tarvik-publish" --follow "$LOGDIR/outage" 2>"$TMP/outage.err" &
        pub_pid=$!
        echo "$pub_pid" >"$TMP/outage.pid"
        sleep 0.5
        stop_broker
        start_sim outage $sim_options
        [ "${#PIN_CPUS[@]}" -gt 0 ] && taskset -pc "${PIN_CPUS[1]}" "$SIM_PID" >/dev/null
        out=$(TARVIK_SP_COM1=$PTY TARVIK_SP_LOGDIR=$LOGDIR/outage pinned 0 "$BIN/bench_driver" run "$OUTAGE_SECONDS" \
            "$BIN/Tarvik_SP.so" 2>"$TMP/outage.run.err") || { cat "$TMP/outage.run.err" >&2; die "bench_driver failed"; }
        stop_sim
        log_file=$(ls "$LOGDIR/outage"/ScanLog_*.txt | head -1)
        records=$(field records "$out")
        "$MOSQUITTO" -c "$TMP/broker.conf" >>"$TMP/broker.log" 2>&1 &
        echo $! >"$TMP/broker.pid"
        [ "${#PIN_CPUS[@]}" -gt 0 ] && taskset -pc "${PIN_CPUS[3]}" "$!" >/dev/null
        for i in $(seq 3000); do
            grep -q 'connected again' "$TMP/outage.err" && break
            sleep 0.02
        done
        t0=$(now)
        for i in $(seq 6000); do
            [ "$(checkpoint_offset "$cfg")" = "$(stat -c %s "$log_file")" ] && break
            sleep 0.02
        done
        t1=$(now)
        kill "$pub_pid"
        wait "$pub_pid" 2>/dev/null
        rm -f "$TMP/outage.pid"
        [ "$(checkpoint_offset "$cfg")" = "$(stat -c %s "$log_file")" ] || {
            tail -5 "$TMP/outage.err" >&2
            die "the publisher did not catch up: checkpoint at $(checkpoint_offset "$cfg") of $(stat -c %s "$log_file") bytes"
        }
        local catchup written
        catchup=$(calc "$records / ($t1 - $t0)")
        written=$(calc "$records / $(field seconds "$out")")
        note "  outage at $label: $records records written in $(field seconds "$out") s, published in $(calc "$t1 - $t0") s after the reconnection"
        row "catch-up after a ${OUTAGE_SECONDS} s outage, $label" "$(calc "$catchup / 1e3") k/s" \
            "$(calc "$written / 1e3") k/s written" "$(calc "$catchup / $written")" ">= 10"
        rm -rf "${LOGDIR:?}/outage"
    done
    stop_broker
    rm -rf "$LOGDIR"
}

# ---------------------------------------------------------------------------
# The scan viewer

# now_ns: CLOCK_REALTIME in nanoseconds, as TARVIK_VIEW_TIMING wants it.
now_ns() { date +%s%N; }

# viewer_paints FILE ARG...: tarvik-view started with its paint timings on
# (TARVIK_VIEW_TIMING, see viewer/BenchTiming.h) into FILE; sets VIEW_PID.
viewer_paints() {
    local file=$1
    shift
    TARVIK_VIEW_TIMING=$(now_ns) "$BIN/tarvik-view" "$@" 2>"$file" >/dev/null &
    VIEW_PID=$!
    PIDS+=("$VIEW_PID")
}
stop_viewer() {
    kill "$VIEW_PID" 2>/dev/null
    wait "$VIEW_PID" 2>/dev/null
}

# Opening a finished scan log of VIEWER_RECORDS records of four channels:
# wc -l, the minimal single-thread parser and the viewer, interleaved, each
# round after one unmeasured round of each; the file in the page cache.
bench_viewer_open() {
    local file=$LOGDIR/viewer/ScanLog_1.txt round t0 t1 wc parse paints first all
    mkdir -p "$LOGDIR/viewer"
    if [ "$(grep -c . "$file.records" 2>/dev/null)" != 1 ] || [ "$(cat "$file.records")" != "$VIEWER_RECORDS" ]; then
        note "writing a scan log of $VIEWER_RECORDS records, four channels"
        "$BUILD/tests/viewer/make_scan_log" "$file" "$VIEWER_RECORDS" 4 --spike $((VIEWER_RECORDS / 3)) \
            --gap-every 1000000 || die "make_scan_log failed"
        echo "$VIEWER_RECORDS" >"$file.records"
    fi
    note "viewer, open: $(stat -c %s "$file") bytes; $VIEWER_RUNS rounds of wc -l, the minimal parser and the viewer, interleaved"
    cat "$file" >/dev/null
    : >"$TMP/open.lines"
    for round in $(seq 0 "$VIEWER_RUNS"); do
        t0=$(now_ns)
        wc -l "$file" >/dev/null
        t1=$(now_ns)
        wc=$(calc "($t1 - $t0) / 1e6")
        t0=$(now_ns)
        "$BIN/bench_scan_parse" "$file" >"$TMP/parse.out" || die "bench_scan_parse failed"
        t1=$(now_ns)
        parse=$(calc "($t1 - $t0) / 1e6")
        paints=$TMP/open.paints
        viewer_paints "$paints" "$file"
        local i
        for i in $(seq 1200); do
            grep -q 'progress=1.0000' "$paints" && break
            sleep 0.05
        done
        stop_viewer
        first=$(grep -m1 '^paint ' "$paints")
        all=$(grep -m1 'progress=1.0000' "$paints")
        [ -n "$all" ] || die "the viewer did not finish reading in 60 s"
        [ "$(field records "$all")" = "$VIEWER_RECORDS" ] || die "the viewer showed $(field records "$all") records"
        # The viewer's reading alone: the CPU of all its threads.
        "$BIN/bench_scan_open" "$file" >"$TMP/scan_open.out" || die "bench_scan_open failed"
        [ "$(field records "$(cat "$TMP/scan_open.out")")" = "$VIEWER_RECORDS" ] || die "bench_scan_open read $(cat "$TMP/scan_open.out")"
        [ "$round" -eq 0 ] && continue
        # 1 wc ms  2 parser ms  3 viewer: first paint ms  4 its progress
        # 5 viewer: all painted ms  6 peak KiB then  7 the reading's CPU ms
        echo "$wc $parse $(field ms "$first") $(field progress "$first") $(field ms "$all")" \
            "$(field hwm_kib "$all") $(field cpu_ms "$(cat "$TMP/scan_open.out")")" >>"$TMP/open.lines"
    done
    note "  each round: wc ms, parser ms, viewer first paint ms and its progress, viewer all painted ms, peak KiB, reading CPU ms"
    sed 's/^/bench:   /' "$TMP/open.lines" >&2
    col() { awk "{ print $1 }" "$TMP/open.lines" | median; }
    middle() { awk "{ print $1 }" "$TMP/open.lines" | quartiles; }
    row "open $(calc "$VIEWER_RECORDS / 1e6") M records: exec to the first records drawn" "$(calc "$(col '$3')") ms (read: $(calc "$(col '$4') * 100") %)" \
        "" "" "<= 300 ms, with progress"
    row "open: exec to the whole run drawn, against wc -l" "$(calc "$(col '$5')") ms" "$(calc "$(col '$1')") ms (wc -l)" \
        "$(calc "$(col '$5 / $1')") (middle half: $(middle '$5 / $1'))" "<= 1.5 on 8 or more cores"
    row "open: exec to the whole run drawn, against a minimal parser" "$(calc "$(col '$5')") ms" \
        "$(calc "$(col '$2')") ms (one thread)" "$(calc "$(col '$5 / $2')") (middle half: $(middle '$5 / $2'))" "<= 1"
    row "open: peak resident memory" "$(calc "$(col '$6') / 1024") MiB" "$(calc "$(stat -c %s "$file") / 1048576") MiB (the file)" \
        "" "<= 150 MiB"
    row "open: CPU of the reading in all threads, per record (bench_scan_open)" \
        "$(calc "$(col '$7') * 1e6 / $VIEWER_RECORDS") ns" "$(calc "$(col '$2') * 1e6 / $VIEWER_RECORDS") ns (the minimal parser, wall)" \
        "$(calc "$(col '$7 / $2')")" "(for comparison)"
}

# lag_stats PAINTS FIELD: how far behind a record each paint during the run
# was (its time less the received time in FIELD: the newest record it shows,
# or the oldest one it shows first), median and largest, in ms, over the
# paints after the first second.
lag_stats() {
    awk -v field="$2" '/^paint / {
            for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
            if (!start) start = v["real_ms"]
            if (v["real_ms"] - start >= 1000) print v["real_ms"] - v[field]
        }' "$1" | sort -g | awk '{ l[NR] = $1 } END {
            if (NR == 0) { print "nan nan"; exit }
            print (NR % 2 ? l[(NR + 1) / 2] : (l[NR / 2] + l[NR / 2 + 1]) / 2), l[NR] }'
}

# viewer_cpu_ns: the viewer's CPU time so far, all its threads and the ended
# ones too (the reader's chunk threads end after a file's first read).
viewer_cpu_ns() { "$BIN/bench_cpu_clock" "$VIEW_PID"; }

# follow_run TAG SIM_OPTIONS DIR: bench_driver's run of VIEWER_SECONDS
# against the simulator, logging into DIR, the library's reader on the
# third of the pinned CPUs and the simulator on the fourth; its output
# line. With a viewer running (VIEW_PID set), its CPU time at the start, 10 s
# in (a 10 s window is full from then on) and at the end go to
# $TMP/follow.cpu.
follow_run() {
    local tag=$1 sim_options=$2 dir=$3 driver c0 c10 c1 out
    start_sim "$tag" $sim_options
    [ "${#PIN_CPUS[@]}" -gt 0 ] && taskset -pc "${PIN_CPUS[3]}" "$SIM_PID" >/dev/null
    [ -n "${VIEW_PID:-}" ] && c0=$(viewer_cpu_ns)
    TARVIK_SP_COM1=$PTY TARVIK_SP_LOGDIR=$dir pinned 2 "$BIN/bench_driver" run "$VIEWER_SECONDS" "$BIN/Tarvik_SP.so" \
        >"$TMP/$tag.out" 2>"$TMP/$tag.err" &
    driver=$!
    if [ -n "${VIEW_PID:-}" ]; then
        sleep 10
        c10=$(viewer_cpu_ns)
    fi
    wait "$driver" || { cat "$TMP/$tag.err" >&2; stop_sim; die "bench_driver run failed"; }
    [ -n "${VIEW_PID:-}" ] && c1=$(viewer_cpu_ns) && echo "$c0 $c10 $c1" >"$TMP/follow.cpu"
    stop_sim
    cat "$TMP/$tag.out"
}

# Following the library's runs: bench_driver against the simulator, with
# and without the viewer (on the first pinned CPU) following its folder,
# interleaved; the viewer's CPU over the run's first 10 s (the run shorter
# than the 10 s window) and over the rest (the window full, scrolling), and
# how far its paints trail the records they show.
bench_viewer_follow() {
    local rate=$1 label=$2 round alone with dir lag first
    note "viewer, following at $label: $VIEWER_RUNS rounds of ${VIEWER_SECONDS} s, the library alone and with the viewer, interleaved"
    [ "$VIEWER_SECONDS" -gt 12 ] || die "VIEWER_SECONDS must be more than 12: the window fills after 10 s"
    : >"$TMP/follow.lines"
    for round in $(seq "$VIEWER_RUNS"); do
        dir=$LOGDIR/followed
        rm -rf "$dir"
        mkdir -p "$dir"
        VIEW_PID=
        alone=$(follow_run alone "$rate" "$dir") || exit 1
        rm -rf "$dir"
        mkdir -p "$dir"
        viewer_paints "$TMP/follow.paints" --follow "$dir" --window 10
        [ "${#PIN_CPUS[@]}" -gt 0 ] && taskset -apc "${PIN_CPUS[0]}" "$VIEW_PID" >/dev/null
        sleep 1
        with=$(follow_run followed "$rate" "$dir") || exit 1
        read -r c0 c10 c1 <"$TMP/follow.cpu"
        stop_viewer
        VIEW_PID=
        rm -rf "$dir"
        lag=$(lag_stats "$TMP/follow.paints" newest_received_ms)
        first=$(lag_stats "$TMP/follow.paints" oldest_new_received_ms)
        # 1 records/s alone  2 with the viewer  3 ratio  4 viewer CPU, share
        # of a core, first 10 s  5 after  6 7 median and largest lag ms of
        # the newest record  8 9 of the oldest record new in each paint
        local ra rw
        ra=$(calc "$(field records "$alone") / $(field seconds "$alone")")
        rw=$(calc "$(field records "$with") / $(field seconds "$with")")
        echo "$ra $rw $(calc "$rw / $ra") $(calc "($c10 - $c0) / 1e9 / 10")" \
            "$(calc "($c1 - $c10) / 1e9 / ($(field seconds "$with") - 10)") $lag $first" >>"$TMP/follow.lines"
    done
    note "  each round: records/s alone, with the viewer, ratio, viewer CPU (cores) in the first 10 s and after," \
        "median and largest lag ms of each paint's newest record and of its oldest new one"
    sed 's/^/bench:   /' "$TMP/follow.lines" >&2
    col() { awk "{ print $1 }" "$TMP/follow.lines" | median; }
    middle() { awk "{ print $1 }" "$TMP/follow.lines" | quartiles; }
    row "$label: the library's records/s with the viewer following" "$(calc "$(col '$2')")/s" "$(calc "$(col '$1')")/s (alone)" \
        "$(calc "$(col '$3')") (middle half: $(middle '$3'))" "${3:->= 0.97}"
    row "$label: the viewer's CPU, first 10 s (the run shorter than the window)" "$(calc "$(col '$4') * 100") % of a core" \
        "" "(middle half: $(middle '$4 * 100'))" "$4"
    row "$label: the viewer's CPU, after 10 s (the window full, scrolling)" "$(calc "$(col '$5') * 100") % of a core" \
        "" "(middle half: $(middle '$5 * 100'))" "$4"
    row "$label: newest record's received time to the end of the paint showing it, median (largest)" \
        "$(calc "$(col '$6')") ms ($(calc "$(col '$7')") ms)" "" "" "$5"
    row "$label: the same for the oldest record each paint shows first, median (largest)" \
        "$(calc "$(col '$8')") ms ($(calc "$(col '$9')") ms)" "" "" "$5"
}

bench_viewer_startup() {
    local runs=${VIEWER_STARTUP_RUNS:-21} run viewer minimal
    note "viewer start-up: $runs runs each of the viewer (on an empty folder) and the one-button window, interleaved"
    mkdir -p "$TMP/empty"
    start_once() {
        local title=$1
        shift
        (cd "$TMP" && pinned 0 "$BIN/bench_startup" --title "$title" -- "$@" 2>/dev/null)
    }
    : >"$TMP/vstart.lines"
    for run in $(seq 0 "$runs"); do
        viewer=$(start_once "Tarvik Scan Viewer" "$BIN/tarvik-view" --follow "$TMP/empty") || die "the viewer did not start"
        minimal=$(start_once " minimal" "$BIN/bench_minimal_window") || die "the minimal program did not start"
        [ "$run" -eq 0 ] && continue
        echo "$(field paint_ms "$viewer") $(field paint_ms "$minimal") $(field hwm_kib "$viewer") $(field hwm_kib "$minimal")" \
            >>"$TMP/vstart.lines"
    done
    sed 's/^/bench:   /' "$TMP/vstart.lines" >&2
    col() { awk "{ print $1 }" "$TMP/vstart.lines" | median; }
    middle() { awk "{ print $1 }" "$TMP/vstart.lines" | quartiles; }
    row "viewer: exec to its window first painted (X Damage)" "$(calc "$(col '$1')") ms" \
        "$(calc "$(col '$2')") ms (one-button window)" "$(calc "$(col '$1 / $2')") (middle half: $(middle '$1 / $2'))" "<= 1.2"
    row "viewer: peak resident memory at start-up" "$(calc "$(col '$3 / 1024')") MiB" \
        "$(calc "$(col '$4 / 1024')") MiB (one-button window)" "$(calc "$(col '$3 / $4')")" "(for comparison)"
}

bench_viewer() {
    mkdir -p "$LOGDIR"
    part() { [[ " $VIEWER_PARTS " == *" $1 "* ]]; }
    part startup && bench_viewer_startup
    part open && bench_viewer_open
    if [ "$HAVE_DRIVER" -eq 1 ]; then
        part full && bench_viewer_follow --max-rate "full rate" ">= 0.97" "< 100 %" "<= 100 ms"
        part slow && bench_viewer_follow "--rate 100" "100 records/s" "(for comparison)" "<= 1 %" "<= 100 ms"
    fi
}

# ---------------------------------------------------------------------------
# The bridge from an owner's side: the console in Xvfb with the stand-in DLL
# in a fresh home folder, timed from the click on Run until the DLL records
# EX_Run.

BRIDGE_ENV=(WINEARCH=win32 WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d")

# owner_console HOME [ENV=VALUE...]: the console with the stand-in in HOME's
# ~/.local/share/tarvik, standard error in HOME/stderr; sets PID and WID.
owner_console() {
    local home=$1
    shift
    mkdir -p "$home/.local/share/tarvik"
    cp "$BUILD/tests/bridge/standin/complete/Tarvik_SP.dll" "$home/.local/share/tarvik/"
    : >"$home/calls"
    (cd "$TMP" && exec env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u LD_LIBRARY_PATH -u TARVIK_DRIVER HOME="$home" \
        TARVIK_FAKE_LOG="Z:${home//\//\\}\\calls" "$@" "$BIN/tarvik" >/dev/null 2>"$home/stderr") &
    PID=$!
    PIDS+=($PID)
    WID=$(timeout 20 xdotool search --sync --all --onlyvisible --pid "$PID" --name '^ Tarvik$' | head -1)
    [ -n "$WID" ] || die "the console's window did not appear"
    sleep 0.3
}
# click_run_timed HOME: ms from the click on Run to the DLL's EX_Run.
click_run_timed() {
    local start
    start=$(date +%s%N)
    xdotool mousemove --window "$WID" $((1282 / 15)) $((2302 / 15)) click 1
    until grep -qx EX_Run "$1/calls"; do
        kill -0 "$PID" 2>/dev/null || die "the console ended before EX_Run"
        sleep 0.01
    done
    calc "($(date +%s%N) - $start) / 1e6"
}
end_console() {
    kill "$PID" 2>/dev/null
    wait "$PID" 2>/dev/null
    # Its watchdog ends the prefix's server.
    sleep 1
}
# wineboot_timed PREFIX: ms of `wineboot --init` alone in a fresh prefix, as
# the console makes its own (no display).
wineboot_timed() {
    local start ms
    start=$(date +%s%N)
    env -u DISPLAY WINEPREFIX="$1" "${BRIDGE_ENV[@]}" wine wineboot.exe --init >/dev/null 2>&1 || die "wineboot failed"
    ms=$(calc "($(date +%s%N) - $start) / 1e6")
    WINEPREFIX=$1 wineserver -w
    echo "$ms"
}
# port_choice_stall HOME: the worst stall of the GUI thread the probe saw
# from a port choice to 2 s after it, in ms.
port_choice_stall() {
    local before popup WIDTH HEIGHT X Y SCREEN WINDOW worst
    before=$(wc -l <"$1/stderr")
    xdotool mousemove --window "$WID" $((990 / 15)) $((4837 / 15)) click 1
    sleep 0.5
    popup=$(xdotool search --onlyvisible --pid "$PID" '' 2>/dev/null | grep -vx "$WID" | tail -1)
    [ -n "$popup" ] || die "the port list did not open"
    eval "$(xdotool getwindowgeometry --shell "$popup")"
    xdotool mousemove --window "$popup" $((WIDTH / 2)) $((HEIGHT / 5 + HEIGHT / 10)) click 1
    sleep 2
    worst=$(tail -n +"$((before + 1))" "$1/stderr" | sed -n 's/^tarvik: GUI thread stalled \([0-9]*\) ms$/\1/p' |
        sort -n | tail -1)
    echo "${worst:-0}"
}

bench_bridge_owner() {
    local round home ms
    note "bridge, an owner's first use: ${OWNER_ROUNDS:-3} rounds"
    : >"$TMP/owner.lines"
    for round in $(seq "${OWNER_ROUNDS:-3}"); do
        # Reference: wineboot --init alone in a fresh prefix.
        local boot size_ref
        boot=$(wineboot_timed "$TMP/ref-$round")
        size_ref=$(du -sm "$TMP/ref-$round" | cut -f1)
        # The first Run, clicked as soon as the window is up, after a port
        # choice (the worst stall of which is measured).
        home=$TMP/owner-now-$round
        owner_console "$home" TARVIK_STALL_PROBE=1
        local stall
        stall=$(port_choice_stall "$home")
        local now
        now=$(click_run_timed "$home")
        end_console
        local size
        size=$(du -sm "$home/.local/share/tarvik/wine" | cut -f1)
        # The first Run after 10 s for the console to prepare.
        home=$TMP/owner-later-$round
        owner_console "$home"
        sleep 10
        local later
        later=$(click_run_timed "$home")
        end_console
        # A later first call in a made prefix, against `wine cmd /c exit`
        # in it, each starting a Wine server.
        owner_console "$home"
        : >"$home/calls"
        local warm
        warm=$(click_run_timed "$home")
        end_console
        local start cmd
        WINEPREFIX=$home/.local/share/tarvik/wine wineserver -w
        start=$(date +%s%N)
        env WINEPREFIX="$home/.local/share/tarvik/wine" "${BRIDGE_ENV[@]}" wine cmd /c exit >/dev/null 2>&1 || die "wine cmd failed"
        cmd=$(calc "($(date +%s%N) - $start) / 1e6")
        WINEPREFIX=$home/.local/share/tarvik/wine wineserver -w
        # The same port choice with the in-process stand-in, for reference.
        local stall_ref
        mkdir -p "$TMP/so-home"
        (cd "$TMP" && LD_LIBRARY_PATH=$FAKE_DIR TARVIK_STALL_PROBE=1 exec "$BIN/tarvik" >/dev/null 2>"$TMP/so-home/stderr") &
        PID=$!
        PIDS+=($PID)
        WID=$(timeout 20 xdotool search --sync --all --onlyvisible --pid "$PID" --name '^ Tarvik$' | head -1)
        sleep 0.3
        stall_ref=$(port_choice_stall "$TMP/so-home")
        end_console
        echo "boot=$boot now=$now later=$later size=$size size_ref=$size_ref warm=$warm cmd=$cmd stall=$stall stall_ref=$stall_ref" |
            tee -a "$TMP/owner.lines" | sed 's/^/bench:   /' >&2
        rm -rf "$TMP/ref-$round"
    done
    of() { while read -r l; do field "$1" "$l"; done <"$TMP/owner.lines" | median; }
    ratio() { while read -r l; do calc "$(field "$1" "$l") / $(field "$2" "$l")"; done <"$TMP/owner.lines" | median; }
    row "bridge: first Run in a fresh prefix, from the click, clicked at once (after a port choice)" "$(of now) ms" \
        "$(of boot) ms (wineboot --init alone)" "$(ratio now boot)" "<= 1.2"
    row "bridge: first Run in a fresh prefix, from the click, 10 s after the window appeared" "$(of later) ms" \
        "$(of boot) ms (wineboot --init alone)" "$(ratio later boot)" "<= 1.0"
    row "bridge: the prefix's size" "$(of size) MB" "$(of size_ref) MB (wineboot --init alone)" "$(ratio size size_ref)" \
        "<= 200 MB"
    row "bridge: a later first Run, from the click, in a made prefix" "$(of warm) ms" \
        "$(of cmd) ms (wine cmd /c exit in it)" "$(ratio warm cmd)" "<= 1.2"
    row "bridge: worst GUI-thread stall on a port choice (prefix being made)" "$(of stall) ms" \
        "$(of stall_ref) ms (the in-process library)" "" "<= 50 ms"
}

# ---------------------------------------------------------------------------

echo "bench: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')" >&2
if want wait || want help || want startup || want viewer || { want bridge && [ "$HAVE_BRIDGE" -eq 1 ]; }; then
    start_x
fi
want wait && bench_wait
want help && bench_help
want startup && bench_startup
if want driver && [ "$HAVE_DRIVER" -eq 1 ]; then
    bench_driver_all
fi
if want reader && [ "$HAVE_DRIVER" -eq 1 ]; then
    bench_reader
fi
want lognumber && bench_log_number
want viewer && bench_viewer
if want publish && [ "$HAVE_DRIVER" -eq 1 ]; then
    # The broker is in /usr/sbin, which a user's PATH may not have.
    MOSQUITTO=$(command -v mosquitto || echo /usr/sbin/mosquitto)
    [ -x "$MOSQUITTO" ] && command -v mosquitto_pub >/dev/null ||
        die "the publisher figures need mosquitto and mosquitto-clients (scripts/setup.sh installs them)"
    bench_publish
fi
if want bridge && [ "$HAVE_BRIDGE" -eq 1 ]; then
    note "bridge: ${BRIDGE_CALLS:-5000} calls, ${BRIDGE_RUNS:-3} runs"
    rm -rf "$TMP/bridge-prefix"
    for run in $(seq "${BRIDGE_RUNS:-3}"); do
        # The first run makes the prefix; later ones find it made.
        (cd "$TMP" && "$BIN/bench_bridge" "$BIN/tarvik-bridge32.exe" \
            "$BUILD/tests/bridge/standin/complete/Tarvik_SP.dll" "$TMP/bridge-prefix" "${BRIDGE_CALLS:-5000}") \
            >>"$TMP/bridge.lines" 2>/dev/null || die "bench_bridge failed"
    done
    note "  $(tr '\n' ' ' <"$TMP/bridge.lines")"
    row "bridge: first start, making the Wine prefix" "$(field first_start_ms "$(head -1 "$TMP/bridge.lines")") ms" "" "" "seconds"
    row "bridge: start in a made prefix" \
        "$(calc "$(tail -n +2 "$TMP/bridge.lines" | while read -r l; do field first_start_ms "$l"; done | median)") ms" "" "" ""
    row "bridge: start right after a bridge ended" \
        "$(calc "$(while read -r l; do field start_ms "$l"; done <"$TMP/bridge.lines" | median)") ms" "" "" ""
    row "bridge: call round trip (median)" \
        "$(calc "$(while read -r l; do field call_us "$l"; done <"$TMP/bridge.lines" | median)") us" "" "" ""
    bench_bridge_owner
fi

echo
echo "| figure | measured | reference | ratio | goal |"
echo "|---|---|---|---|---|"
printf '%s\n' "${ROWS[@]}"
