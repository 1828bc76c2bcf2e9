# SPDX-License-Identifier: MIT
# Shared parts of the installation tests: the files an installation holds
# and the checks of what lands there. Sourced after ../e2e/e2e_lib.sh.

# Every file an installation under the prefix /usr holds, and nothing else.
INSTALLED_FILES=(
    usr/bin/tarvik
    usr/bin/tarvik-sim
    usr/bin/tarvik-view
    usr/bin/tarvik-publish
    usr/lib/systemd/user/tarvik-publish.service
    usr/lib/tarvik/Tarvik_SP.so
    usr/lib/tarvik/tarvik_serial_devices.so
    usr/share/applications/tarvik-view.desktop
    usr/share/applications/tarvik.desktop
    usr/share/doc/tarvik/CHANGELOG.md
    usr/share/doc/tarvik/LICENSE
    usr/share/doc/tarvik/bridge.md
    usr/share/doc/tarvik/firmware.md
    usr/share/doc/tarvik/ports.md
    usr/share/doc/tarvik/protocol.md
    usr/share/doc/tarvik/publish.md
    usr/share/doc/tarvik/scanlog.md
    usr/share/doc/tarvik/viewer.md
    usr/share/icons/hicolor/scalable/apps/tarvik-view.svg
    usr/share/icons/hicolor/scalable/apps/tarvik.svg
    usr/share/man/man1/tarvik-publish.1.gz
    usr/share/man/man1/tarvik-sim.1.gz
    usr/share/man/man1/tarvik-view.1.gz
    usr/share/man/man1/tarvik.1.gz
    usr/share/metainfo/org.example.tarvik.metainfo.xml
)
DRIVER_LIBRARY=usr/lib/tarvik/Tarvik_SP.so
# HELP's serial-devices module, which the console loads beside the driver
# library, with its one entry point.
SERIAL_DEVICES_MODULE=usr/lib/tarvik/tarvik_serial_devices.so
SERIAL_DEVICES_EXPORTS=(tarvik_serial_devices_scan)
EXECUTABLES=(usr/bin/tarvik usr/bin/tarvik-sim usr/bin/tarvik-view usr/bin/tarvik-publish)
# A build with the bridge (BRIDGE=1) installs it beside the driver library.
BRIDGE_EXECUTABLE=usr/lib/tarvik/tarvik-bridge32.exe
if [ -n "${BRIDGE:-}" ]; then
    INSTALLED_FILES+=("$BRIDGE_EXECUTABLE")
    EXECUTABLES+=("$BRIDGE_EXECUTABLE")
fi
# A build with avr-gcc (FIRMWARE=1) installs the board's firmware.
FIRMWARE_FILE=usr/share/tarvik/firmware/tarvik-avr.hex
[ -n "${FIRMWARE:-}" ] && INSTALLED_FILES+=("$FIRMWARE_FILE")
# What the console binds the driver library through. With the older RPATH
# instead, the library beside the program would win over LD_LIBRARY_PATH.
CONSOLE_RUNPATH='$ORIGIN:$ORIGIN/../lib'

# need_tool PROGRAM PACKAGE: a missing tool fails the test, naming the
# Debian package that brings it.
need_tool() {
    command -v "$1" >/dev/null && return 0
    echo "$1 not found: install the Debian package $2" >&2
    exit 1
}
need_tool readelf binutils
need_tool nm binutils
need_tool xprop x11-utils

# files_are ROOT: the files and links under ROOT are exactly INSTALLED_FILES.
files_are() {
    diff -u <(printf '%s\n' "${INSTALLED_FILES[@]}" | LC_ALL=C sort) \
        <(cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort) >&2
}

# modes_are ROOT: programs are 0755, everything else 0644 (a library that
# is only ever loaded has no business being executable).
modes_are() {
    local file expected actual status=0
    for file in "${INSTALLED_FILES[@]}"; do
        expected=-rw-r--r--
        [[ " ${EXECUTABLES[*]} " == *" $file "* ]] && expected=-rwxr-xr-x
        actual=$(stat -c %A "$1/$file" 2>/dev/null)
        if [ "$actual" != "$expected" ]; then
            echo "$file: mode $actual, not $expected" >&2
            status=1
        fi
    done
    return $status
}

# runpath_is FILE: FILE has the console's RUNPATH and no RPATH.
runpath_is() {
    local dynamic runpath
    dynamic=$(readelf -d "$1") || return 1
    if grep -q '(RPATH)' <<<"$dynamic"; then
        echo "$1 has an RPATH" >&2
        return 1
    fi
    runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
    [ "$runpath" = "$CONSOLE_RUNPATH" ] || { echo "$1: RUNPATH is \"$runpath\"" >&2; return 1; }
}

