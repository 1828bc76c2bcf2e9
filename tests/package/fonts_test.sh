#!/bin/bash
# SPDX-License-Identifier: MIT
# The faces the console asks for are there: with the machine's fonts and
# the tarvik package's Depends in debian/control, and with only that
# package's font folder; with only another family's fonts, the check fails
# and names the face that falls back.
# Needs: SOURCE_DIR.
source "$(dirname "$0")/../e2e/e2e_lib.sh"
source "$(dirname "$0")/../install/install_lib.sh"
source "$(dirname "$0")/fonts_lib.sh"

# The tarvik package's Depends as debian/control names them (the
# substitution variables left out).
DEPENDS=$(awk '/^Package: / { p = $2 } p == "tarvik" && /^Depends:/ { on = 1; next }
    on && /^ / { print; next } { on = 0 }' "$SOURCE_DIR/debian/control" | tr -d ' ' | grep -v '^\${' | tr '\n' ' ')
check "debian/control's tarvik has Depends ($DEPENDS)" test -n "$DEPENDS"

# font_folder PACKAGE: the folder of PACKAGE's TrueType files.
font_folder() {
    local file
    file=$(dpkg -L "$1" 2>/dev/null | grep -m1 '\.ttf$') || { echo "no fonts of $1: scripts/setup.sh installs it" >&2; exit 1; }
    dirname "$file"
}
# only_fonts_of PACKAGE: a fontconfig file with only PACKAGE's fonts, and
# the machine's rules (aliases, metric stand-ins) over them.
only_fonts_of() {
    local conf=$E2E_TMP/fonts-$1.conf
    cat >"$conf" <<CONF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>$(font_folder "$1")</dir>
  <cachedir>$E2E_TMP/fontcache</cachedir>
  <include ignore_missing="yes">/etc/fonts/conf.d</include>
</fontconfig>
CONF
    echo "$conf"
}

# fonts CASE FONTCONFIG_FILE|- DEPENDS|- pass|"MESSAGE": the check passes,
# or fails saying MESSAGE.
cases=(
    "the machine's fonts|-|$DEPENDS|pass"
    "only fonts-liberation2|$(only_fonts_of fonts-liberation2)|$DEPENDS|pass"
    "only fonts-dejavu-core|$(only_fonts_of fonts-dejavu-core)|-|MS Sans Serif falls back to DejaVu Sans"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name conf depends expected <<<"$entry"
    [ "$conf" = - ] && conf=
    [ "$depends" = - ] && depends=
    echo "# $name"
    status=0
    # The user's own font folders stay out of it.
    (
        [ -n "$conf" ] && export FONTCONFIG_FILE=$conf
        export HOME=$E2E_TMP/home XDG_DATA_HOME=$E2E_TMP/home/.local/share XDG_CONFIG_HOME=$E2E_TMP/home/.config
        faces_are_installed "$SOURCE_DIR" "$depends"
    ) >"$E2E_TMP/out" 2>"$E2E_TMP/err" || status=$?
    cat "$E2E_TMP/out"
    if [ "$expected" = pass ]; then
        check "$name: every face is there" test "$status" -eq 0
    else
        check "$name: the check fails" test "$status" -ne 0
        check "$name: and says \"$expected\"" grep -qF "$expected" "$E2E_TMP/err"
    fi
    sed 's/^/  | /' "$E2E_TMP/err"
done
e2e_finish
