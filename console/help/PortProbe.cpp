// SPDX-License-Identifier: MIT
// Device checks for the HELP window's serial-port section.
#include "console/help/PortProbe.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace PortProbe {

namespace {

QString groupName(gid_t gid)
{
    group entry{};
    group *found = nullptr;
    char buffer[16384];
    if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return QString::fromLocal8Bit(found->gr_name);
    return QString::number(gid);
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString commandName(const QString &proc, pid_t pid)
{
    QFile comm(QStringLiteral("%1/%2/comm").arg(proc).arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}

void addHolder(State &state, pid_t pid, const QString &name)
{
    for (const Holder &holder : std::as_const(state.holders)) {
        if (holder.pid == pid)
            return;
    }
    state.holders << Holder{pid, name};
}

// Every process whose open files this user may read, by the device number
// each open file leads to: stat() follows /proc's links without opening.
void findHolders(dev_t device, const QString &proc, State &state)
{
    const QByteArray procPath = QFile::encodeName(proc);
    DIR *processes = opendir(procPath.constData());
    if (!processes)
        return;
    while (const dirent *entry = readdir(processes)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        const QByteArray fds = procPath + '/' + entry->d_name + "/fd";
        DIR *open = opendir(fds.constData());
        if (!open) {
            if (errno == EACCES || errno == EPERM)
                state.othersUnseen = true;
            continue;
        }
        while (const dirent *fd = readdir(open)) {
            if (fd->d_name[0] == '.')
                continue;
            struct stat st {};
            if (fstatat(dirfd(open), fd->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device) {
                addHolder(state, static_cast<pid_t>(pid), commandName(proc, static_cast<pid_t>(pid)));
                break;
            }
        }
        closedir(open);
    }
    closedir(processes);
}

// LCK..ttyUSB0: a process id, as ten ASCII digits or as a binary int, of a
// program that still runs.
void findLockHolder(const QString &device, const Places &places, State &state)
{
    const QString name = QStringLiteral("LCK..") + QFileInfo(QFileInfo(device).canonicalFilePath()).fileName();
    for (const QString &folder : places.lockFolders) {
        QFile lock(QDir(folder).filePath(name));
        if (!lock.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = lock.read(64);
        // Digits only, between white space: a binary int's top byte is 0
        // (a process id is far below 2^24), so one is never read as ASCII,
        // however its low bytes look.
        const QByteArray digits = text.trimmed();
        bool ascii =
            !digits.isEmpty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        long pid = ascii ? digits.toLong(&ascii) : 0;
        if (!ascii && text.size() == int(sizeof(int))) {
            int binary = 0;
            std::memcpy(&binary, text.constData(), sizeof binary);
            pid = binary;
        }
        if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
            addHolder(state, static_cast<pid_t>(pid), commandName(places.proc, static_cast<pid_t>(pid)));
        return;
    }
}

} // namespace

State probe(const QString &device, const Places &places)
{
    State state;
    const QByteArray path = QFile::encodeName(device);
    struct stat st {};
    if (::stat(path.constData(), &st) != 0) {
        state.error = errorText(errno);
        return state;
    }
    state.exists = true;
    // With the effective ids and every group of this process, as open()
    // would judge it.
    if (faccessat(AT_FDCWD, path.constData(), R_OK | W_OK, AT_EACCESS) == 0) {
        state.mayOpen = true;
    } else if (errno == EACCES || errno == EPERM) {
        if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP))
            state.group = groupName(st.st_gid);
    } else {
        state.error = errorText(errno);
    }
    if (S_ISCHR(st.st_mode)) {
        findHolders(st.st_rdev, places.proc, state);
        findLockHolder(device, places, state);
    }
    state.busy = !state.holders.isEmpty();
    return state;
}

QString inUseText(const State &state)
{
    if (!state.exists)
        return QStringLiteral("-");
    if (state.holders.isEmpty())
        return QStringLiteral("no");
    // A few by name: a port is seldom held by more than one, and the table
    // must stay readable when it is.
    constexpr int kNamed = 3;
    QStringList names;
    for (const Holder &holder : state.holders.mid(0, kNamed)) {
        const QString self = holder.pid == getpid() ? QStringLiteral(", this console") : QString();
        names << (holder.name.isEmpty() ? QStringLiteral("pid %1%2").arg(holder.pid).arg(self)
                                        : QStringLiteral("%1 (pid %2%3)").arg(holder.name).arg(holder.pid).arg(self));
    }
    if (state.holders.size() > kNamed)
        names << QStringLiteral("%1 more").arg(state.holders.size() - kNamed);
    return QStringLiteral("yes: ") + names.join(QStringLiteral(", "));
}

QString checkAssignable(const QString &path)
{
    if (path.isEmpty())
        return QStringLiteral("Type a device path or pick a device from the list.");
    if (!path.startsWith(u'/'))
        return QStringLiteral("%1 is not an absolute path: it must start with /.").arg(path);
    for (const QChar c : path) {
        if (c.isSpace())
            return QStringLiteral("%1 has a space in it, which the ports file cannot hold.").arg(path);
        // A NUL would cut the path short where it is looked at and opened.
        if (c.category() == QChar::Other_Control)
            return QStringLiteral("The path has a control character in it, which the ports file cannot hold.");
    }
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::stat(name.constData(), &st) != 0)
        return QStringLiteral("%1 does not exist.").arg(path);
    if (!S_ISCHR(st.st_mode))
        return QStringLiteral("%1 is not a terminal device.").arg(path);
    // A terminal by the kernel's own account of the device number, as
    // /sys tells it; without /sys, any character device passes.
    char subsystem[PATH_MAX] = "";
    const QByteArray link =
        QStringLiteral("/sys/dev/char/%1:%2/subsystem").arg(major(st.st_rdev)).arg(minor(st.st_rdev)).toLocal8Bit();
    const ssize_t length = readlink(link.constData(), subsystem, sizeof subsystem - 1);
    if (length > 0) {
        subsystem[length] = '\0';
        if (QFileInfo(QString::fromLocal8Bit(subsystem)).fileName() != QLatin1String("tty"))
            return QStringLiteral("%1 is not a terminal device.").arg(path);
    }
    return {};
}

QString byIdName(const QString &path, const QString &byIdFolder)
{
    const QString target = QFileInfo(path).canonicalFilePath();
    if (target.isEmpty())
        return {};
    if (QFileInfo(path).absoluteDir().canonicalPath() == QDir(byIdFolder).canonicalPath())
        return path;
    const QDir folder(byIdFolder);
    const QStringList names = folder.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        QString link = folder.filePath(name);
        if (QFileInfo(link).canonicalFilePath() == target)
            return link;
    }
    return {};
}

} // namespace PortProbe
