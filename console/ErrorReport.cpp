// SPDX-License-Identifier: MIT
// Reporting a driver library that cannot be bound, then ending the program.
#include "console/ErrorReport.h"

#include "driver/Module1.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>

namespace ErrorReport {

void report(const std::string &message)
{
    // Standard error first: the text survives even if no box can be shown.
    std::fprintf(stderr, "tarvik: %s\n", message.c_str());
    std::fflush(stderr);
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        QMessageBox::critical(nullptr, QStringLiteral("Tarvik"), QString::fromStdString(message));
    std::exit(EXIT_FAILURE);
}

void install()
{
    Module1::setFatalHandler(&report);
}

} // namespace ErrorReport
