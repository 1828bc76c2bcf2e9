#!/bin/bash
# SPDX-License-Identifier: MIT
# Sets up and builds the project, then runs the whole test suite: unit
# tests on Qt's offscreen platform, the driver library against the
# simulator, and end-to-end tests of the real programs in Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"$(nproc)" "$@"
