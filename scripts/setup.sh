#!/bin/bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the project needs (with sudo when not root)
# and builds it into build/. Safe to run again: it installs only what is
# missing and rebuilds only what changed. The package manager's output goes
# to build/setup-packages.log, and is shown only when it fails. --with-bridge
# also installs the 32-bit Windows cross compiler and Wine (i386 multiarch,
# about 1.3 GB) for the bridge to a Windows driver library, and builds it;
# other arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."

with_bridge=0
cmake_args=()
for arg in "$@"; do
    if [ "$arg" = --with-bridge ]; then
        with_bridge=1
    else
        cmake_args+=("$arg")
    fi
done
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

PACKAGES=(
    cmake g++ make pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-serialport-dev qt6-svg-dev
    libx11-dev libxcb-damage0-dev
    xvfb xauth xdotool xclip x11-utils openbox
    fonts-dejavu-core fonts-liberation2 fontconfig
    desktop-file-utils dpkg-dev file man-db libxml2-utils
    lintian appstream
    # The Debian packages' build (debian/), and what shows where two builds
    # of them differ.
    debhelper diffoscope-minimal
    # The publisher's MQTT library; the broker, its password tool and
    # openssl for the publisher's tests, which start brokers of their own
    # (never the system's service).
    libmosquitto-dev mosquitto mosquitto-clients openssl
)

# The ATmega328P firmware's compiler, the simulator its tests run in, and
# the boards' real bootloaders (with their source) and avrdude, which the
# tests flash it through; their recommendations (a debugger, documentation,
# the IDE) are not needed.
AVR_PACKAGES=(gcc-avr avr-libc simavr libsimavr-dev arduino-core-avr avrdude)

missing_of() {
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            echo "$package"
        fi
    done
}
mapfile -t missing < <(missing_of "${PACKAGES[@]}" "${AVR_PACKAGES[@]}")
BUILD_DIR=${BUILD_DIR:-build}
if [ ${#missing[@]} -gt 0 ]; then
    mkdir -p "$BUILD_DIR"
    log=$BUILD_DIR/setup-packages.log
    echo "Installing: ${missing[*]} (output in $log)"
    # What the packages only recommend is a desktop's worth (GTK, systemd,
    # icon themes) that neither the build nor the tests use.
    if ! { "${sudo[@]}" apt-get update &&
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
            apt-get install -y --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
        cat "$log" >&2
        echo "setup.sh: installing the packages failed; the output above is in $log" >&2
        exit 1
    fi
fi

if [ "$with_bridge" -eq 1 ]; then
    mapfile -t bridge_missing < <(missing_of g++-mingw-w64-i686 wine wine32:i386)
    if [ ${#bridge_missing[@]} -gt 0 ]; then
        mkdir -p "$BUILD_DIR"
        log=$BUILD_DIR/setup-packages.log
        echo "Installing: ${bridge_missing[*]} (output in $log)"
        # wine32 is an i386 package: the architecture is added first.
        if ! { { dpkg --print-foreign-architectures | grep -qx i386 || "${sudo[@]}" dpkg --add-architecture i386; } &&
            "${sudo[@]}" apt-get update &&
            "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
                apt-get install -y --no-install-recommends "${bridge_missing[@]}"; } >>"$log" 2>&1; then
            cat "$log" >&2
            echo "setup.sh: installing the bridge's packages failed; the output above is in $log" >&2
            exit 1
        fi
    fi
    cmake_args+=(-DTARVIK_BRIDGE=ON)
fi

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${cmake_args[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
