// SPDX-License-Identifier: MIT
// Rewriting the user's ports file atomically, one writer at a time.
#include "console/help/PortsFile.h"

#include "ports/edit.h"
#include "ports/ports.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace PortsFile {

namespace {

using Change = std::function<std::string(std::string_view)>;

// Read as the drivers read it: only a regular file up to the size cap, so
// that a FIFO or a device in the file's place neither freezes HELP nor is
// replaced.
bool readCurrent(const QString &path, std::string &text, QString *error)
{
    const tarvik::ports::FileText file = tarvik::ports::readFile(QFile::encodeName(path).toStdString());
    if (file.state == tarvik::ports::FileText::State::Refused) {
        *error = QString::fromStdString(file.problem);
        return false;
    }
    text = file.text;
    return true;
}

// An exclusive flock on a file beside the ports file, for as long as it
// lives. The ports file itself cannot carry the lock: each rewrite replaces
// it with a new file, which a second writer would not have locked.
class WriteLock {
public:
    explicit WriteLock(const QString &path)
    {
        const QByteArray name = QFile::encodeName(path + QStringLiteral(".lock"));
        fd_ = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = errno;
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~WriteLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    WriteLock(const WriteLock &) = delete;
    WriteLock &operator=(const WriteLock &) = delete;
    bool held() const { return fd_ >= 0; }
    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

bool rewrite(const QString &path, const Change &change, QString *error, bool *edited = nullptr)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("cannot create the folder %1").arg(folder);
        return false;
    }
    // Read, changed and replaced under the lock: of two writers at once
    // (two consoles' HELP windows), the second reads the first one's file
    // instead of writing over its change.
    const WriteLock lock(path);
    if (!lock.held()) {
        *error =
            QStringLiteral("cannot lock %1.lock: %2").arg(path, QString::fromLocal8Bit(std::strerror(lock.error())));
        return false;
    }
    std::string text;
    if (!readCurrent(path, text, error))
        return false;
    const std::string after = change(text);
    if (edited)
        *edited = after != text;
    if (after == text)
        return true;
    const QByteArray changed = QByteArray::fromStdString(after);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(changed) != changed.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace

bool assign(const QString &path, int index, const QString &device, QString *error)
{
    const std::string name = QFile::encodeName(device).toStdString();
    return rewrite(
        path, [&](std::string_view text) { return tarvik::ports::withAssignment(text, index, name); }, error);
}

bool remove(const QString &path, int index, bool *removed, QString *error)
{
    return rewrite(
        path, [&](std::string_view text) { return tarvik::ports::withoutAssignment(text, index); }, error, removed);
}

} // namespace PortsFile
