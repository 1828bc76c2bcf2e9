#!/bin/bash
# SPDX-License-Identifier: MIT
# The packages of the package_build test (PACKAGE_DIR/first): what lintian
# says of them at --pedantic, their relations, the files each holds, the
# conffile, the changelogs, the debugging symbols kept in -dbgsym, the
# fonts the console's Depends bring, and the packaged console running
# against the packaged simulator (and, with the bridge, the stand-in DLL
# through the packaged bridge).
# Needs: SOURCE_DIR, PACKAGE_DIR, XCLOSE; with the bridge, BRIDGE=1 and STANDIN_DLL.
source "$(dirname "$0")/../e2e/e2e_lib.sh"
source "$(dirname "$0")/../install/install_lib.sh"
source "$(dirname "$0")/fonts_lib.sh"
need_tool dpkg-deb dpkg
need_tool lintian lintian
need_tool objdump binutils
need_tool dpkg-parsechangelog dpkg-dev

FIRST=$PACKAGE_DIR/first
ARCH=$(dpkg --print-architecture)
VERSION=$(dpkg-parsechangelog -l "$SOURCE_DIR/debian/changelog" -S Version)
CHANGES=$FIRST/tarvik_${VERSION}_$ARCH.changes
[ -f "$CHANGES" ] || { echo "no $CHANGES: the package_build test makes it" >&2; exit 1; }
deb() { echo "$FIRST/${1}_${VERSION}_${2:-$ARCH}.deb"; }
TARVIK_DEB=$(deb tarvik)
BRIDGE_DEB=$(deb tarvik-bridge)
FIRMWARE_DEB=$(deb tarvik-firmware all)
DBGSYM_DEB=$(deb tarvik-dbgsym)
PUBLISH_DEB=$(deb tarvik-publish)
PUBLISH_DBGSYM_DEB=$(deb tarvik-publish-dbgsym)

echo "# lintian"
# Every tag, informational and pedantic ones too, counts; what the
# packages' overrides hide is explained in them.
lintian --pedantic --display-info --display-experimental "$CHANGES" 2>&1 >"$E2E_TMP/lintian.out" |
    grep -vx 'running with root privileges is not recommended!' >&2
LINTIAN_STATUS=${PIPESTATUS[0]}
sed 's/^/  | /' "$E2E_TMP/lintian.out"
check "lintian runs" test "$LINTIAN_STATUS" -eq 0
check "lintian --pedantic shows no tag" test -z "$(grep -E '^[EWIPX]: ' "$E2E_TMP/lintian.out")"

echo "# relations"
field() { dpkg-deb --field "$1" "$2"; }
names_in() { tr ',' '\n' <<<"$1" | awk 'NF { print $1 }'; }
names() { # names DEB FIELD NAME...: FIELD names at least the NAMEs
    local deb=$1 value wanted
    value=$(field "$1" "$2")
    shift 2
    for wanted in "$@"; do
        names_in "$value" | grep -qxF "$wanted" || { echo "$(basename "$deb") $2: \"$value\"" >&2; return 1; }
    done
}
# Qt Serial Port for HELP's serial-devices module, which the console loads
# but does not link; the font the window's design is drawn in.
check "tarvik depends on Qt, the C++ run time and the window's fonts" names "$TARVIK_DEB" Depends \
    libqt6widgets6 libqt6gui6 libqt6core6 libqt6serialport6 libstdc++6 libc6 fonts-liberation2
check "tarvik-firmware is for any architecture" test "$(field "$FIRMWARE_DEB" Architecture)" = all
check "tarvik-firmware suggests avrdude" names "$FIRMWARE_DEB" Suggests avrdude
check "tarvik-publish depends on libmosquitto and the C++ run time" names "$PUBLISH_DEB" Depends \
    libmosquitto1 libstdc++6 libc6
