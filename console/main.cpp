// The console's entry point: hands control to Qt, which creates the console
// window and dispatches the operator's clicks from then on.
#include "ErrorReport.h"
#include "frmMain.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarvik"));
    installDriverErrorReport();
    frmMain console;
    console.showCentred();
    return QApplication::exec();
}
