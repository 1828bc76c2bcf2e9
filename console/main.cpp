// The console's entry point: hands control to Qt, which creates the console
// window and dispatches the operator's clicks from then on.
#include "ErrorReport.h"
#include "TerminationSignals.h"
#include "frmMain.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarvik"));
    installDriverErrorReport();
    frmMain console;
    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::received, &console, &frmMain::endNormally);
    console.showCentred();
    return QApplication::exec();
}
