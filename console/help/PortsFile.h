// SPDX-License-Identifier: MIT
// Changes to the user's ports file on disk: the edit is the ports library's,
// and the file is replaced atomically so that a driver reading it never
// sees half a file.
#ifndef TARVIK_PORTSFILE_H
#define TARVIK_PORTSFILE_H

#include <QString>

namespace PortsFile {

// Each sets or takes out the line of COM<index + 1>: it reads the file at
// path (a missing file is empty; only a regular file up to the ports
// library's size cap is read), applies the edit of ports/edit.h and, when
// the text changed, writes it through a temporary file renamed over it; the
// file's folder is created when needed. All under an exclusive flock of
// <path>.lock beside it, so that two writers at once both keep their change.
// On failure the file is untouched and error says why.
bool assign(const QString &path, int index, const QString &device, QString *error);
// removed: whether the file had a line for the port to take out; set only
// once the file has been read.
bool remove(const QString &path, int index, bool *removed, QString *error);

} // namespace PortsFile

#endif
