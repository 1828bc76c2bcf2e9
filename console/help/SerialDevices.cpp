// SPDX-License-Identifier: MIT
// The machine's serial devices through QSerialPortInfo, polled while HELP
// is shown: Qt Serial Port has no plug notification of its own.
#include "console/help/SerialDevices.h"

#include "console/help/SerialDevicesModule.h"

bool SerialDevices::Device::operator==(const Device &other) const
{
    return location == other.location && byId == other.byId && description == other.description &&
           manufacturer == other.manufacturer && serialNumber == other.serialNumber && vendorId == other.vendorId &&
           productId == other.productId;
}

SerialDevices::SerialDevices(Source source, QObject *parent) : QObject(parent), m_source(std::move(source))
{
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &SerialDevices::rescan);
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
        rescan();
        m_timer.start();
    } else {
        m_timer.stop();
    }
}
