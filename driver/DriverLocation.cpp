// SPDX-License-Identifier: MIT
// The driver library's search with the user's folder and TARVIK_DRIVER in
// front of the console's own, and the bridge's place beside the console.
#include "driver/DriverLocation.h"

#include "driver/LibrarySearch.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace DriverLocation {
namespace {

// Chooses one driver library by trying an environment override, the user's data folder and then
// the console's own search, stopping at the first that answers. find returns either a path,
// flagged by its suffix as a Windows library or not, or an error text. Nothing is opened or loaded
// here, and no state is kept, so each call looks at the environment and the disk afresh.
const std::vector<std::string> kFileNames = {"Tarvik_SP.so", "Tarvik_SP.dll"};

bool isRegularFile(const std::string &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A relative XDG_DATA_HOME counts as unset and HOME is tried; with neither absolute the result is
// empty and find skips this step.
std::string userFolder()
{
    const char *data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/')
        return std::string(data) + "/tarvik";
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/share/tarvik";
    return {};
}

} // namespace

bool isWindowsLibrary(const std::string &path)
{
    if (path.size() < 4)
        return false;
    std::string suffix = path.substr(path.size() - 4);
    for (char &c : suffix)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return suffix == ".dll";
}

Found find()
{
    const char *chosen = std::getenv("TARVIK_DRIVER");
    if (chosen != nullptr && *chosen != '\0') {
        if (chosen[0] != '/')
            return {{}, false, "TARVIK_DRIVER must be an absolute path, not \"" + std::string(chosen) + "\""};
        // The override is final: whether the file exists is not checked here, and no other folder
        // is tried in its place.
        return {chosen, isWindowsLibrary(chosen), {}};
    }
    std::string searched;
    const std::string user = userFolder();
    if (!user.empty()) {
        for (const std::string &name : kFileNames) {
            std::string path = user;
            path += '/';
            path += name;
            if (isRegularFile(path))
                return {path, isWindowsLibrary(path), {}};
        }
        // Kept for the error text, so that the user's folder is listed ahead of those of the later
        // search.
        searched = user;
    }
    const char *libraryPath = std::getenv("LD_LIBRARY_PATH");
    const LibrarySearch::Result result =
        LibrarySearch::search(kFileNames, libraryPath != nullptr ? libraryPath : "", LibrarySearch::executableFolder());
    if (!result.found.empty())
        return {result.found, isWindowsLibrary(result.found), {}};
    for (const std::string &folder : result.searched) {
        if (!searched.empty())
            searched += ", ";
        searched += folder;
    }
    return {{},
            false,
            R"(Cannot load the driver library "Tarvik_SP.so" or "Tarvik_SP.dll": not found in the folders searched: )" +
                searched};
}

std::string bridgeExecutable()
{
    const std::string folder = LibrarySearch::executableFolder();
    const std::string beside = folder + "/tarvik-bridge32.exe";
    const std::string installed = folder + "/../lib/tarvik/tarvik-bridge32.exe";
    // The installed path is returned only when it exists and the one beside the console does not.
    return isRegularFile(beside) || !isRegularFile(installed) ? beside : installed;
}

} // namespace DriverLocation
