// SPDX-License-Identifier: MIT
// HELP's way to the scan viewer: the command that opens tarvik-view on this
// session's scan-log folder, and starting it. The viewer is the one beside
// the console's own executable (bin/ of the build or of the installation),
// never one found on PATH, and the folder goes to it as one argument, so no
// shell ever reads it.
#ifndef TARVIK_VIEWERLAUNCHER_H
#define TARVIK_VIEWERLAUNCHER_H

#include <QString>

namespace ViewerLauncher {

// The viewer program beside the console.
QString program();
// "tarvik-view --follow FOLDER", FOLDER quoted for a shell when it needs it.
QString commandLine(const QString &folder);
// Starts the viewer following folder, detached from the console; false,
// with the reason in error, when it cannot be started.
bool start(const QString &folder, QString &error);

} // namespace ViewerLauncher

#endif