check "tarvik-publish needs no Qt" test -z "$(names_in "$(field "$PUBLISH_DEB" Depends)" | grep '^libqt')"
check "tarvik-publish-dbgsym depends on this very tarvik-publish" \
    test "$(field "$PUBLISH_DBGSYM_DEB" Depends)" = "tarvik-publish (= $VERSION)"
check "tarvik-dbgsym depends on this very tarvik" test "$(field "$DBGSYM_DEB" Depends)" = "tarvik (= $VERSION)"
if [ -n "${BRIDGE:-}" ]; then
    check "tarvik-bridge depends on this very tarvik" test "$(field "$BRIDGE_DEB" Depends)" = "tarvik (= $VERSION)"
    check "tarvik-bridge recommends Wine" names "$BRIDGE_DEB" Recommends wine wine32
else
    check "no tarvik-bridge without the bridge" test ! -e "$BRIDGE_DEB"
fi
for file in "$FIRST"/*.deb; do
    check "$(basename "$file") is compressed with xz" grep -qx data.tar.xz <<<"$(ar t "$file")"
done

echo "# contents"
files_of() { # files_of DEB: its files and links, without the leading ./
    dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sed 's|^\./||' | LC_ALL=C sort
}
holds() { # holds DEB FILE...: DEB holds exactly the FILEs
    diff -u <(shift; printf '%s\n' "$@" | LC_ALL=C sort) <(files_of "$1") >&2
}
doc=usr/share/doc
check "tarvik holds the programs, the driver library, the module, the desktop files and its documents" \
    holds "$TARVIK_DEB" etc/tarvik/ports.conf usr/bin/tarvik usr/bin/tarvik-sim usr/bin/tarvik-view \
    usr/lib/tarvik/Tarvik_SP.so usr/lib/tarvik/tarvik_serial_devices.so \
    usr/share/applications/tarvik.desktop usr/share/icons/hicolor/scalable/apps/tarvik.svg \
    usr/share/applications/tarvik-view.desktop usr/share/icons/hicolor/scalable/apps/tarvik-view.svg \
    usr/share/metainfo/org.example.tarvik.metainfo.xml usr/share/man/man1/tarvik.1.gz \
    usr/share/man/man1/tarvik-sim.1.gz usr/share/man/man1/tarvik-view.1.gz usr/share/lintian/overrides/tarvik \
    $doc/tarvik/{changelog.Debian.gz,changelog.gz,copyright,ports.md.gz,protocol.md.gz,scanlog.md.gz,viewer.md.gz}
check "tarvik-firmware holds the firmware and its document" \
    holds "$FIRMWARE_DEB" usr/share/tarvik/firmware/tarvik-avr.hex usr/share/lintian/overrides/tarvik-firmware \
    $doc/tarvik-firmware/{changelog.Debian.gz,changelog.gz,copyright,firmware.md.gz}
check "tarvik-publish holds the publisher, its user unit, its manual page and its document" \
    holds "$PUBLISH_DEB" usr/bin/tarvik-publish usr/lib/systemd/user/tarvik-publish.service \
    usr/share/man/man1/tarvik-publish.1.gz usr/share/lintian/overrides/tarvik-publish \
    $doc/tarvik-publish/{changelog.Debian.gz,changelog.gz,copyright,publish.md.gz}
if [ -n "${BRIDGE:-}" ]; then
    check "tarvik-bridge holds the bridge and its document" \
        holds "$BRIDGE_DEB" usr/lib/tarvik/tarvik-bridge32.exe usr/share/lintian/overrides/tarvik-bridge \
        $doc/tarvik-bridge/{bridge.md.gz,changelog.Debian.gz,changelog.gz,copyright}
fi
check "every entry belongs to root/root" \
    test -z "$(for file in "$FIRST"/*.deb; do dpkg-deb --contents "$file"; done | awk '$2 != "root/root"')"

ROOT=$E2E_TMP/root
for file in "$TARVIK_DEB" "$FIRMWARE_DEB" "$PUBLISH_DEB" ${BRIDGE:+"$BRIDGE_DEB"}; do
    dpkg-deb -x "$file" "$ROOT" || exit 1
done
check "the packaged user unit starts the packaged publisher" \
    grep -qx 'ExecStart=/usr/bin/tarvik-publish' "$ROOT/usr/lib/systemd/user/tarvik-publish.service"
check "/etc/tarvik/ports.conf is a conffile" \
    test "$(dpkg-deb --ctrl-tarfile "$TARVIK_DEB" | tar -xOf - ./conffiles)" = /etc/tarvik/ports.conf
# An installed example must change no port: every line a comment or blank.
check "ports.conf is a commented example" test -z "$(grep -Ev '^(#.*)?$' "$ROOT/etc/tarvik/ports.conf")"
check "ports.conf shows a mapping to uncomment" grep -qE '^#COM[1-5] = /dev/' "$ROOT/etc/tarvik/ports.conf"
check "changelog.gz is CHANGELOG.md" cmp -s <(zcat "$ROOT/$doc/tarvik/changelog.gz") "$SOURCE_DIR/CHANGELOG.md"
zcat "$ROOT/$doc/tarvik/changelog.Debian.gz" >"$E2E_TMP/changelog.Debian"
check "changelog.Debian.gz's newest entry is the package's version" \
    test "$(dpkg-parsechangelog -l "$E2E_TMP/changelog.Debian" -S Version)" = "$VERSION"
UPSTREAM=$(sed -nE '0,/^## /s/^## ([^ ]+) .*/\1/p' "$SOURCE_DIR/CHANGELOG.md")
check "the package's version is CHANGELOG.md's newest release ($UPSTREAM) with a revision" \
    test "${VERSION%-*}" = "$UPSTREAM"

