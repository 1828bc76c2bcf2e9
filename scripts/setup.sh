#!/bin/bash
# Installs the Debian packages the project needs (with sudo when not root)
# and builds it into build/. Safe to run again: it installs only what is
# missing and rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
    cmake g++ make pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-serialport-dev
    libx11-dev libxcb-damage0-dev
    xvfb xauth xdotool xclip x11-utils
    fonts-dejavu-core fonts-liberation2
    desktop-file-utils dpkg-dev file man-db libxml2-utils
)

# The ATmega328P firmware's compiler and the simulator its tests run in;
# their recommendations (a debugger, documentation) are not needed.
AVR_PACKAGES=(gcc-avr avr-libc simavr libsimavr-dev)

missing_of() {
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            echo "$package"
        fi
    done
}
mapfile -t missing < <(missing_of "${PACKAGES[@]}")
mapfile -t missing_avr < <(missing_of "${AVR_PACKAGES[@]}")
if [ ${#missing[@]} -gt 0 ] || [ ${#missing_avr[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]} ${missing_avr[*]}"
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    if [ ${#missing[@]} -gt 0 ]; then
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
    fi
    if [ ${#missing_avr[@]} -gt 0 ]; then
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing_avr[@]}"
    fi
fi

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
