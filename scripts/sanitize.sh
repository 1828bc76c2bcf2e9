#!/bin/bash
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
    selection=()
    ;;
thread)
    scripts/setup.sh -DTARVIK_SANITIZE=thread
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    selection=(-L driver)
    ;;
*)
    echo "unknown sanitizer: $kind" >&2
    exit 2
    ;;
esac
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" "${selection[@]}" "$@"
