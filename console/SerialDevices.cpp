// SPDX-License-Identifier: MIT
// The machine's serial devices through QSerialPortInfo, polled while HELP
// is shown: Qt Serial Port has no plug notification of its own.
#include "SerialDevices.h"

#include "PortProbe.h"

#include <QSerialPortInfo>

namespace {

// Pads with zeros to four lower-case digits, so 0x403 gives "0403". The separate flag keeps a
// missing id (empty) apart from a real id of zero ("0000").
QString hex4(bool has, quint16 value)
{
    return has ? QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')) : QString();
}

} // namespace

// rescan() compares whole lists through this, so a field left out here could change without
// changed() being emitted.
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
    // Fills the list before the constructor returns; the timer stays idle until setWatching(true).
    rescan();
}

QList<SerialDevices::Device> SerialDevices::scanMachine()
{
    QList<Device> found;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        Device device;
        device.location = info.systemLocation();
        // Looked up by the location, which must be set first.
        device.byId = PortProbe::byIdName(device.location);
        device.description = info.description();
        device.manufacturer = info.manufacturer();
        device.serialNumber = info.serialNumber();
        device.vendorId = hex4(info.hasVendorIdentifier(), info.vendorIdentifier());
        device.productId = hex4(info.hasProductIdentifier(), info.productIdentifier());
        found.append(device);
    }
    return found;
}

void SerialDevices::rescan()
{
    QList<Device> found = m_source();
    // List comparison is by position: the same devices in another order count as a change.
    if (found == m_devices)
        return;
    // Stored before the signal, so that a directly connected slot calling devices() reads the new
    // list.
    m_devices = found;
    emit changed();
}

void SerialDevices::setWatching(bool watching)
{
    if (watching) {
        // Without this, the list could stay out of date until the first tick, a second later.
        rescan();
        m_timer.start();
    } else {
        m_timer.stop();
    }
}
