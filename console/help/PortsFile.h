// SPDX-License-Identifier: MIT
// Changes to the user's ports file on disk: where the file is and the edit
// are the ports library's; here the file is replaced atomically so that a
// driver reading it never sees half a file.
#ifndef TARVIK_PORTSFILE_H
#define TARVIK_PORTSFILE_H

#include <QString>

namespace PortsFile {

// What a change did to the user's ports file.
struct Outcome {
    // The file, as ports/ names it; empty when there is no home folder.
    QString path;
    // Whether the file's text changed; set only once the file has been read.
    bool changed = false;
    // Why the change failed; empty when it did not.
    QString error;
};

// Each sets or takes out the line of COM<index + 1> in the user's ports
// file: it reads the file (a missing file is empty; only a regular file up
// to the ports library's size cap is read), applies the edit of ports/edit.h
// and, when the text changed, writes it through a temporary file renamed
// over it; the file's folder is created when needed. All under an exclusive
// flock of <path>.lock beside it, so that two writers at once both keep their
// change. On failure the file is untouched; without a home folder the
// error says there is nowhere to keep the file.
Outcome assign(int index, const QString &device);
// Without a home folder there is no file and so nothing to take out: no
// error, and nothing changed.
Outcome remove(int index);

} // namespace PortsFile

#endif
