// SPDX-License-Identifier: MIT
// Device checks for the HELP window's serial-port section.
#include "console/help/PortProbe.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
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

} // namespace

State probe(const QString &device)
{
    State state;
    const QByteArray path = QFile::encodeName(device);
    struct stat st {};
    if (::stat(path.constData(), &st) != 0) {
        state.error = errorText(errno);
        return state;
    }
    state.exists = true;
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EBUSY) {
            // Held with TIOCEXCL by another program: it may well be openable.
            state.mayOpen = true;
            state.busy = true;
        } else if (error == EACCES || error == EPERM) {
            if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP))
                state.group = groupName(st.st_gid);
        } else {
            state.error = errorText(error);
        }
        return state;
    }
    state.mayOpen = true;
    // The driver keeps others out with an advisory lock as well.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        state.busy = errno == EWOULDBLOCK;
    ::close(fd);
    return state;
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
    const int fd = ::open(name.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {}; // cannot look closer (no access, or held): the table says why
    const bool terminal = isatty(fd) == 1;
    ::close(fd);
    if (!terminal)
        return QStringLiteral("%1 is not a terminal device.").arg(path);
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
