# Shared parts of the installation tests: the files an installation holds
# and the checks of what lands there. Sourced after ../e2e/e2e_lib.sh.

# Every file an installation under the prefix /usr holds, and nothing else.
INSTALLED_FILES=(
    usr/bin/tarvik
    usr/bin/tarvik-sim
    usr/lib/Tarvik_SP.so
    usr/share/applications/tarvik.desktop
    usr/share/icons/hicolor/scalable/apps/tarvik.svg
    usr/share/man/man1/tarvik-sim.1.gz
    usr/share/man/man1/tarvik.1.gz
)
EXECUTABLES=(usr/bin/tarvik usr/bin/tarvik-sim)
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

# exports_are LIBRARY: the library's dynamic symbol table defines the five
# entry points of the driver ABI and nothing else, so no helper of its own
# can clash with a symbol of the program that loads it.
DRIVER_EXPORTS=(EX_Run EX_SetCOMport EX_SetMessageHandler EX_SetRemoteAverage EX_Stop)
exports_are() {
    local symbols
    symbols=$(nm -D --defined-only --format=posix "$1") || return 1
    diff -u <(printf '%s\n' "${DRIVER_EXPORTS[@]}") \
        <(awk '{ print $1 }' <<<"$symbols" | LC_ALL=C sort) >&2
}
