// SPDX-License-Identifier: MIT
// Finds, opens and binds the serial-devices module, and turns what its scan
// passes across the C boundary back into the console's devices.
#include "console/help/SerialDevicesModule.h"

#include "console/help/PortProbe.h"
#include "driver/LibrarySearch.h"

#include <dlfcn.h>

#include <algorithm>

namespace {

QString fromStd(const std::string &text)
{
    return QString::fromStdString(text);
}

// dlerror's text, kept to the one line HELP shows.
QString loaderReason()
{
    const char *reason = dlerror();
    QString text = reason ? QString::fromLocal8Bit(reason) : QStringLiteral("unknown error");
    return text.simplified();
}

QString hex4(int id)
{
    return id >= 0 && id <= 0xffff ? QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0')) : QString();
}

QString text(const char *utf8)
{
    return utf8 ? QString::fromUtf8(utf8) : QString();
}

// Called by the module for each device; context is the list being made.
// An exception may not cross back into the module: out of memory ends the
// scan instead.
int addDevice(void *context, const char *location, const char *description, const char *manufacturer,
              const char *serialNumber, int vendorId, int productId) noexcept
{
    try {
        SerialDevices::Device device;
        device.location = text(location);
        device.byId = PortProbe::byIdName(device.location);
        device.description = text(description);
        device.manufacturer = text(manufacturer);
        device.serialNumber = text(serialNumber);
        device.vendorId = hex4(vendorId);
        device.productId = hex4(productId);
        static_cast<QList<SerialDevices::Device> *>(context)->append(device);
        return 0;
    } catch (...) {
        return 1;
    }
}

const QString kCannotList = QStringLiteral("Cannot list the serial devices: ");

} // namespace

std::vector<std::string> SerialDevicesModule::folders(const std::string &executableFolder)
{
    // The driver library's search spells the folders plainly; of its
    // folders beside the executable, the module is in the first two only
    // (never ../lib), and no LD_LIBRARY_PATH entry is asked.
    std::vector<std::string> found = LibrarySearch::folders({}, executableFolder);
    found.resize(std::min<std::size_t>(found.size(), 2));
    return found;
}

SerialDevicesModule &SerialDevicesModule::console()
{
    static SerialDevicesModule module(folders(LibrarySearch::executableFolder()));
    return module;
}

SerialDevicesModule::SerialDevicesModule(std::vector<std::string> folders) : m_folders(std::move(folders)) {}

void SerialDevicesModule::bind()
{
    m_tried = true;
    m_path = LibrarySearch::searchFolders({kFileName}, m_folders).found;
    if (m_path.empty()) {
        QStringList searched;
        for (const std::string &folder : m_folders)
            searched << fromStd(folder);
        m_error = kCannotList + QStringLiteral("%1 is in none of the folders searched: %2")
                                    .arg(QLatin1String(kFileName),
                                         searched.isEmpty() ? QStringLiteral("(none)") : searched.join(u", "));
        return;
    }
    dlerror();
    void *handle = dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        m_error = kCannotList + QStringLiteral("cannot load %1: %2").arg(fromStd(m_path), loaderReason());
        return;
    }
    dlerror();
    void *address = dlsym(handle, TARVIK_SERIAL_DEVICES_SCAN);
    if (!address) {
        m_error = kCannotList + QStringLiteral("%1 has no entry point %2: %3")
                                    .arg(fromStd(m_path), QLatin1String(TARVIK_SERIAL_DEVICES_SCAN), loaderReason());
        dlclose(handle);
        return;
    }
    // POSIX guarantees that a dlsym result converts to a function pointer.
    m_scan = reinterpret_cast<TarvikSerialDevicesScan>(address);
}

SerialDevices::Scan SerialDevicesModule::scan()
{
    if (!m_tried)
        bind();
    if (!m_scan)
        return {{}, m_error};
    QList<SerialDevices::Device> found;
    const int status = m_scan(&addDevice, &found);
    if (status != TARVIK_SERIAL_DEVICES_OK)
        return {{}, kCannotList + QStringLiteral("the scan of %1 failed (status %2)").arg(fromStd(m_path)).arg(status)};
    return {found};
}
