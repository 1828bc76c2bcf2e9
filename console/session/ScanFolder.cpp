// SPDX-License-Identifier: MIT
// Where this session's scan logs go.
#include "console/session/ScanFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

const char kLogDirVariable[] = "TARVIK_SP_LOGDIR";

} // namespace

namespace ScanFolder {

QString documentsDefault()
{
    const QString home = QDir::homePath();
    QString documents = qEnvironmentVariable("XDG_DOCUMENTS_DIR");
    if (!QDir::isAbsolutePath(documents))
        documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // A desktop without a documents folder names the home folder for it, and
    // Qt names ~/Documents whether or not it exists.
    const QFileInfo folder(documents);
    if (documents.isEmpty() || !folder.isDir() || QDir(documents) == QDir(home))
        return QDir(home).filePath(QStringLiteral("Tarvik"));
    return QDir(folder.absoluteFilePath()).filePath(QStringLiteral("Tarvik"));
}

bool useDocumentsDefault(QString &error)
{
    if (!qEnvironmentVariableIsEmpty(kLogDirVariable))
        return true;
    const QString folder = documentsDefault();
    // Set before the driver library is loaded: it reads the variable at each
    // run, and no other thread runs yet.
    qputenv(kLogDirVariable, QFile::encodeName(folder));
    if (!QDir().mkpath(folder)) {
        error = QStringLiteral("cannot make the scan-log folder %1").arg(folder);
        return false;
    }
    return true;
}

QString current()
{
    const QString named = qEnvironmentVariable(kLogDirVariable);
    return QDir(named.isEmpty() ? QDir::currentPath() : named).absolutePath();
}

} // namespace ScanFolder
