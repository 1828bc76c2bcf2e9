#!/bin/bash
# The Debian package as `cpack -G DEB` builds it from the build folder: its
# file name, its control fields, the dependencies dpkg-shlibdeps found, and
# the files it holds, with their owners, modes and the console's RUNPATH.
# Needs: BUILD_DIR, CPACK, VERSION.
source "$(dirname "$0")/../e2e/e2e_lib.sh"
source "$(dirname "$0")/install_lib.sh"
need_tool dpkg-deb dpkg
need_tool dpkg-shlibdeps dpkg-dev
# CPack picks the binaries for dpkg-shlibdeps out with file(1).
need_tool file file

ARCH=$(dpkg --print-architecture)
OUT=$E2E_TMP/out
# The package and CPack's staging go to a temporary folder, so the build
# folder is only read.
if ! "$CPACK" -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$OUT" >"$E2E_TMP/cpack.log" 2>&1; then
    cat "$E2E_TMP/cpack.log" >&2
    echo "cpack failed" >&2
    exit 1
fi
DEB=$OUT/tarvik_${VERSION}_${ARCH}.deb
if [ ! -f "$DEB" ]; then
    ls -l "$OUT" >&2
    echo "cpack made no $(basename "$DEB")" >&2
    exit 1
fi

echo "# control fields"
field_is() { # field_is NAME VALUE
    local value
    value=$(dpkg-deb --field "$DEB" "$1")
    [ "$value" = "$2" ] || { echo "$1: \"$value\"" >&2; return 1; }
}
check "Package: tarvik" field_is Package tarvik
check "Version: $VERSION" field_is Version "$VERSION"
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
for package in libqt6widgets6 libqt6gui6 libqt6core6 libstdc++6 libc6; do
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
check "the packaged driver library exports only the entry points" exports_are "$ROOT/usr/lib/Tarvik_SP.so"
no_debug_sections() {
    local sections
    sections=$(readelf -S "$1") || return 1
    ! grep -q '\.debug_' <<<"$sections"
}
for file in usr/bin/tarvik usr/bin/tarvik-sim usr/lib/Tarvik_SP.so; do
    check "$file is stripped of its debugging sections" no_debug_sections "$ROOT/$file"
done

e2e_finish
