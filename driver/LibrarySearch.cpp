// SPDX-License-Identifier: MIT
// The driver library's search: folders from LD_LIBRARY_PATH and the
// executable's place, looked in one by one with stat, nothing loaded.
#include "driver/LibrarySearch.h"

#include <algorithm>

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace LibrarySearch {
namespace {

// Drops "." and empty components and folds "..", so that the folders
// reported read as plain absolute paths. Only called on absolute paths.
std::string normalised(const std::string &path)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string result;
    for (const std::string &part : parts)
        result += "/" + part;
    return result.empty() ? "/" : result;
}

void addOnce(std::vector<std::string> &folders, const std::string &folder)
{
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
        folders.push_back(folder);
}

bool isRegularFile(const std::string &path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

std::vector<std::string> folders(const std::string &libraryPath, const std::string &executableFolder)
{
    std::vector<std::string> folders;
    // The dynamic linker separates entries with colons and semicolons alike.
    std::string::size_type start = 0;
    while (start <= libraryPath.size()) {
        const auto end = std::min(libraryPath.find_first_of(":;", start), libraryPath.size());
        const std::string entry = libraryPath.substr(start, end - start);
        // An empty entry means the working folder to the dynamic linker, and
        // a relative one a folder below it: neither is searched.
        if (!entry.empty() && entry.front() == '/')
            addOnce(folders, normalised(entry));
        start = end + 1;
    }
    if (!executableFolder.empty() && executableFolder.front() == '/') {
        const std::string here = normalised(executableFolder);
        addOnce(folders, here);
        addOnce(folders, normalised(here + "/../lib/tarvik"));
        addOnce(folders, normalised(here + "/../lib"));
    }
    return folders;
}

Result searchFolders(const std::vector<std::string> &fileNames, const std::vector<std::string> &folders)
{
    Result result;
    for (const std::string &folder : folders) {
        if (folder.empty() || folder.front() != '/')
            continue;
        result.searched.push_back(folder);
        for (const std::string &name : fileNames) {
            std::string candidate = folder;
            if (folder != "/")
                candidate += '/';
            candidate += name;
            if (isRegularFile(candidate)) {
                result.found = candidate;
                return result;
            }
        }
    }
    return result;
}

Result search(const std::vector<std::string> &fileNames, const std::string &libraryPath,
              const std::string &executableFolder)
{
    return searchFolders(fileNames, folders(libraryPath, executableFolder));
}

std::string executableFolder()
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return {};
    const std::string path(buffer, static_cast<std::size_t>(length));
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace LibrarySearch
