// SPDX-License-Identifier: MIT
// The machine's serial devices through QSerialPortInfo, looked at again
// when the device folders change while HELP is shown: Qt Serial Port has no
// plug notification of its own, and a look every second cost 1 % of a core.
#include "console/help/SerialDevices.h"

#include "console/help/SerialDevicesModule.h"

bool SerialDevices::Device::operator==(const Device &other) const
{
    return location == other.location && byId == other.byId && description == other.description &&
           manufacturer == other.manufacturer && serialNumber == other.serialNumber && vendorId == other.vendorId &&
           productId == other.productId;
}

QStringList SerialDevices::deviceFolders()
{
    return {QStringLiteral("/dev"), QStringLiteral("/dev/serial"), QStringLiteral("/dev/serial/by-id")};
}

SerialDevices::SerialDevices(Source source, QObject *parent, QStringList watched)
    : QObject(parent), m_source(std::move(source)), m_watcher(std::move(watched))
{
    connect(&m_watcher, &DeviceWatcher::changed, this, &SerialDevices::rescan);
    rescan();
}

SerialDevices::Scan SerialDevices::scanMachine()
{
    return SerialDevicesModule::console().scan();
}

void SerialDevices::rescan()
{
    Scan found = m_source();
    if (found.devices == m_devices && found.error == m_error)
        return;
    m_devices = std::move(found.devices);
    m_error = std::move(found.error);
    emit changed();
}

void SerialDevices::setWatching(bool watching)
{
    if (watching) {
        m_watcher.setWatching(true);
        rescan();
    } else {
        m_watcher.setWatching(false);
    }
}
