// SPDX-License-Identifier: MIT
// The console's entry point: answers --help and --version, then hands
// control to Qt, which creates the console window and dispatches the
// operator's clicks from then on.
#include "console/BrokenPipes.h"
#include "console/CommandLine.h"
#include "console/ErrorReport.h"
#include "console/QtThreadsAtExit.h"
#include "console/StallProbe.h"
#include "console/TerminationSignals.h"
#include "console/WindowIcon.h"
#include "console/frmMain.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QtThreadsAtExit::install();
    BrokenPipes::survive();
    if (const std::optional<int> status = CommandLine::beforeGui(argc, argv))
        return *status;
    QApplication app(argc, argv);
    if (const std::optional<int> status = CommandLine::afterGui(QApplication::arguments()))
        return *status;
    QApplication::setApplicationName(QStringLiteral("Tarvik"));
    QApplication::setWindowIcon(WindowIcon::icon());
    QGuiApplication::setDesktopFileName(QStringLiteral("tarvik"));
    ErrorReport::install();
    frmMain console;
    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::received, &console, &frmMain::endNormally);
    const StallProbe probe;
    console.showCentred();
    return QApplication::exec();
}
