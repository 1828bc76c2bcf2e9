// SPDX-License-Identifier: MIT
// The serial devices this machine has, as Qt Serial Port finds them, kept
// up to date while someone looks: adapters plugged in or out show up as
// their device nodes come and go. Qt Serial Port itself is only ever loaded with the
// console's serial-devices module, the first time the list is needed.
#ifndef TARVIK_SERIALDEVICES_H
#define TARVIK_SERIALDEVICES_H

#include <QList>
#include <QObject>
#include <QString>

#include "console/help/DeviceWatcher.h"

#include <functional>
#include <utility>

class SerialDevices : public QObject {
    Q_OBJECT
public:
    struct Device {
        QString location; // /dev/ttyUSB0
        QString byId;     // its /dev/serial/by-id name, or empty
        QString description;
        QString manufacturer;
        QString serialNumber;
        QString vendorId; // four hex digits, or empty
        QString productId;
        bool operator==(const Device &other) const;
    };

    // One look at the machine: the devices, or why there is no list.
    struct Scan {
        // Not explicit: a source that has only a list returns it as is.
        Scan(QList<Device> found = {}, QString why = {}) : devices(std::move(found)), error(std::move(why)) {}
        QList<Device> devices;
        QString error; // one line; empty when the scan worked
    };

    using Source = std::function<Scan()>;

    // What QSerialPortInfo finds, with each device's by-id name, through
    // the serial-devices module (SerialDevicesModule.h).
    static Scan scanMachine();

    // The device folders whose changes mean a new look.
    static QStringList deviceFolders();

    explicit SerialDevices(Source source = &SerialDevices::scanMachine, QObject *parent = nullptr,
                           QStringList watched = deviceFolders());

    const QList<Device> &devices() const { return m_devices; }
    // Why the last look found no list (the module missing or broken, the
    // scan failed), in one line; empty when it worked.
    const QString &error() const { return m_error; }
    // Looks again now; emits changed when the list differs.
    void rescan();
    // Looks again whenever a watched folder changes, while watching.
    void setWatching(bool watching);

signals:
    void changed();

private:
    Source m_source;
    QList<Device> m_devices;
    QString m_error;
    DeviceWatcher m_watcher;
};

#endif
