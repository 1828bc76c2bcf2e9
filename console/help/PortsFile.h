// SPDX-License-Identifier: MIT
// Changes to the user's ports file on disk: the edit is the ports library's,
// and the file is replaced atomically so that a driver reading it never
// sees half a file.
#ifndef TARVIK_PORTSFILE_H
#define TARVIK_PORTSFILE_H

#include <QString>

namespace PortsFile {

// Whether the file at path has a line that maps COM<index + 1>.
bool hasAssignment(const QString &path, int index);

// Reads the file at path (a missing file is empty), applies the change and
// writes it through a temporary file renamed over it, creating its folder
// when needed. On failure the file is untouched and error says why.
bool assign(const QString &path, int index, const QString &device, QString *error);
bool remove(const QString &path, int index, QString *error);

} // namespace PortsFile

#endif
