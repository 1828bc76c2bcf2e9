#!/bin/bash
# SPDX-License-Identifier: MIT
# Builds the project with a sanitizer and runs the tests under it:
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer,
#                                 leak checking on, the whole suite
#   scripts/sanitize.sh thread    ThreadSanitizer, the driver library's tests
# Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: scripts/sanitize.sh address|thread [ctest arguments]}
shift
root=$PWD
export BUILD_DIR=build-$kind BUILD_TYPE=Debug
case $kind in
address)
    scripts/setup.sh -DTARVIK_SANITIZE=address
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1
    export LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    # For the processes that load the real Tarvik_SP.so (the test harness
    # hands them these options): the library's thread-local variable lives
    # in a block that glibc takes from malloc at its first use. When such a
    # block happens to start 16 bytes into a page, this leak checker takes
    # the 16 bytes before it, ASan's chunk header, for glibc's record of the
    # block's start and size, and its stop-the-world thread dies scanning
    # that range at exit ("Tracer caught signal 11", about one exit in 15).
    # Without the __tls_get_addr hook the block is still scanned, as the
    # heap block it is, through the thread's table of TLS blocks: leak
    # checking stays on, and no leak goes unreported.
    export TARVIK_DRIVER_ASAN_OPTIONS=$ASAN_OPTIONS:intercept_tls_get_addr=0
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" "$@"
    ;;
thread)
    scripts/setup.sh -DTARVIK_SANITIZE=thread
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" -L driver "$@"
    ;;
*)
    echo "unknown sanitizer: $kind" >&2
    exit 2
    ;;
esac
