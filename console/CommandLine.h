// SPDX-License-Identifier: MIT
// The console's command line, and its start before the window: --help and
// --version are answered before the GUI starts, so that they work without a
// display, and a console that cannot open a display says so in one line
// instead of Qt's abort.
#ifndef TARVIK_COMMANDLINE_H
#define TARVIK_COMMANDLINE_H

#include <QStringList>

#include <optional>

namespace CommandLine {

// The first step of main, before the QApplication is made: prints the
// help or the version and returns 0 when asked for them; otherwise returns
// nothing and watches the making of the QApplication, which ends the
// program with status 1 and one line on standard error when no display
// opens.
std::optional<int> beforeGui(int argc, char *argv[]);

// The step after the QApplication is made, with the arguments Qt left
// (QCoreApplication::arguments()): ends the watch, then applies the
// console's options. Returns 2 after an error message for anything that is
// not one of them, otherwise nothing.
std::optional<int> afterGui(const QStringList &arguments);

} // namespace CommandLine

#endif
