#!/bin/bash
# SPDX-License-Identifier: MIT
# Writes the Debian changelog of the package from CHANGELOG.md, so that the
# repository keeps one changelog in a form people read and the package gets
# it in the form dpkg and lintian read.
#   debian-changelog.sh CHANGELOG.md PACKAGE REVISION MAINTAINER OUTPUT
# OUTPUT is written only when the whole changelog converted; - is standard
# output.
# Each "## VERSION (YYYY-MM-DD)" heading becomes an entry for
# VERSION-REVISION, each "- " item a "  * " item; anything else before the
# first heading is the file's own preamble and is left out.
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: $0 CHANGELOG.md PACKAGE REVISION MAINTAINER OUTPUT" >&2; exit 2; }
input=$1 package=$2 revision=$3 maintainer=$4 output=$5
converted=$(

entries=0
open=
close_entry() {
    [ -n "$open" ] || return 0
    printf '\n -- %s  %s\n' "$maintainer" "$open"
    open=
}
lineno=0
while IFS= read -r line || [ -n "$line" ]; do
    lineno=$((lineno + 1))
    if [[ $line == '## '* ]]; then
        if [[ ! $line =~ ^'## '([0-9][0-9A-Za-z.+~]*)' ('([0-9]{4}-[0-9]{2}-[0-9]{2})')'$ ]]; then
            echo "$input:$lineno: a release heading is \"## VERSION (YYYY-MM-DD)\", not \"$line\"" >&2
            exit 1
        fi
        close_entry
        if ! open=$(LC_ALL=C date -u -R -d "${BASH_REMATCH[2]}" 2>/dev/null); then
            echo "$input:$lineno: no such date: ${BASH_REMATCH[2]}" >&2
            exit 1
        fi
        [ $entries -eq 0 ] || echo
        printf '%s (%s-%s) unstable; urgency=medium\n\n' "$package" "${BASH_REMATCH[1]}" "$revision"
        entries=$((entries + 1))
    elif [ -z "$open" ]; then
        continue
    elif [[ $line == '- '* ]]; then
        printf '  * %s\n' "${line#- }"
    elif [[ $line == '  '[^\ ]* ]]; then
        printf '    %s\n' "${line#  }"
    elif [ -n "$line" ]; then
        echo "$input:$lineno: an item starts with \"- \" and goes on indented by two spaces: \"$line\"" >&2
        exit 1
    fi
done <"$input"
close_entry
if [ $entries -eq 0 ]; then
    echo "$input: no release heading \"## VERSION (YYYY-MM-DD)\"" >&2
    exit 1
fi
)
if [ "$output" = - ]; then
    printf '%s\n' "$converted"
else
    printf '%s\n' "$converted" >"$output"
fi
