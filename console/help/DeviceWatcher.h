// SPDX-License-Identifier: MIT
// Tells when device nodes come and go: inotify on /dev and on
// /dev/serial/by-id (once it exists), so that HELP's device list follows a
// plugged adapter without looking at the machine every second.
#ifndef TARVIK_DEVICEWATCHER_H
#define TARVIK_DEVICEWATCHER_H

#include <QObject>
#include <QStringList>
#include <QTimer>

class QSocketNotifier;

class DeviceWatcher : public QObject {
    Q_OBJECT
public:
    // The folders to watch; one that does not exist yet is watched from
    // when it appears in a watched folder (as /dev/serial does on the
    // first USB serial adapter).
    explicit DeviceWatcher(QStringList folders, QObject *parent = nullptr);
    ~DeviceWatcher() override;
    DeviceWatcher(const DeviceWatcher &) = delete;
    DeviceWatcher &operator=(const DeviceWatcher &) = delete;

    // Watches while on; off, it holds no inotify descriptor.
    void setWatching(bool watching);
    bool isWatching() const { return m_fd >= 0; }

signals:
    // Once per burst of changes (udev creates a node, sets its mode and
    // makes its links within a few milliseconds).
    void changed();

private:
    void addWatches();
    void readEvents();

    QStringList m_folders;
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_settle;
};

#endif
