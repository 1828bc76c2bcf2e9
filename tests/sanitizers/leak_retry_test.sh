#!/bin/bash
# SPDX-License-Identifier: MIT
# Which failures leak_retry.sh tries again: the D-Bus thread's leak report
# only, up to three tries; any other leak, a functional failure, another
# sanitizer's report, or that leak beside either, gets one. Runs it on the
# fixture's tests.
set -u
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake -S "$here/leak_retry_fixture" -B "$tmp/build" >/dev/null || exit 1
failures=0

# retried TESTS STATUS TRIES...: leak_retry.sh on the tests matching TESTS
# ends with status 0 or not (STATUS is "passes" or "fails"), and each test
# named in TRIES (NAME=COUNT) ran that many times.
retried() {
    local tests=$1 expected=$2 status=0 pair got
    shift 2
    rm -f "$tmp"/build/tries.*
    "$here/leak_retry.sh" "$tmp/build" -R "^($tests)\$" >"$tmp/out" 2>&1 || status=$?
    if { [ "$expected" = passes ] && [ "$status" -ne 0 ]; } || { [ "$expected" = fails ] && [ "$status" -eq 0 ]; }; then
        echo "FAIL: $tests: expected the run to end as it $expected, status $status" >&2
        sed 's/^/  | /' "$tmp/out" >&2
        failures=$((failures + 1))
    fi
    for pair in "$@"; do
        got=$(cat "$tmp/build/tries.${pair%=*}" 2>/dev/null || echo 0)
        if [ "$got" != "${pair#*=}" ]; then
            echo "FAIL: $tests: ${pair%=*} ran $got times, not ${pair#*=}" >&2
            failures=$((failures + 1))
        else
            echo "ok: $tests: ${pair%=*} ran $got times"
        fi
    done
}

retried 'leak_once|passes' passes leak_once=2 passes=1
retried leak_always fails leak_always=3
retried leak_of_ours fails leak_of_ours=1
retried functional fails functional=1
retried other_sanitizer fails other_sanitizer=1
retried 'functional|leak_once' fails functional=1 leak_once=1
retried passes passes passes=1
exit $((failures > 0))
