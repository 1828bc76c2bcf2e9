#!/bin/bash
# SPDX-License-Identifier: MIT
# The packages are reproducible: built again from the same source, later,
# in a folder of another name and depth, with another time zone, locale and
# umask, every .deb is byte for byte the one of the first build
# (PACKAGE_DIR/first). A difference is shown by diffoscope. This build is
# the README's, with the tests the package build runs (the first leaves
# them out): whether they run must not change a package either.
# Needs: SOURCE_DIR, PACKAGE_DIR; with the bridge, BRIDGE=1.
source "$(dirname "$0")/../e2e/e2e_lib.sh"
source "$(dirname "$0")/../install/install_lib.sh"
source "$(dirname "$0")/package_lib.sh"
need_tool cmp diffutils
need_tool diffoscope diffoscope-minimal

FIRST=$PACKAGE_DIR/first
SECOND=$PACKAGE_DIR/second/built-again
[ -n "$(built_packages "$FIRST")" ] || { echo "no packages in $FIRST: the package_build test makes them" >&2; exit 1; }
rm -rf "$PACKAGE_DIR/second"
profiles=()
[ -n "${BRIDGE:-}" ] || profiles=(DEB_BUILD_PROFILES=pkg.tarvik.nobridge)
umask 0002
if ! build_packages "$SOURCE_DIR" "$SECOND" DEB_BUILD_OPTIONS="parallel=$(nproc)" "${profiles[@]}" \
    TZ=Pacific/Kiritimati LC_ALL=C; then
    fail "the second build"
    e2e_finish
fi
umask 0022
check "the second build wrote nothing outside its folders" wrote_only_inside "$SECOND"
check "both builds made the same packages" diff -u <(built_packages "$FIRST") <(built_packages "$SECOND")

identical() { # identical DEB: the same in both builds, else diffoscope says where not
    cmp -s "$FIRST/$1" "$SECOND/$1" && return 0
    diffoscope --text - "$FIRST/$1" "$SECOND/$1" | head -n 200 >&2
    return 1
}
while read -r deb; do
    check "$deb is byte for byte the same" identical "$deb"
done < <(built_packages "$FIRST")
[ "$E2E_FAILURES" -ne 0 ] || rm -rf "$PACKAGE_DIR/second"
e2e_finish
