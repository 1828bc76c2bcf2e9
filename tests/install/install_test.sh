#!/bin/bash
# SPDX-License-Identifier: MIT
# The installation, staged with DESTDIR under the prefix /usr: every file
# lands where the desktop, the manual reader and the console look for it,
# and the installed console runs a scan against the installed simulator.
# Needs: BUILD_DIR, CMAKE, VERSION, XCLOSE; with the bridge, BRIDGE=1 and
# STANDIN_DLL; with the firmware, FIRMWARE=1.
source "$(dirname "$0")/../e2e/e2e_lib.sh"
source "$(dirname "$0")/install_lib.sh"
need_tool desktop-file-validate desktop-file-utils
need_tool man man-db
need_tool lexgrog man-db
need_tool xmllint libxml2-utils
need_tool appstreamcli appstream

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
check "the driver library exports only ${DRIVER_EXPORTS[*]}" exports_are "$STAGE/$DRIVER_LIBRARY"
check "the serial-devices module exports only ${SERIAL_DEVICES_EXPORTS[*]}" \
    exports_are "$STAGE/$SERIAL_DEVICES_MODULE" "${SERIAL_DEVICES_EXPORTS[@]}"

quiet() { # quiet COMMAND...: succeeds and says nothing, not even a hint
    local said
    said=$("$@" 2>&1) && [ -z "$said" ] || { echo "$said" >&2; return 1; }
}
for program in tarvik tarvik-view; do
    check "$program's desktop entry validates" \
        quiet desktop-file-validate "$STAGE/usr/share/applications/$program.desktop"
    check "$program's icon is an SVG document" test "$(xmllint --xpath 'local-name(/*)' \
        "$STAGE/usr/share/icons/hicolor/scalable/apps/$program.svg" 2>&1)" = svg
done

check "the AppStream description validates, with the desktop entry it names" \
    appstreamcli validate-tree --no-net "$STAGE"

renders() { # renders PAGE: the manual page formats without a warning
    local warnings
    warnings=$(MANWIDTH=80 man --warnings=w -E UTF-8 -l "$1" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "$warnings" >&2; return 1; }
}
has_name() { # has_name PAGE NAME: what apropos and whatis will show
    lexgrog "$1" | grep -qF ": \"$2 - "
}
# The manual pages date themselves from the newest changelog entry.
RELEASE_DATE=$(sed -nE '0,/^## /s/^## [^ ]+ \(([0-9-]+)\)$/\1/p' "$STAGE/usr/share/doc/tarvik/CHANGELOG.md")
check "CHANGELOG.md's newest release has a date" test -n "$RELEASE_DATE"
dated() { # dated PAGE: the page's footer shows the version and the release date
    local footer
    footer=$(MANWIDTH=80 man -E UTF-8 -l "$1" 2>/dev/null | tail -1)
    [[ $footer == *"Tarvik $VERSION"*"$RELEASE_DATE"* ]] || { echo "footer: $footer" >&2; return 1; }
}
unit=$STAGE/usr/lib/systemd/user/tarvik-publish.service
check "the publisher's user unit starts the installed program" grep -qx 'ExecStart=/usr/bin/tarvik-publish' "$unit"
for page in tarvik tarvik-sim tarvik-view tarvik-publish; do
    file=$STAGE/usr/share/man/man1/$page.1.gz
    check "$page.1 renders without warnings" renders "$file"
    check "$page.1 has a NAME line for whatis" has_name "$file" "$page"
    check "$page.1 shows Tarvik $VERSION of $RELEASE_DATE" dated "$file"
done

echo "# the installed console against the installed simulator, started from the menu"
runs_against_simulator "$STAGE" menu
if [ -n "${BRIDGE:-}" ]; then
    echo "# the installed console drives the stand-in DLL through the installed bridge"
    drives_standin_through_bridge "$STAGE"
fi
e2e_finish
