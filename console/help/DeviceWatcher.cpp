// SPDX-License-Identifier: MIT
// inotify on the device folders, read from the event loop, each burst of
// events told once.
#include "console/help/DeviceWatcher.h"

#include <QFile>
#include <QSocketNotifier>

#include <utility>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

// Nodes made, removed or renamed, and a mode or owner changed (udev sets
// them right after it makes a node): what changes the list or "May open".
constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF;
constexpr int kSettleMs = 100;

} // namespace

DeviceWatcher::DeviceWatcher(QStringList folders, QObject *parent) : QObject(parent), m_folders(std::move(folders))
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleMs);
    connect(&m_settle, &QTimer::timeout, this, [this] {
        // A folder that appeared meanwhile is watched from now on.
        addWatches();
        emit changed();
    });
}

DeviceWatcher::~DeviceWatcher()
{
    setWatching(false);
}

void DeviceWatcher::setWatching(bool watching)
{
    if (watching == isWatching())
        return;
    if (!watching) {
        m_settle.stop();
        delete m_notifier;
        m_notifier = nullptr;
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0)
        return;
    addWatches();
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &DeviceWatcher::readEvents);
}

void DeviceWatcher::addWatches()
{
    if (m_fd < 0)
        return;
    // Adding a watch already held only hands back its number.
    for (const QString &folder : std::as_const(m_folders))
        inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), kEvents | IN_ONLYDIR);
}

void DeviceWatcher::readEvents()
{
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        any = true;
    }
    if (any && !m_settle.isActive())
        m_settle.start();
}
