#!/bin/bash
# SPDX-License-Identifier: MIT
# case.sh NAME FOLDER: one of the fixture's tests; its tries so far go to
# FOLDER/tries.NAME.
tries=$(($(cat "$2/tries.$1" 2>/dev/null || echo 0) + 1))
echo "$tries" >"$2/tries.$1"
leak='SUMMARY: AddressSanitizer: 120 byte(s) leaked in 2 allocation(s).'
case $1 in
leak_once) # as the console's last lines of standard error show it
    [ "$tries" -gt 1 ] && exit 0
    echo "FAIL: EXIT ends the program with status 0 (status 23)"
    echo "  | $leak"
    exit 1
    ;;
leak_always)
    echo "  | $leak"
    exit 1
    ;;
functional)
    echo "FAIL: the console window did not appear"
    exit 1
    ;;
other_sanitizer) # an error at exit comes with the leak report of the same exit
    echo "SUMMARY: AddressSanitizer: heap-use-after-free Run.cpp:12 in stop"
    echo "$leak"
    exit 1
    ;;
passes) exit 0 ;;
esac
