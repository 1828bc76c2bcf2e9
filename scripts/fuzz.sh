#!/bin/bash
# SPDX-License-Identifier: MIT
# Fuzzes the driver's handling of port input with libFuzzer (clang):
#   scripts/fuzz.sh [SECONDS]      default 600
# New inputs that add coverage go to build-fuzz/corpus; a crash is written to
# build-fuzz/ as crash-*: add it to tests/fuzz/corpus/ once fixed, so that it
# replays in every test run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
CXX=clang++ CC=clang cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_FUZZ=ON >/dev/null
cmake --build build-fuzz --target fuzz_protocol -j"$(nproc)"
mkdir -p build-fuzz/corpus
cd build-fuzz
tests/fuzz/fuzz_protocol -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    corpus ../tests/fuzz/corpus
