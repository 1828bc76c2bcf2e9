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
        m_fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
        if (m_fd < 0) {
            m_error = errno;
            return;
        }
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                m_error = errno;
                ::close(m_fd);
                m_fd = -1;
                return;
            }
        }
    }
    ~WriteLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    WriteLock(const WriteLock &) = delete;
    WriteLock &operator=(const WriteLock &) = delete;
    bool held() const { return m_fd >= 0; }
    int error() const { return m_error; }

private:
    int m_fd = -1;
    int m_error = 0;
};

Outcome rewrite(const Change &change)
{
    Outcome outcome;
    outcome.path = QString::fromStdString(tarvik::ports::userFile());
    if (outcome.path.isEmpty())
        return outcome;
    const QString &path = outcome.path;
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        outcome.error = QStringLiteral("cannot create the folder %1").arg(folder);
        return outcome;
    }
    // Read, changed and replaced under the lock: of two writers at once
    // (two consoles' HELP windows), the second reads the first one's file
    // instead of writing over its change.
    const WriteLock lock(path);
    if (!lock.held()) {
        outcome.error =
            QStringLiteral("cannot lock %1.lock: %2").arg(path, QString::fromLocal8Bit(std::strerror(lock.error())));
        return outcome;
    }
    std::string text;
    if (!readCurrent(path, text, &outcome.error))
        return outcome;
    const std::string after = change(text);
    outcome.changed = after != text;
    if (!outcome.changed)
        return outcome;
    const QByteArray changed = QByteArray::fromStdString(after);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(changed) != changed.size() || !file.commit())
        outcome.error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    return outcome;
}

} // namespace

Outcome assign(int index, const QString &device)
{
    const std::string name = QFile::encodeName(device).toStdString();
    Outcome outcome = rewrite([&](std::string_view text) { return tarvik::ports::withAssignment(text, index, name); });
    if (outcome.path.isEmpty())
        outcome.error = QStringLiteral("There is no home folder to keep the ports file in.");
    return outcome;
}

Outcome remove(int index)
{
    return rewrite([&](std::string_view text) { return tarvik::ports::withoutAssignment(text, index); });
}

} // namespace PortsFile
