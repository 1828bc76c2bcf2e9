// SPDX-License-Identifier: MIT
// Where this session's scan logs go. The driver library writes them to the
// folder TARVIK_SP_LOGDIR names, else to the working folder; a console
// started from the desktop menu has a working folder the operator never
// chose, so its menu entry asks for a folder among the operator's documents.
#ifndef TARVIK_SCANFOLDER_H
#define TARVIK_SCANFOLDER_H

#include <QString>

namespace ScanFolder {

// The menu's default: Tarvik in the documents folder (XDG_DOCUMENTS_DIR,
// else the one the desktop's user-dirs.dirs names, when that folder exists
// and is not the home folder itself), else ~/Tarvik.
QString documentsDefault();

// Unless TARVIK_SP_LOGDIR already names a folder, points it at
// documentsDefault(), creating that folder. Returns false, with the reason
// in error, when the folder cannot be made; TARVIK_SP_LOGDIR names it all
// the same, so that a run then fails rather than writing elsewhere.
bool useDocumentsDefault(QString &error);

// The absolute folder the driver library writes this session's scan logs to.
QString current();

} // namespace ScanFolder

#endif
