// SPDX-License-Identifier: MIT
// Changes to the user's ports file: one COM line set or taken out, every
// other line (comments among them) kept as it was, and the file replaced
// atomically so that a driver reading it never sees half a file.
#ifndef TARVIK_PORTSFILE_H
#define TARVIK_PORTSFILE_H

#include <QByteArray>
#include <QString>

namespace PortsFile {

// text with COM<index + 1> mapped to device: the line that maps it now is
// rewritten in place, or a line is added at the end.
QByteArray withAssignment(const QByteArray &text, int index, const QString &device);
// text without the line that maps COM<index + 1>; unchanged when none does.
QByteArray withoutAssignment(const QByteArray &text, int index);

// Reads the file at path (a missing file is empty), applies the change and
// writes it through a temporary file renamed over it, creating its folder
// when needed. On failure the file is untouched and error says why.
// Whether the file at path has a line that maps COM<index + 1>.
bool hasAssignment(const QString &path, int index);
bool assign(const QString &path, int index, const QString &device, QString *error);
bool remove(const QString &path, int index, QString *error);

} // namespace PortsFile

#endif
