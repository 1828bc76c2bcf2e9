// SPDX-License-Identifier: MIT
// Rewriting the user's ports file atomically.
#include "console/help/PortsFile.h"

#include "ports/edit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <functional>
#include <string>

namespace PortsFile {

namespace {

using Change = std::function<std::string(std::string_view)>;

bool rewrite(const QString &path, const Change &change, QString *error)
{
    QByteArray text;
    QFile current(path);
    if (current.exists()) {
        if (!current.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(path, current.errorString());
            return false;
        }
        text = current.readAll();
        current.close();
    }
    const std::string edited = change(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
    const QByteArray changed = QByteArray::fromStdString(edited);
    if (changed == text)
        return true;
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

bool hasAssignment(const QString &path, int index)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = file.readAll();
    return tarvik::ports::hasAssignment(std::string_view(text.constData(), static_cast<std::size_t>(text.size())),
                                        index);
}

bool assign(const QString &path, int index, const QString &device, QString *error)
{
    const std::string name = QFile::encodeName(device).toStdString();
    return rewrite(
        path, [&](std::string_view text) { return tarvik::ports::withAssignment(text, index, name); }, error);
}

bool remove(const QString &path, int index, QString *error)
{
    return rewrite(
        path, [&](std::string_view text) { return tarvik::ports::withoutAssignment(text, index); }, error);
}

} // namespace PortsFile
