// SPDX-License-Identifier: MIT
// The module's entry point: Qt Serial Port's list of the machine's serial
// ports, passed on one device at a time as plain C values. Nothing but the
// status leaves through the return: every exception ends here.
#define TARVIK_SERIAL_DEVICES_BUILDING_MODULE
#include "console/serial_devices/tarvik_serial_devices.h"

#include <QByteArray>
#include <QList>
#include <QSerialPortInfo>

#include <type_traits>

static_assert(std::is_same_v<decltype(&tarvik_serial_devices_scan), TarvikSerialDevicesScan>,
              "the entry point has the interface's type");

namespace {

int id(bool has, quint16 value)
{
    return has ? static_cast<int>(value) : -1;
}

} // namespace

extern "C" int tarvik_serial_devices_scan(TarvikSerialDeviceFound found, void *context)
{
    if (!found)
        return TARVIK_SERIAL_DEVICES_FAILED;
    try {
        const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
        for (const QSerialPortInfo &info : ports) {
            const QByteArray location = info.systemLocation().toUtf8();
            const QByteArray description = info.description().toUtf8();
            const QByteArray manufacturer = info.manufacturer().toUtf8();
            const QByteArray serialNumber = info.serialNumber().toUtf8();
            if (found(context, location.constData(), description.constData(), manufacturer.constData(),
                      serialNumber.constData(), id(info.hasVendorIdentifier(), info.vendorIdentifier()),
                      id(info.hasProductIdentifier(), info.productIdentifier())) != 0)
                return TARVIK_SERIAL_DEVICES_STOPPED;
        }
        return TARVIK_SERIAL_DEVICES_OK;
    } catch (...) {
        // Out of memory: no list rather than a part of one.
        return TARVIK_SERIAL_DEVICES_FAILED;
    }
}
