#!/bin/bash
# SPDX-License-Identifier: MIT
# The Debian packages built as the README builds them, by an unprivileged
# user from a copy of the source tree: the build succeeds, writes nothing
# outside its folders, and makes every package debian/control names. The
# packages it leaves in PACKAGE_DIR/first are what the package tests check.
# Needs: SOURCE_DIR, PACKAGE_DIR; with the bridge, BRIDGE=1.
source "$(dirname "$0")/../e2e/e2e_lib.sh"
source "$(dirname "$0")/../install/install_lib.sh"
source "$(dirname "$0")/package_lib.sh"

FIRST=$PACKAGE_DIR/first
rm -rf "$FIRST"
# The suite runs the tests itself; the build's own run of them would only
# double the time.
# Without the bridge's cross compiler, the build profile that leaves the
# bridge out.
profiles=()
[ -n "${BRIDGE:-}" ] || profiles=(DEB_BUILD_PROFILES=pkg.tarvik.nobridge)
if ! build_packages "$SOURCE_DIR" "$FIRST" DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" "${profiles[@]}"; then
    fail "the packages build as $(id -un 2>/dev/null || id -u) (uid $BUILD_UID)"
    e2e_finish
fi
echo "ok: the packages build as uid $BUILD_UID"
check "the build wrote nothing outside its folders" wrote_only_inside "$FIRST"

ARCH=$(dpkg --print-architecture)
VERSION=$(cd "$SOURCE_DIR" && dpkg-parsechangelog -S Version)
expected=("tarvik_${VERSION}_$ARCH.deb" "tarvik-dbgsym_${VERSION}_$ARCH.deb" "tarvik-firmware_${VERSION}_all.deb"
    "tarvik-publish_${VERSION}_$ARCH.deb" "tarvik-publish-dbgsym_${VERSION}_$ARCH.deb")
[ -n "${BRIDGE:-}" ] && expected+=("tarvik-bridge_${VERSION}_$ARCH.deb")
check "the build made ${expected[*]}" diff -u <(printf '%s\n' "${expected[@]}" | LC_ALL=C sort) <(built_packages "$FIRST")
e2e_finish
