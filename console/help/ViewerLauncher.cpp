// SPDX-License-Identifier: MIT
// Starting the scan viewer from HELP.
#include "console/help/ViewerLauncher.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

namespace ViewerLauncher {

QString program()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tarvik-view"));
}

QString commandLine(const QString &folder)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./,:@%+=-]+$"));
    QString quoted = folder;
    // An apostrophe inside the folder closes the quoting, adds an escaped apostrophe and opens it
    // again: it's here becomes 'it'\''s here'. An empty folder does not match the pattern and
    // becomes ''.
    if (!plain.match(folder).hasMatch())
        quoted =
            QLatin1Char('\'') + QString(folder).replace(QLatin1Char('\''), QLatin1String("'\\''")) + QLatin1Char('\'');
    return QStringLiteral("tarvik-view --follow ") + quoted;
}

bool start(const QString &folder, QString &error)
{
    const QString viewer = program();
    if (!QFileInfo(viewer).isExecutable()) {
        error = QStringLiteral("the scan viewer %1 is not there").arg(viewer);
        return false;
    }
    // The folder goes as it is, without commandLine()'s quoting: no shell would strip the quotes,
    // and they would become part of the name.
    if (!QProcess::startDetached(viewer, {QStringLiteral("--follow"), folder})) {
        error = QStringLiteral("the scan viewer %1 could not be started").arg(viewer);
        return false;
    }
    return true;
}

} // namespace ViewerLauncher
