// SPDX-License-Identifier: MIT
// Changes to the user's ports file on disk: the edit is the ports library's,
// and the file is replaced atomically so that a driver reading it never
// sees half a file.
#ifndef TARVIK_PORTSFILE_H
#define TARVIK_PORTSFILE_H

#include <QString>

namespace PortsFile {

// Reads the file at path (a missing file is empty; only a regular file up to
// the ports library's size cap is read), applies the change and writes it
// through a temporary file renamed over it, creating its folder when needed;
// all under an exclusive flock of <path>.lock beside it, so that two writers
// at once both keep their change. On failure the file is untouched and error
// says why.
bool assign(const QString &path, int index, const QString &device, QString *error);
// removed: whether the file had a line for the port to take out.
bool remove(const QString &path, int index, bool *removed, QString *error);

} // namespace PortsFile

#endif
