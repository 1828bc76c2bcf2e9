#!/bin/bash
# SPDX-License-Identifier: MIT
# The command lines of tarvik, tarvik-sim, tarvik-view and tarvik-publish, from a table of cases: what
# each prints on which stream, and its exit status; and the simulator's
# options in both GNU forms, serving until SIGTERM. The console's cases run
# without a display unless they give it one (Qt's offscreen platform), so
# that an answer that needed the GUI fails.
# Needs: TARVIK, SIMULATOR, TARVIK_VIEW, PUBLISHER, VERSION.
source "$(dirname "$0")/../e2e/e2e_lib.sh"

# A display number no X server listens on.
DEAD_DISPLAY=:4093
[ ! -e /tmp/.X11-unix/X4093 ] || { echo "an X server listens on $DEAD_DISPLAY" >&2; exit 1; }
NO_DISPLAY=(-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)
OFFSCREEN=(QT_QPA_PLATFORM=offscreen)

# run_case PROGRAM STATUS STDOUT STDERR ENVIRONMENT... -- ARGUMENT...
# PROGRAM runs with the environment changes (env(1) syntax) and arguments;
# STATUS is its expected exit status, STDOUT and STDERR extended regular
# expressions that the whole of each stream must match ('' for empty).
run_case() {
    local program=$1 status=$2 out=$3 err=$4
    shift 4
    local environment=()
    while [ "$1" != -- ]; do
        environment+=("$1")
        shift
    done
    shift
    local name="$(basename "$program") $*"
    [ ${#environment[@]} -eq 0 ] || name+=" [${environment[*]}]"
    local actual=0
    (cd "$E2E_TMP" && timeout 20 env "${environment[@]}" "$program" "$@") \
        >"$E2E_TMP/out" 2>"$E2E_TMP/err" </dev/null || actual=$?
    whole() { # whole FILE PATTERN: the file's text, as one string, matches
        local text
        text=$(cat "$1")
        if [ -z "$2" ]; then [ -z "$text" ]; else [[ $text =~ ^($2)$ ]]; fi
    }
    if [ "$actual" -ne "$status" ]; then
        fail "$name: exit status $actual, not $status"
    elif ! whole "$E2E_TMP/out" "$out"; then
        fail "$name: standard output does not match /$out/:"
        sed 's/^/  | /' "$E2E_TMP/out" >&2
    elif ! whole "$E2E_TMP/err" "$err"; then
        fail "$name: standard error does not match /$err/:"
        sed 's/^/  | /' "$E2E_TMP/err" >&2
    else
        echo "ok: $name"
    fi
}

NL=$'\n'
ANY="(.|$NL)*"
HELP="Usage: tarvik \[OPTION\]\.\.\.$NL$ANY--scan-logs-in-documents$ANY-h, --help$ANY--version$ANY"
VERSION_TEXT="tarvik ${VERSION//./\\.}${NL}Copyright \(c\) [0-9]{4} The Tarvik console authors$NL$ANY"
NO_DISPLAY_LINE="tarvik: cannot open a display: it is a desktop program; [^$NL]*"
# Qt's platform may say where its runtime folder went; nothing else.
QT_NOTE="(QStandardPaths: [^$NL]*$NL)?"

echo "# tarvik"
#        program  status stdout        stderr   environment          -- arguments
run_case "$TARVIK" 0 "$HELP"            ''       "${NO_DISPLAY[@]}"   -- --help
run_case "$TARVIK" 0 "$HELP"            ''       "${NO_DISPLAY[@]}"   -- -h
run_case "$TARVIK" 0 "$HELP"            ''       "${NO_DISPLAY[@]}"   -- --unknown --help
run_case "$TARVIK" 0 "$HELP"            ''       "${NO_DISPLAY[@]}"   -- -platform offscreen --help
run_case "$TARVIK" 0 "$VERSION_TEXT"    ''       "${NO_DISPLAY[@]}"   -- --version
run_case "$TARVIK" 1 '' "$NO_DISPLAY_LINE\(DISPLAY is not set\)"      "${NO_DISPLAY[@]}" --
run_case "$TARVIK" 1 '' "$NO_DISPLAY_LINE\(DISPLAY=$DEAD_DISPLAY did not answer\)" \
    "${NO_DISPLAY[@]}" DISPLAY=$DEAD_DISPLAY --
run_case "$TARVIK" 1 '' "$NO_DISPLAY_LINE"   "${NO_DISPLAY[@]}"   -- --scan-logs-in-documents
run_case "$TARVIK" 2 '' "${QT_NOTE}tarvik: Unknown option 'unknown'\.${NL}Try 'tarvik --help' for more information\." \
    "${OFFSCREEN[@]}" -- --unknown
run_case "$TARVIK" 2 '' "${QT_NOTE}tarvik: Unknown option 'unknown'\.${NL}Try 'tarvik --help' for more information\." \
    "${NO_DISPLAY[@]}" -- -platform offscreen --unknown
run_case "$TARVIK" 2 '' "${QT_NOTE}tarvik: Unexpected argument 'stray'\.${NL}Try 'tarvik --help' for more information\." \
    "${OFFSCREEN[@]}" -- stray
# The line is judged before a display is looked for: without one, the same
# answers as with one.
run_case "$TARVIK" 2 '' "tarvik: Unknown option 'bogus'\.${NL}Try 'tarvik --help' for more information\." \
    "${NO_DISPLAY[@]}" -- --bogus
run_case "$TARVIK" 2 '' "tarvik: Unexpected argument 'stray'\.${NL}Try 'tarvik --help' for more information\." \
    "${NO_DISPLAY[@]}" -- stray
# Qt's own options with their values pass to the display's turn.
run_case "$TARVIK" 1 '' "$NO_DISPLAY_LINE"   "${NO_DISPLAY[@]}"   -- -style Fusion -reverse
# Every place the driver library is looked for.
run_case "$TARVIK" 0 "${ANY}TARVIK_DRIVER${ANY}~/\.local/share/tarvik${ANY}LD_LIBRARY_PATH${ANY}\.\./lib/tarvik and \.\./lib${ANY}Tarvik_SP\.dll${ANY}tarvik-bridge32\.exe${ANY}" \
    '' "${NO_DISPLAY[@]}" -- --help

echo "# tarvik-sim"
SIM_HELP="Usage: tarvik-sim \[OPTION\]\.\.\.$NL$ANY--rate=5$ANY-h, --help$ANY--version$ANY"
#        program     status stdout           stderr  environment -- arguments
run_case "$SIMULATOR" 0 "$SIM_HELP"           ''      --          --help
run_case "$SIMULATOR" 0 "$SIM_HELP"           ''      --          -h
run_case "$SIMULATOR" 0 "tarvik-sim ${VERSION//./\\.}" '' --      --version
run_case "$SIMULATOR" 0 "$SIM_HELP"           ''      --          --rate=5 --help
run_case "$SIMULATOR" 2 '' "tarvik-sim: unknown option --unknown \(see --help\)" -- --unknown
run_case "$SIMULATOR" 2 '' "tarvik-sim: unknown option -x \(see --help\)"       -- -x
run_case "$SIMULATOR" 2 '' "tarvik-sim: unexpected argument stray \(see --help\)" -- stray
run_case "$SIMULATOR" 2 '' "tarvik-sim: --rate needs a value \(see --help\)"     -- --rate
RATE_RANGE="--rate wants records per second, more than 0 and at most 1000000"
run_case "$SIMULATOR" 2 '' "tarvik-sim: $RATE_RANGE, not \"0\""          -- --rate=0
run_case "$SIMULATOR" 2 '' "tarvik-sim: $RATE_RANGE, not \"x\""          -- --rate x
run_case "$SIMULATOR" 2 '' "tarvik-sim: $RATE_RANGE, not \"2e6\""        -- --rate 2e6
# --re is the start of --rate, --reset-on-open and --refuse-stop.
run_case "$SIMULATOR" 2 '' "tarvik-sim: option --re is ambiguous \(see --help\)" -- --re 5
run_case "$SIMULATOR" 2 '' "tarvik-sim: option --re=5 is ambiguous \(see --help\)" -- --re=5
run_case "$SIMULATOR" 2 '' "tarvik-sim: --log wants a path, not an empty one"  -- --log ''
run_case "$SIMULATOR" 2 '' "tarvik-sim: --link wants a path, not an empty one" -- --link=
run_case "$SIMULATOR" 2 '' "tarvik-sim: --channels wants a number from 1 to 64, not \"65\"" -- --channels=65
run_case "$SIMULATOR" 2 '' "tarvik-sim: --garbage takes no value \(see --help\)"  -- --garbage=1

# serves OPTION...: the simulator takes the options, prints its device and
# runs until SIGTERM, after which it exits with status 0.
serves() {
    local name="tarvik-sim $* serves" out=$E2E_TMP/serves$((++SERVED))
    "$SIMULATOR" "$@" >"$out.out" 2>"$out.err" &
    local pid=$! status=0
    E2E_PIDS+=($pid)
    if ! wait_until 10 test -s "$out.out"; then
        fail "$name: no device"
        sed 's/^/  | /' "$out.err" >&2
        return
    fi
    kill -TERM "$pid"
    wait "$pid" || status=$?
    if [ "$status" -ne 0 ]; then
        fail "$name: exit status $status after SIGTERM"
    elif ! [[ $(head -1 "$out.out") == /dev/pts/* ]]; then
        fail "$name: the first line is not a device: $(head -1 "$out.out")"
    else
        echo "ok: $name"
    fi
}
SERVED=0
for options in "--rate=5" "--rate 5" "--channels=8 --seed=3 --max-avg=50" "--max-rate --garbage"; do
    # shellcheck disable=SC2086 # the options are words
    serves $options
done

echo "# tarvik-view"
VIEW_HELP="Usage: tarvik-view \[--window 10\|60\|600\|all\] \[--follow DIR \| FILE\]$NL$ANY--follow DIR$ANY--help$ANY--version$ANY"
VIEW_USAGE="${NL}Usage: tarvik-view $ANY"
VIEW_NO_DISPLAY="${ANY}tarvik-view: cannot open a display: it is a desktop program; [^$NL]*"
mkdir -p "$E2E_TMP/scans"
#        program        status stdout         stderr   environment        -- arguments
run_case "$TARVIK_VIEW" 0 "$VIEW_HELP"        ''       "${NO_DISPLAY[@]}" -- --help
run_case "$TARVIK_VIEW" 0 "tarvik-view ${VERSION//./\\.}" '' "${NO_DISPLAY[@]}" -- --version
run_case "$TARVIK_VIEW" 2 '' "tarvik-view: unexpected argument '--unknown'$VIEW_USAGE" "${NO_DISPLAY[@]}" -- --unknown
run_case "$TARVIK_VIEW" 2 '' "tarvik-view: --window takes 10, 60, 600 or all, not '30'" "${NO_DISPLAY[@]}" -- --window 30
run_case "$TARVIK_VIEW" 2 '' "tarvik-view: unexpected argument 'second'$VIEW_USAGE" "${NO_DISPLAY[@]}" -- first second
run_case "$TARVIK_VIEW" 1 '' "tarvik-view: $E2E_TMP/none is not a folder" "${NO_DISPLAY[@]}" -- --follow "$E2E_TMP/none"
run_case "$TARVIK_VIEW" 1 '' "tarvik-view: cannot open $E2E_TMP/none.txt" "${NO_DISPLAY[@]}" -- "$E2E_TMP/none.txt"
run_case "$TARVIK_VIEW" 1 '' "$VIEW_NO_DISPLAY\(DISPLAY is not set\)" "${NO_DISPLAY[@]}" -- --follow "$E2E_TMP/scans"
run_case "$TARVIK_VIEW" 1 '' "$VIEW_NO_DISPLAY\(DISPLAY=$DEAD_DISPLAY did not answer\)" \
    "${NO_DISPLAY[@]}" DISPLAY=$DEAD_DISPLAY -- --follow "$E2E_TMP/scans"
echo "# tarvik-publish"
PUB_HELP="Usage: tarvik-publish \[--follow DIR\] \[--config FILE\] \[--once\]$NL$ANY--once$ANY-h, --help$ANY--version$ANY"
# Configuration folders of its own: one refused for its mode, one with a
# bad line; the checkpoint would go beside them.
PUB_CONFIG=$E2E_TMP/publish-config
mkdir -p "$PUB_CONFIG/open/tarvik" "$PUB_CONFIG/bad/tarvik"
printf 'host = 127.0.0.1\n' >"$PUB_CONFIG/open/tarvik/publish.conf"
chmod 644 "$PUB_CONFIG/open/tarvik/publish.conf"
printf 'host = 127.0.0.1\nport = 1883x\npassword_file = /nonexistent\n' >"$PUB_CONFIG/bad/tarvik/publish.conf"
chmod 600 "$PUB_CONFIG/bad/tarvik/publish.conf"
OPEN_CONF=$PUB_CONFIG/open/tarvik/publish.conf
BAD_CONF=$PUB_CONFIG/bad/tarvik/publish.conf
NOT_STARTED="${NL}tarvik-publish: the configuration has errors: not started"
run_case "$PUBLISHER" 0 "$PUB_HELP"     '' -- --help
run_case "$PUBLISHER" 0 "$PUB_HELP"     '' -- -h
run_case "$PUBLISHER" 0 "tarvik-publish ${VERSION//./\\.}" '' -- --version
run_case "$PUBLISHER" 2 '' "tarvik-publish: unknown option --unknown \(see --help\)" -- --unknown
run_case "$PUBLISHER" 2 '' "tarvik-publish: unexpected argument stray \(see --help\)" -- stray
run_case "$PUBLISHER" 2 '' "tarvik-publish: --follow needs a value \(see --help\)" -- --follow
run_case "$PUBLISHER" 2 '' \
    "tarvik-publish: $OPEN_CONF is readable by other users \(mode 0644\): refused; make it private with chmod 600 $OPEN_CONF$NOT_STARTED" \
    XDG_CONFIG_HOME="$PUB_CONFIG/open" -- --once
run_case "$PUBLISHER" 2 '' \
    "tarvik-publish: $BAD_CONF line 2: port '1883x' is not a port number from 1 to 65535${NL}tarvik-publish: $BAD_CONF line 3: password_file needs username too$NOT_STARTED" \
    XDG_CONFIG_HOME="$PUB_CONFIG/bad" -- --once

e2e_finish