# exports_are LIBRARY [SYMBOL...]: the library's dynamic symbol table
# defines the SYMBOLs (by default the five entry points of the driver ABI)
# and nothing else, so no helper of its own can clash with a symbol of the
# program that loads it.
DRIVER_EXPORTS=(EX_Run EX_SetCOMport EX_SetMessageHandler EX_SetMessageHandler2 EX_SetRemoteAverage EX_Stop)
exports_are() {
    local symbols library=$1
    shift
    [ $# -gt 0 ] || set -- "${DRIVER_EXPORTS[@]}"
    symbols=$(nm -D --defined-only --format=posix "$library") || return 1
    diff -u <(printf '%s\n' "$@" | LC_ALL=C sort) \
        <(awk '{ print $1 }' <<<"$symbols" | LC_ALL=C sort) >&2
}

# runs_against_simulator ROOT [terminal|menu]: the console installed under
# ROOT/usr, with nothing in the environment saying where the driver library
# is, started from an empty folder with Qt choosing the X11 platform as on a
# desktop, runs a scan against the simulator installed beside it. Started as
# from a terminal, it writes the scan log where TARVIK_SP_LOGDIR says; as
# from the menu, through the installed desktop entry's command with no
# TARVIK_SP_LOGDIR, to ~/Tarvik in a home folder without a documents folder.
runs_against_simulator() {
    local root=$1 how=${2:-terminal} failures_before=$E2E_FAILURES
    local out=$E2E_TMP/run-$(basename "$root")-$how
    mkdir -p "$out/logs" "$out/cwd" "$out/home"
    local scanlog=$out/logs/ScanLog_1.txt
    # env(1) takes its -u options before any assignment.
    local unset=() assign=(TARVIK_SP_LOGDIR="$out/logs")
    TARVIK=$root/usr/bin/tarvik
    if [ "$how" = menu ]; then
        scanlog=$out/home/Tarvik/ScanLog_1.txt
        unset=(-u TARVIK_SP_LOGDIR -u XDG_DOCUMENTS_DIR)
        assign=(HOME="$out/home" XDG_CONFIG_HOME="$out/home/.config")
        local command
        command=$(sed -n 's/^Exec=tarvik\( \|$\)//p' "$root/usr/share/applications/tarvik.desktop")
        # exec keeps the process the console's, for xdotool to find.
        printf 'exec %q %s\n' "$root/usr/bin/tarvik" "$command" >"$out/menu-entry"
        TARVIK=$out/menu-entry
        chmod +x "$TARVIK"
    fi
    has_line() { [ "$(wc -l <"$1")" -ge 1 ]; }
    # As CSV readers that skip comment lines see it: a first line of names,
    # then rows of as many fields, at least one.
    is_table() {
        awk -F, '/^#/ { next } !n { n = NF; if ($1 != "received") bad = 1; next }
            NF != n { bad = 1 } { rows++ } END { exit bad || !rows }' "$1"
    }
    size_above() { [ "$(stat -c %s "$1")" -gt "$2" ]; }
    console_said() {
        echo "--- the console's standard error:"
        cat "$E2E_TMP/stderr"
        echo "--- the scan log:"
        head -20 "$scanlog"
    } >&2

    "$root/usr/bin/tarvik-sim" >"$out/sim.out" 2>"$out/sim.err" &
    E2E_PIDS+=($!)
    if ! wait_until 10 has_line "$out/sim.out"; then
        cat "$out/sim.err" >&2
        fail "the simulator printed no device"
        return
    fi
    local device
    device=$(head -1 "$out/sim.out")

    [ -n "${XVFB_PID:-}" ] || start_x
    cd "$out/cwd" || exit 1
    start_console -u LD_LIBRARY_PATH -u QT_QPA_PLATFORM -u QT_PLUGIN_PATH "${unset[@]}" \
        "${REAL_DRIVER_ENV[@]}" TARVIK_SP_COM1="$device" "${assign[@]}"
    cd - >/dev/null || exit 1
    check "the window shows the console's icon" \
        grep -qF 'Icon (64 x 64)' <<<"$(xprop -id "$WID" _NET_WM_ICON 2>&1)"
    click_run
    check "Run creates ${scanlog#"$out/"}" wait_until 10 test -s "$scanlog"
    # Without a scan log the rest of the run could only time out.
    [ -s "$scanlog" ] || { console_said; return; }
    check "the console bound the installed library" \
        grep -qF "$(realpath "$root/$DRIVER_LIBRARY")" "/proc/$CONSOLE_PID/maps"
    check "records keep coming into the scan log" \
        wait_until 10 size_above "$scanlog" "$(stat -c %s "$scanlog")"
    click_stop
    check "Stop ends the scan log with its footer" wait_for_line "$scanlog" "# end: stopped" 10
    help_loads_serial_devices_module "$root"
    click_exit
    wait_exit "$CONSOLE_PID"
    check "EXIT ends the console with status 0" test $? -eq 0
    check "nothing was written to the working folder" test -z "$(ls -A "$out/cwd")"

    local records
    records=$(grep -vc -e '^#' -e '^received,' "$scanlog")
    check "the scan log names COM1 and its device" grep -qxF "# port: COM1 ($device)" "$scanlog"
    check "the scan log holds records ($records)" test "$records" -gt 0
    check "the footer counts every record" grep -qx "# records: $records" "$scanlog"
    check "the footer counts no rejected lines" grep -q '^# rejected lines: 0 ' "$scanlog"
    check "the simulator's four values are named" grep -qx 'received,seq,instrument_ms,v1,v2,v3,v4' "$scanlog"
    check "without its # lines, the scan log is a table under its column names" is_table "$scanlog"
    [ "$E2E_FAILURES" -eq "$failures_before" ] || console_said
}

# help_loads_serial_devices_module ROOT: the console running (CONSOLE_PID,
# WID) has neither the serial-devices module nor Qt Serial Port mapped until
# HELP first lists the devices; then it has the module installed under ROOT
# and Qt Serial Port with it. HELP is closed again.
help_loads_serial_devices_module() {
    local module maps=/proc/$CONSOLE_PID/maps help
    module=$(realpath "$1/$SERIAL_DEVICES_MODULE")
    maps_lack() { ! grep -qF -e "$module" -e /libQt6SerialPort.so "$maps"; }
    maps_have() { grep -qF "$module" "$maps" && grep -qF /libQt6SerialPort.so "$maps"; }
    check "neither the module nor Qt Serial Port is loaded before HELP" maps_lack
    click_help
    help=$(wait_for_window 10 "$CONSOLE_PID" '^ Tarvik Help$')
    [ -n "$help" ] || { fail "the HELP window did not appear"; return; }
    check "HELP's device list loads the installed module and Qt Serial Port" wait_until 10 maps_have
    "$XCLOSE" "$help"
    check "HELP closes" wait_until 5 sh -c \
        "! xdotool search --all --onlyvisible --pid $CONSOLE_PID --name '^ Tarvik Help\$' >/dev/null"
}

# runs_under_prefix PREFIX FILE: a live process started with the Wine
# prefix PREFIX runs the program FILE (its first argument, as Wine shows a
# program started by its Linux path, names FILE).
runs_under_prefix() {
    local environ pid program wanted
    wanted=$(realpath -e "$2") || return 1
    for environ in /proc/[0-9]*/environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$1" || continue
        program=$({ tr '\0' '\n' <"/proc/$pid/cmdline" | head -1; } 2>/dev/null)
        [ -n "$program" ] && [ "$(realpath -e "$program" 2>/dev/null)" = "$wanted" ] && return 0
    done
    echo "no process of the prefix $1 runs $2" >&2
    return 1
}

# drives_standin_through_bridge ROOT: the console installed under ROOT/usr,
# with the 32-bit stand-in DLL (STANDIN_DLL) in the user's folder, reaches
# it through the bridge installed beside the driver library: there is none
# beside the installed console, nor anywhere else it looks.
drives_standin_through_bridge() {
    local root=$1
    local out=$E2E_TMP/bridge-$(basename "$root")
    local calls=$out/calls
    mkdir -p "$out/data/tarvik" "$out/cwd"
    cp "$STANDIN_DLL" "$out/data/tarvik/Tarvik_SP.dll" || exit 1
    : >"$calls"
    calls_are() { diff <(printf '%s\n' "$@") "$calls" >&2; }
    TARVIK=$root/usr/bin/tarvik
    [ -n "${XVFB_PID:-}" ] || start_x
    cd "$out/cwd" || exit 1
    start_console -u LD_LIBRARY_PATH -u TARVIK_DRIVER XDG_DATA_HOME="$out/data" \
        TARVIK_FAKE_LOG="Z:${calls//\//\\}" TARVIK_FAKE_RESULTS=
    cd - >/dev/null || exit 1
    click_run
    # The first call makes the user's Wine prefix, which takes seconds.
    check "Run calls EX_Run in the DLL through the installed bridge" wait_for_line "$calls" EX_Run 120
    check "the installed bridge is the one running" \
        runs_under_prefix "$out/data/tarvik/wine" "$root/$BRIDGE_EXECUTABLE"
    click_stop
    check "Stop calls EX_Stop" wait_for_line "$calls" EX_Stop
    click_exit
    wait_exit "$CONSOLE_PID"
    check "EXIT ends the console with status 0" test $? -eq 0
    check "the DLL saw Run and Stop only" calls_are EX_Run EX_Stop
}
