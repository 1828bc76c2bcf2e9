// SPDX-License-Identifier: MIT
// The serial devices this machine has, as Qt Serial Port finds them, kept
// up to date while someone looks: adapters plugged in or out show up
// within a second.
#ifndef TARVIK_SERIALDEVICES_H
#define TARVIK_SERIALDEVICES_H

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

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

    using Source = std::function<QList<Device>()>;

    // What QSerialPortInfo finds, with each device's by-id name.
    static QList<Device> scanMachine();

    explicit SerialDevices(Source source = &SerialDevices::scanMachine, QObject *parent = nullptr);

    const QList<Device> &devices() const { return m_devices; }
    // Looks again now; emits changed when the list differs.
    void rescan();
    // Rescans every second while watching.
    void setWatching(bool watching);

signals:
    void changed();

private:
    Source m_source;
    QList<Device> m_devices;
    QTimer m_timer;
};

#endif
