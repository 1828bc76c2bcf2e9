#!/bin/bash
# SPDX-License-Identifier: MIT
# leak_retry.sh BUILD_DIR CTEST_ARGUMENTS...: runs the tests, and tries
# again, up to three tries in all, those that failed with nothing but the
# leak report of Qt's D-Bus thread at exit: each one's output holds
# LeakSanitizer's summary, a frame in Qt's D-Bus library, and no other
# sanitizer's summary. Any other failure ends it at once with ctest's
# status.
set -euo pipefail
build=$1
shift

# The tests that failed in the last ctest run, one a line, when each one
# failed with that leak report only; fails when any did not.
leak_only_failures() {
    local logs=$build/Testing/Temporary
    awk 'FNR == NR { sub(/^[0-9]+:/, ""); failed[$0] = 1; count++; next }
        /^[0-9]+\/[0-9]+ Testing: / { name = $3; next }
        /SUMMARY: AddressSanitizer: [0-9]+ byte\(s\) leaked/ { leak[name] = 1; next }
        /SUMMARY: [A-Za-z]*Sanitizer: / { other[name] = 1 }
        / #[0-9]+ 0x[0-9a-f]+ .*\/libQt6DBus\.so/ { dbus[name] = 1 }
        END {
            for (test in failed) {
                if (!leak[test] || !dbus[test] || other[test]) bad = 1
                else print test
            }
            exit bad || !count
        }' "$logs/LastTestsFailed.log" "$logs/LastTest.log"
}

status=0
ctest --test-dir "$build" "$@" || status=$?
for try in 2 3; do
    [ "$status" -ne 0 ] || break
    leaking=$(leak_only_failures) || exit "$status"
    echo "The D-Bus thread's leak report only, try $try of 3 for:" $leaking
    status=0
    ctest --test-dir "$build" "$@" --rerun-failed || status=$?
done
exit "$status"
