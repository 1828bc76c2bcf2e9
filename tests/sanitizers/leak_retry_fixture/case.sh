#!/bin/bash
# SPDX-License-Identifier: MIT
# case.sh NAME FOLDER: one of the fixture's tests; its tries so far go to
# FOLDER/tries.NAME.
tries=$(($(cat "$2/tries.$1" 2>/dev/null || echo 0) + 1))
echo "$tries" >"$2/tries.$1"
# The D-Bus thread's leak report, as an end-to-end test shows it.
dbus_leak() {
    cat <<'REPORT'
FAIL: HELP: EXIT then ends the program with status 0 (status 1)
  the console's standard error, from the sanitizer's report:
  | ==2355==ERROR: LeakSanitizer: detected memory leaks
  |
  | Direct leak of 152 byte(s) in 1 object(s) allocated from:
  |     #0 0x7f686beb94c8 in operator new(unsigned long) ../../../../src/libsanitizer/asan/asan_new_delete.cpp:95
  |     #1 0x7f686a9f3481  (/lib/x86_64-linux-gnu/libQt6Core.so.6+0x1f3481)
  |
  | Indirect leak of 66 byte(s) in 1 object(s) allocated from:
  |     #0 0x7f686beb89cf in __interceptor_malloc ../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:69
  |     #1 0x7f686a9f72b2 in QArrayData::allocate(QArrayData**, long long, long long, long long, QArrayData::AllocationOption) (/lib/x86_64-linux-gnu/libQt6Core.so.6+0x1f72b2)
  |     #2 0xbace6c5dc2a26bff  (<unknown module>)
  |     #3 0x7f686b5fe9ff  (/lib/x86_64-linux-gnu/libQt6DBus.so.6+0xb19ff)
  |
  | SUMMARY: AddressSanitizer: 218 byte(s) leaked in 2 allocation(s).
REPORT
}
leak='SUMMARY: AddressSanitizer: 120 byte(s) leaked in 2 allocation(s).'
case $1 in
leak_once)
    [ "$tries" -gt 1 ] && exit 0
    dbus_leak
    exit 1
    ;;
leak_always)
    dbus_leak
    exit 1
    ;;
leak_of_ours) # a leak with no D-Bus frame: the console's own
    echo "  |     #1 0x55d0c0a1b2c3 in RunPanel::RunPanel() console/RunPanel.cpp:40"
    echo "  | $leak"
    exit 1
    ;;
functional)
    echo "FAIL: the console window did not appear"
    exit 1
    ;;
other_sanitizer) # an error at exit beside the D-Bus thread's leak report
    echo "SUMMARY: AddressSanitizer: heap-use-after-free Run.cpp:12 in stop"
    dbus_leak
    exit 1
    ;;
passes) exit 0 ;;
esac
