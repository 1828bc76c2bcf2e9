#!/bin/bash
# The installation, staged with DESTDIR under the prefix /usr: every file
# lands where the desktop, the manual reader and the console look for it,
# and the installed console, with no environment telling it where the
# driver library is, runs a scan against the installed simulator.
# Needs: BUILD_DIR, CMAKE.
source "$(dirname "$0")/../e2e/e2e_lib.sh"
source "$(dirname "$0")/install_lib.sh"
need_tool desktop-file-validate desktop-file-utils
need_tool man man-db
need_tool lexgrog man-db
need_tool xmllint libxml2-utils

STAGE=$E2E_TMP/stage
if ! DESTDIR=$STAGE "$CMAKE" --install "$BUILD_DIR" --prefix /usr >"$E2E_TMP/install.log" 2>&1; then
    cat "$E2E_TMP/install.log" >&2
    echo "cmake --install failed" >&2
    exit 1
fi

echo "# the installed files"
check "exactly the installed files" files_are "$STAGE"
check "programs 0755, other files 0644" modes_are "$STAGE"
check "the console's RUNPATH is $CONSOLE_RUNPATH" runpath_is "$STAGE/usr/bin/tarvik"
check "the driver library exports only ${DRIVER_EXPORTS[*]}" exports_are "$STAGE/usr/lib/Tarvik_SP.so"

quiet() { # quiet COMMAND...: succeeds and says nothing, not even a hint
    local said
    said=$("$@" 2>&1) && [ -z "$said" ] || { echo "$said" >&2; return 1; }
}
check "the desktop entry validates" \
    quiet desktop-file-validate "$STAGE/usr/share/applications/tarvik.desktop"
check "the icon is an SVG document" test "$(xmllint --xpath 'local-name(/*)' \
    "$STAGE/usr/share/icons/hicolor/scalable/apps/tarvik.svg" 2>&1)" = svg

renders() { # renders PAGE: the manual page formats without a warning
    local warnings
    warnings=$(MANWIDTH=80 man --warnings=w -E UTF-8 -l "$1" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "$warnings" >&2; return 1; }
}
has_name() { # has_name PAGE NAME: what apropos and whatis will show
    lexgrog "$1" | grep -qF ": \"$2 - "
}
for page in tarvik tarvik-sim; do
    file=$STAGE/usr/share/man/man1/$page.1.gz
    check "$page.1 renders without warnings" renders "$file"
    check "$page.1 has a NAME line for whatis" has_name "$file" "$page"
done

echo "# the installed console against the installed simulator"
has_line() { [ "$(wc -l <"$1")" -ge 1 ]; }
size_above() { [ "$(stat -c %s "$1")" -gt "$2" ]; }
console_said() {
    echo "--- the console's standard error:"
    cat "$E2E_TMP/stderr"
    echo "--- the scan log:"
    head -20 "$SCANLOG"
} >&2

"$STAGE/usr/bin/tarvik-sim" >"$E2E_TMP/sim.out" 2>"$E2E_TMP/sim.err" &
E2E_PIDS+=($!)
if ! wait_until 10 has_line "$E2E_TMP/sim.out"; then
    cat "$E2E_TMP/sim.err" >&2
    echo "the simulator printed no device" >&2
    exit 1
fi
DEVICE=$(head -1 "$E2E_TMP/sim.out")
LOGS=$E2E_TMP/logs
SCANLOG=$LOGS/ScanLog_1.txt
mkdir "$LOGS" "$E2E_TMP/cwd"

start_x
TARVIK=$STAGE/usr/bin/tarvik
# Nothing in the environment says where the driver library is: the console
# has to find it through its RUNPATH, in ../lib beside its own folder. It
# starts from an empty folder, with Qt choosing the X11 platform as it does
# on a desktop.
# (Sanitized builds name the folder: their dlopen hides the RUNPATH.)
cd "$E2E_TMP/cwd"
library_path=()
[ -n "${SANITIZED:-}" ] && library_path=(LD_LIBRARY_PATH="$STAGE/usr/lib")
start_console -u LD_LIBRARY_PATH -u QT_QPA_PLATFORM -u QT_PLUGIN_PATH "${library_path[@]}" "${REAL_DRIVER_ENV[@]}" \
    TARVIK_SP_COM1="$DEVICE" TARVIK_SP_LOGDIR="$LOGS"
click_run
check "Run creates $(basename "$SCANLOG") in TARVIK_SP_LOGDIR" wait_until 10 test -s "$SCANLOG"
# Without a scan log the rest of the run could only time out.
[ -s "$SCANLOG" ] || { console_said; e2e_finish; }
check "the console bound the installed library" \
    grep -qF "$(realpath "$STAGE/usr/lib/Tarvik_SP.so")" "/proc/$CONSOLE_PID/maps"
check "records keep coming into the scan log" \
    wait_until 10 size_above "$SCANLOG" "$(stat -c %s "$SCANLOG")"
click_stop
check "Stop ends the scan log with its footer" wait_for_line "$SCANLOG" "# end: stopped" 10
click_exit
wait_exit "$CONSOLE_PID"
check "EXIT ends the console with status 0" test $? -eq 0
cd - >/dev/null
check "nothing was written to the working folder" test -z "$(ls -A "$E2E_TMP/cwd")"

records=$(grep -vc '^#' "$SCANLOG")
check "the scan log names COM1 and its device" grep -qxF "# port: COM1 ($DEVICE)" "$SCANLOG"
check "the scan log holds records ($records)" test "$records" -gt 0
check "the footer counts every record" grep -qx "# records: $records" "$SCANLOG"
check "the footer counts no rejected lines" grep -q '^# rejected lines: 0 ' "$SCANLOG"

[ "$E2E_FAILURES" -eq 0 ] || console_said
e2e_finish