echo "# debugging symbols"
no_debug_sections() {
    local sections
    sections=$(objdump -h "$1") || return 1
    ! grep -q '\.debug_' <<<"$sections"
}
build_id() { readelf -n "$1" | sed -n 's/.*Build ID: //p'; }
DEBUG=$E2E_TMP/dbgsym
dpkg-deb -x "$DBGSYM_DEB" "$DEBUG" || exit 1
has_symbols() { # has_symbols FILE: -dbgsym holds FILE's debugging sections, by its build id
    local id debug
    id=$(build_id "$1")
    debug=$DEBUG/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    [ -n "$id" ] && [ -f "$debug" ] && objdump -h "$debug" | grep -q '\.debug_info' ||
        { echo "no debugging symbols for $1 (build id \"$id\")" >&2; return 1; }
}
for file in usr/bin/tarvik usr/bin/tarvik-sim usr/bin/tarvik-view "$DRIVER_LIBRARY" "$SERIAL_DEVICES_MODULE"; do
    check "$file is stripped" no_debug_sections "$ROOT/$file"
    check "tarvik-dbgsym holds $file's symbols" has_symbols "$ROOT/$file"
done
# The publisher's symbols are in a package of its own, under the same tree.
dpkg-deb -x "$PUBLISH_DBGSYM_DEB" "$DEBUG" || exit 1
check "usr/bin/tarvik-publish is stripped" no_debug_sections "$ROOT/usr/bin/tarvik-publish"
check "tarvik-publish-dbgsym holds usr/bin/tarvik-publish's symbols" has_symbols "$ROOT/usr/bin/tarvik-publish"
[ -z "${BRIDGE:-}" ] || check "$BRIDGE_EXECUTABLE is stripped" no_debug_sections "$ROOT/$BRIDGE_EXECUTABLE"

echo "# fonts"
check "every face the console asks for comes from tarvik's Depends" \
    faces_are_installed "$SOURCE_DIR" "$(field "$TARVIK_DEB" Depends)"

echo "# the packaged console against the packaged simulator"
runs_against_simulator "$ROOT"
if [ -n "${BRIDGE:-}" ]; then
    echo "# the packaged console drives the stand-in DLL through the packaged bridge"
    drives_standin_through_bridge "$ROOT"
fi
e2e_finish
