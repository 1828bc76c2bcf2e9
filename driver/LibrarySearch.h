// SPDX-License-Identifier: MIT
// Where the console looks for the driver library: only in folders named by
// absolute paths, so that a library planted in the working folder (or any
// folder a relative path would name) is never the one loaded.
#ifndef TARVIK_LIBRARYSEARCH_H
#define TARVIK_LIBRARYSEARCH_H

#include <string>
#include <vector>

namespace LibrarySearch {

struct Result {
    // The folders looked in, in the order they were searched, each once.
    std::vector<std::string> searched;
    // The absolute path of the first file found; empty when none was.
    std::string found;
};

// The folders searched, in order: the absolute entries of libraryPath (the
// value of LD_LIBRARY_PATH; empty and relative entries are left out), then
// executableFolder, then the installed library folders ../lib/tarvik and
// ../lib beside it. An empty executableFolder adds none of the last three.
std::vector<std::string> folders(const std::string &libraryPath, const std::string &executableFolder);

// Looks for each of fileNames in each of folders in turn (all names in a
// folder before the next folder) and stops at the first regular file.
// Folders not named by an absolute path are passed over.
Result searchFolders(const std::vector<std::string> &fileNames, const std::vector<std::string> &folders);

// searchFolders over folders(libraryPath, executableFolder).
Result search(const std::vector<std::string> &fileNames, const std::string &libraryPath,
              const std::string &executableFolder);

// The folder of the running executable, resolved through /proc/self/exe;
// empty if it cannot be read.
std::string executableFolder();

} // namespace LibrarySearch

#endif
