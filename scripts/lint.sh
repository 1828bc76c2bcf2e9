#!/bin/bash
# SPDX-License-Identifier: MIT
# Checks that the code follows .clang-format and is clean under .clang-tidy.
#   scripts/lint.sh            both (clang-tidy needs a few CPU-minutes)
#   scripts/lint.sh --format   clang-format only
# Needs a configured build folder (scripts/setup.sh makes build/).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# The moc files are generated, not ours.
mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.c')
clang-format --dry-run -Werror "${sources[@]}"
if [ "${1:-}" = "--format" ]; then
    echo "clang-format: clean"
    exit 0
fi
# The bridge and its stand-ins are cross-built for Windows: they are not in
# this build's compilation database.
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep '\.cpp$' | grep -Ev '^(bridge/win32|tests/bridge/standin)/')
run-clang-tidy -quiet -p "$BUILD_DIR" -j"$(nproc)" "${units[@]/#/$PWD/}" >"$BUILD_DIR/clang-tidy.log" 2>&1 || {
    grep -E 'error:|warning:' "$BUILD_DIR/clang-tidy.log" | sort -u >&2
    echo "clang-tidy found problems; full output in $BUILD_DIR/clang-tidy.log" >&2
    exit 1
}
echo "clang-format and clang-tidy: clean"
