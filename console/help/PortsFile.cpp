// SPDX-License-Identifier: MIT
// Rewriting the user's ports file atomically.
#include "console/help/PortsFile.h"

#include "ports/edit.h"
#include "ports/ports.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <functional>
#include <string>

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

bool rewrite(const QString &path, const Change &change, QString *error, bool *edited = nullptr)
{
    std::string text;
    if (!readCurrent(path, text, error))
        return false;
    const std::string after = change(text);
    if (edited)
        *edited = after != text;
    if (after == text)
        return true;
    const QByteArray changed = QByteArray::fromStdString(after);
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("cannot create the folder %1").arg(folder);
        return false;
    }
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
