// SPDX-License-Identifier: MIT
// Which driver library the console binds, and the bridge that drives a
// Windows one.
#ifndef TARVIK_DRIVERLOCATION_H
#define TARVIK_DRIVERLOCATION_H

#include <string>

namespace DriverLocation {

struct Found {
    // The library's absolute path.
    std::string library;
    // A 32-bit Windows DLL, to be driven through the bridge.
    bool windows = false;
    // Set instead when no library can be chosen: why, with the folders
    // searched.
    std::string error;
};

// TARVIK_DRIVER when set (an absolute path to a .so or a .dll); else the
// first of Tarvik_SP.so and Tarvik_SP.dll, in that order in each folder, in
// $XDG_DATA_HOME/tarvik (by default ~/.local/share/tarvik), where an owner
// drops the vendor's file, then in the console's own folders
// (LibrarySearch.h).
Found find();

// True when path names a Windows library (ends in .dll, in any case).
bool isWindowsLibrary(const std::string &path);

// tarvik-bridge32.exe beside the console's executable, else in
// ../lib/tarvik beside its folder (the installed layout); the first of the
// two when neither exists.
std::string bridgeExecutable();

} // namespace DriverLocation

#endif
