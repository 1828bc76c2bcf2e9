// SPDX-License-Identifier: MIT
// Editing and atomically rewriting the user's ports file.
#include "console/help/PortsFile.h"

#include "ports/ports.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSaveFile>

#include <functional>

namespace PortsFile {

namespace {

// The line (1-based) that maps COM<index + 1> now, or 0; found with the
// parser the drivers use, so that the edit hits the line they obey.
int mappingLine(const QByteArray &text, int index)
{
    const tarvik::ports::ParsedFile parsed = tarvik::ports::parse(std::string_view(text.constData(), text.size()), {});
    const auto &entry = parsed.entries[static_cast<std::size_t>(index)];
    return entry ? entry->line : 0;
}

QByteArray lineFor(int index, const QString &device)
{
    return "COM" + QByteArray::number(index + 1) + " = " + QFile::encodeName(device);
}

bool rewrite(const QString &path, const std::function<QByteArray(const QByteArray &)> &change, QString *error)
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
    const QByteArray changed = change(text);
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

QByteArray withAssignment(const QByteArray &text, int index, const QString &device)
{
    const int line = mappingLine(text, index);
    QList<QByteArray> lines = text.split('\n');
    if (line > 0) {
        QByteArray &old = lines[line - 1];
        old = lineFor(index, device) + (old.endsWith('\r') ? "\r" : "");
        return lines.join('\n');
    }
    QByteArray result = text;
    if (!result.isEmpty() && !result.endsWith('\n'))
        result += '\n';
    return result + lineFor(index, device) + '\n';
}

QByteArray withoutAssignment(const QByteArray &text, int index)
{
    const int line = mappingLine(text, index);
    if (line == 0)
        return text;
    QList<QByteArray> lines = text.split('\n');
    lines.removeAt(line - 1);
    return lines.join('\n');
}

bool hasAssignment(const QString &path, int index)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && mappingLine(file.readAll(), index) > 0;
}

bool assign(const QString &path, int index, const QString &device, QString *error)
{
    return rewrite(
        path, [&](const QByteArray &text) { return withAssignment(text, index, device); }, error);
}

bool remove(const QString &path, int index, QString *error)
{
    return rewrite(
        path, [&](const QByteArray &text) { return withoutAssignment(text, index); }, error);
}

} // namespace PortsFile
