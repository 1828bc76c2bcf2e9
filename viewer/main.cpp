// SPDX-License-Identifier: MIT
// tarvik-view's entry point: follows a scan-log folder (--follow DIR, or
// with no argument the folder the console writes to) or opens one file.
#include "console/session/ScanFolder.h"
#include "viewer/ViewerWindow.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kUsage[] = "Usage: tarvik-view [--window 10|60|600|all] [--follow DIR | FILE]\n"
                      "Shows a Tarvik scan log as it is written, or a finished one.\n"
                      "\n"
                      "  --follow DIR   follow the newest ScanLog_<n>.txt in DIR, and the next run's\n"
                      "  FILE           open one scan log (followed while it grows)\n"
                      "  --window W     show the last W seconds (10, 60 or 600) or all of the run\n"
                      "                 (default: 10 when following, all for a file)\n"
                      "  --help         show this help\n"
                      "  --version      show the version\n"
                      "\n"
                      "With no argument, follows the folder the console writes to: TARVIK_SP_LOGDIR,\n"
                      "else Tarvik in the documents folder.\n";

QtMessageHandler qtHandler = nullptr;

// Qt's only fatal error while the application object is made is a display
// it could not open: one line of ours says so, and what to do, instead.
void watchDisplay(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type != QtFatalMsg) {
        qtHandler(type, context, text);
        return;
    }
    const QByteArray display = qgetenv("DISPLAY");
    const QByteArray hint = display.isEmpty() && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
                                ? QByteArray("DISPLAY is not set")
                                : "DISPLAY=" + display + " did not answer";
    std::fprintf(stderr,
                 "tarvik-view: cannot open a display: it is a desktop program; start it in a desktop session, or "
                 "set DISPLAY to a running X server (%s)\n",
                 hint.constData());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

} // namespace

int main(int argc, char *argv[])
{
    QString folder;
    QString file;
    double window = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("tarvik-view %s\n", TARVIK_VERSION);
            return 0;
        }
        if ((std::strcmp(argv[i], "--window") == 0) && i + 1 < argc) {
            const QString value = QString::fromLocal8Bit(argv[++i]);
            window = value == QLatin1String("all") ? 0 : value.toDouble();
            if (!tarvik::view::ViewerWindow::isWindowChoice(window)) {
                std::fprintf(stderr, "tarvik-view: --window takes 10, 60, 600 or all, not '%s'\n", argv[i]);
                return 2;
            }
        } else if ((std::strcmp(argv[i], "--follow") == 0) && i + 1 < argc && folder.isEmpty() && file.isEmpty()) {
            folder = QFile::decodeName(argv[++i]);
        } else if (argv[i][0] != '-' && folder.isEmpty() && file.isEmpty()) {
            file = QFile::decodeName(argv[i]);
        } else {
            std::fprintf(stderr, "tarvik-view: unexpected argument '%s'\n%s", argv[i], kUsage);
            return 2;
        }
    }
    if (folder.isEmpty() && file.isEmpty()) {
        const QString named = qEnvironmentVariable("TARVIK_SP_LOGDIR");
        folder = named.isEmpty() ? ScanFolder::documentsDefault() : named;
        // Started from the menu before the console's first run, the folder
        // may not be there yet: made as the console's menu entry makes it,
        // it is followed until the first run writes to it.
        QDir().mkpath(folder);
    }
    if (!folder.isEmpty() && !QFileInfo(folder).isDir()) {
        std::fprintf(stderr, "tarvik-view: %s is not a folder\n", QFile::encodeName(folder).constData());
        return 1;
    }
    if (!file.isEmpty() && !QFileInfo(file).isFile()) {
        std::fprintf(stderr, "tarvik-view: cannot open %s\n", QFile::encodeName(file).constData());
        return 1;
    }

    // A file is read while the toolkit and the window start.
    std::unique_ptr<tarvik::view::ScanLoader> reading;
    if (!file.isEmpty()) {
        file = QFileInfo(file).absoluteFilePath();
        reading = std::make_unique<tarvik::view::ScanLoader>(nullptr);
        reading->start(file, false);
    }

    qtHandler = qInstallMessageHandler(watchDisplay);
    QApplication app(argc, argv);
    qInstallMessageHandler(qtHandler);
    QApplication::setApplicationName(QStringLiteral("Tarvik Scan Viewer"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/tarvik-view.png")));
    QGuiApplication::setDesktopFileName(QStringLiteral("tarvik-view"));
    tarvik::view::ViewerWindow viewer;
    if (!folder.isEmpty())
        viewer.follow(QDir(folder).absolutePath());
    else
        viewer.open(file, std::move(reading));
    if (window >= 0)
        viewer.setWindowChoice(window);
    viewer.show();
    return QApplication::exec();
}
