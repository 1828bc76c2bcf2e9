#!/bin/bash
# SPDX-License-Identifier: MIT
# The package's Debian changelog made from CHANGELOG.md, from a table of
# small changelogs: what dpkg reads in what converts, and the line that a
# malformed one is refused for, with no output written.
source "$(dirname "$0")/../e2e/e2e_lib.sh"
source "$(dirname "$0")/install_lib.sh"
need_tool dpkg-parsechangelog dpkg-dev
CONVERT=$(dirname "$0")/../../packaging/debian-changelog.sh
MAINTAINER="Tarvik developers <tarvik@example.org>"

# convert NAME TEXT: runs the converter on TEXT; sets STATUS, ERR, OUT.
convert() {
    printf '%s' "$2" >"$E2E_TMP/$1.md"
    OUT=$E2E_TMP/$1.changelog
    STATUS=0
    bash "$CONVERT" "$E2E_TMP/$1.md" tarvik 1 "$MAINTAINER" "$OUT" 2>"$E2E_TMP/$1.err" || STATUS=$?
    ERR=$(cat "$E2E_TMP/$1.err")
}
field() { dpkg-parsechangelog -l "$OUT" "$@"; }

echo "# a changelog that converts"
convert two "# Changelog

A preamble, with - a dash and ## marks inside lines, that is left out.

## 1.1.0 (2027-03-01)

- First item of the newer release,
  going on on a second line.
- Second item.

## 1.0.0 (2026-12-22)

- The first release.
"
check "it converts" test "$STATUS" -eq 0
check "the newest entry is 1.1.0-1" test "$(field -S Version)" = 1.1.0-1
check "dated as dpkg reads dates" test "$(field -S Date)" = "Mon, 01 Mar 2027 00:00:00 +0000"
check "signed by the maintainer" test "$(field -S Maintainer)" = "$MAINTAINER"
versions() { field --all --format rfc822 | sed -n 's/^Version: //p' | tr '\n' ' '; }
check "both releases are entries" test "$(versions)" = "1.1.0-1 1.0.0-1 "
check "an item's second line stays with it" grep -qxF "    going on on a second line." "$OUT"
check "the preamble is left out" test -z "$(grep -i preamble "$OUT")"

echo "# changelogs that are refused"
# name | changelog | what the message says
refused_cases=(
    "heading|## 1.0.0 - 2026-12-22
- An item.
|two.md:1: a release heading is \"## VERSION (YYYY-MM-DD)\""
    "date|## 1.0.0 (2026-02-30)
- An item.
|date.md:1: no such date: 2026-02-30"
    "item|## 1.0.0 (2026-12-22)
An item without its dash.
|item.md:2: an item starts with \"- \""
    "none|# Changelog

Nothing released yet.
|none.md: no release heading"
)
for entry in "${refused_cases[@]}"; do
    name=${entry%%|*}
    rest=${entry#*|}
    text=${rest%|*}
    message=${rest##*|}
    message=${message/two.md/$name.md}
    convert "$name" "$text"
    check "$name: refused" test "$STATUS" -ne 0
    check "$name: says \"$message\"" grep -qF "$message" <<<"$ERR"
    check "$name: writes no changelog" test ! -e "$OUT"
done

e2e_finish
