#!/bin/bash
# SPDX-License-Identifier: MIT
# The Debian package as `cpack -G DEB` builds it from the build folder: its
# file name, its control fields, the dependencies dpkg-shlibdeps found, the
# files it holds, with their owners, modes and the console's RUNPATH, what
# lintian says of it, and its console running against its simulator.
# Needs: BUILD_DIR, CPACK, VERSION, XCLOSE; with the bridge, BRIDGE=1 and STANDIN_DLL.
source "$(dirname "$0")/../e2e/e2e_lib.sh"
source "$(dirname "$0")/install_lib.sh"
need_tool dpkg-deb dpkg
need_tool dpkg-shlibdeps dpkg-dev
# CPack picks the binaries for dpkg-shlibdeps out with file(1).
need_tool file file
need_tool lintian lintian
need_tool dpkg-parsechangelog dpkg-dev

ARCH=$(dpkg --print-architecture)
OUT=$E2E_TMP/out
# The package and CPack's staging go to a temporary folder, so the build
# folder is only read.
if ! "$CPACK" -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$OUT" >"$E2E_TMP/cpack.log" 2>&1; then
    cat "$E2E_TMP/cpack.log" >&2
    echo "cpack failed" >&2
    exit 1
fi
# The package's version is the release's with the package's own revision.
DEB=$(compgen -G "$OUT/tarvik_${VERSION}-[0-9]*_${ARCH}.deb")
if [ "$(wc -l <<<"$DEB")" -ne 1 ] || [ ! -f "$DEB" ]; then
    ls -l "$OUT" >&2
    echo "cpack made not exactly one tarvik_${VERSION}-REVISION_${ARCH}.deb" >&2
    exit 1
fi
DEB_VERSION=$(basename "$DEB" | sed 's/^tarvik_\(.*\)_[^_]*\.deb$/\1/')

echo "# control fields"
field_is() { # field_is NAME VALUE
    local value
    value=$(dpkg-deb --field "$DEB" "$1")
    [ "$value" = "$2" ] || { echo "$1: \"$value\"" >&2; return 1; }
}
check "Package: tarvik" field_is Package tarvik
check "Version: $DEB_VERSION" field_is Version "$DEB_VERSION"
check "Architecture: $ARCH" field_is Architecture "$ARCH"
check "Section: science" field_is Section science
check "a Maintainer" test -n "$(dpkg-deb --field "$DEB" Maintainer)"
DESCRIPTION=$(dpkg-deb --field "$DEB" Description)
check "a summary line and a longer description" test "$(wc -l <<<"$DESCRIPTION")" -ge 2
check "no line of the description is wider than 80 columns" \
    test -z "$(awk 'length > 80' <<<"$DESCRIPTION")"

DEPENDS=$(dpkg-deb --field "$DEB" Depends)
echo "Depends: $DEPENDS"
depends_on() { # depends_on PACKAGE
    tr ',' '\n' <<<"$DEPENDS" | awk '{ print $1 }' | grep -qxF "$1"
}
# Qt Serial Port for HELP's serial-devices module, which the console loads
# but does not link.
for package in libqt6widgets6 libqt6gui6 libqt6core6 libqt6serialport6 libstdc++6 libc6; do
    check "depends on $package" depends_on "$package"
done

echo "# contents"
check "every entry belongs to root/root" \
    test -z "$(dpkg-deb --contents "$DEB" | awk '$2 != "root/root"')"
ROOT=$E2E_TMP/root
dpkg-deb -x "$DEB" "$ROOT" || exit 1
check "holds exactly the installed files" files_are "$ROOT"
check "programs 0755, other files 0644" modes_are "$ROOT"
check "the packaged console keeps its RUNPATH" runpath_is "$ROOT/usr/bin/tarvik"
check "the packaged driver library exports only the entry points" exports_are "$ROOT/$DRIVER_LIBRARY"
check "the packaged serial-devices module exports only its entry point" \
    exports_are "$ROOT/$SERIAL_DEVICES_MODULE" "${SERIAL_DEVICES_EXPORTS[@]}"
# objdump reads the Windows bridge as well as the ELF files.
need_tool objdump binutils
no_debug_sections() {
    local sections
    sections=$(objdump -h "$1") || return 1
    ! grep -q '\.debug_' <<<"$sections"
}
for file in usr/bin/tarvik usr/bin/tarvik-sim usr/bin/tarvik-view "$DRIVER_LIBRARY" "$SERIAL_DEVICES_MODULE" ${BRIDGE:+"$BRIDGE_EXECUTABLE"}; do
    check "$file is stripped of its debugging sections" no_debug_sections "$ROOT/$file"
done
zcat "$ROOT/usr/share/doc/tarvik/changelog.Debian.gz" >"$E2E_TMP/changelog"
changelog_version() { dpkg-parsechangelog -l "$E2E_TMP/changelog" -S Version; }
check "the changelog's newest entry is the package's version" test "$(changelog_version)" = "$DEB_VERSION"

echo "# lintian"
# Once, with the informational tags shown: errors and warnings fail the
# package, and so do the informational tags of sections a packaged binary
# has no use for and, for a release build (HARDENED=1; sanitizer and debug
# builds are not hardened), of missing hardening.
lintian --fail-on error,warning --display-info "$DEB" 2>&1 >"$E2E_TMP/lintian.out" |
    grep -vx 'running with root privileges is not recommended!' >&2
LINTIAN_STATUS=${PIPESTATUS[0]}
echo "lintian said:"
sed 's/^/  | /' "$E2E_TMP/lintian.out"
check "lintian finds no error and no warning" test "$LINTIAN_STATUS" -eq 0
check "lintian finds no binary with unneeded sections" \
    test -z "$(grep -F ' binary-has-unneeded-section ' "$E2E_TMP/lintian.out")"
if [ -n "${HARDENED:-}" ]; then
    check "lintian finds every binary hardened" test -z "$(grep -E ' hardening-[a-z-]+ ' "$E2E_TMP/lintian.out")"
fi

echo "# the packaged console against the packaged simulator"
runs_against_simulator "$ROOT"
if [ -n "${BRIDGE:-}" ]; then
    echo "# the installed console drives the stand-in DLL through the installed bridge"
    drives_standin_through_bridge "$ROOT"
fi

e2e_finish
