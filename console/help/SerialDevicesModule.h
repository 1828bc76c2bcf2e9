// SPDX-License-Identifier: MIT
// The console's binding of tarvik_serial_devices.so: looked for by absolute
// path in the console's own folders, opened and bound on the first scan,
// and kept for the program's life. A module that is missing or broken
// leaves the console working: the scan says why there is no list. Used
// from the GUI thread only, as HELP is.
#ifndef TARVIK_SERIALDEVICESMODULE_H
#define TARVIK_SERIALDEVICESMODULE_H

#include "console/help/SerialDevices.h"
#include "console/serial_devices/tarvik_serial_devices.h"

#include <QString>

#include <string>
#include <vector>

class SerialDevicesModule {
public:
    static constexpr const char *kFileName = "tarvik_serial_devices.so";

    // Where the console looks, in order: the executable's own folder, then
    // ../lib/tarvik beside it (the installed layout). Only absolute
    // folders: an empty or relative executableFolder gives none.
    static std::vector<std::string> folders(const std::string &executableFolder);

    // The console's module, looked for in folders(executableFolder()).
    static SerialDevicesModule &console();

    // Looks in folders, in order; nothing is loaded before the first scan.
    explicit SerialDevicesModule(std::vector<std::string> folders);
    SerialDevicesModule(const SerialDevicesModule &) = delete;
    SerialDevicesModule &operator=(const SerialDevicesModule &) = delete;
    // A bound module stays loaded: Qt Serial Port is not unloaded under a
    // running Qt.
    ~SerialDevicesModule() = default;

    // The machine's devices, each with its by-id name; or, when the module
    // cannot be loaded or bound or its scan fails, no devices and the
    // reason in one line. Loading and binding are tried once only.
    SerialDevices::Scan scan();

private:
    void bind();

    std::vector<std::string> m_folders;
    bool m_tried = false;
    std::string m_path;
    TarvikSerialDevicesScan m_scan = nullptr;
    QString m_error;
};

#endif
