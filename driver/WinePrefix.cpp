// SPDX-License-Identifier: MIT
// The Wine prefix of the driver bridge: its lock, its making, its Wine
// server, and its serial port mapping.
#include "driver/WinePrefix.h"

#include "driver/ChildProcess.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace WinePrefix {
namespace {

const char kPortsKey[] = R"([Software\\Wine\\Ports])";
// A console that has just ended still holds the prefix while its watchdog
// ends its server.
constexpr std::chrono::milliseconds kLockWait{5000};

using tarvik::ports::kPortCount;

bool isAbsolute(const char *path)
{
    return path != nullptr && path[0] == '/';
}

bool isPrintableAscii(const std::string &text)
{
    for (const char c : text)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

// A registry string: backslash and quote are escaped, as Wine writes them.
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + '"';
}

std::string portsSection(const PortMap &ports)
{
    std::ostringstream out;
    out << kPortsKey << ' ' << static_cast<long long>(std::time(nullptr)) << '\n';
    for (int port = 1; port <= kPortCount; ++port) {
        const auto it = ports.find(port);
        const bool mapped = it != ports.end() && !it->second.empty() && isPrintableAscii(it->second);
        out << quoted(tarvik::ports::portName(port - 1)) << '=' << quoted(mapped ? it->second : std::string()) << '\n';
    }
    return out.str();
}

bool sameContent(const std::string &path, const std::string &other, off_t size)
{
    struct stat info {};
    if (stat(other.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != size)
        return false;
    std::ifstream a(path, std::ios::binary);
    std::ifstream b(other, std::ios::binary);
    std::vector<char> left(1 << 16);
    std::vector<char> right(left.size());
    while (a && b) {
        a.read(left.data(), std::streamsize(left.size()));
        b.read(right.data(), std::streamsize(right.size()));
        if (a.gcount() != b.gcount() || std::memcmp(left.data(), right.data(), std::size_t(a.gcount())) != 0)
            return false;
    }
    return a.eof() && b.eof();
}

bool makeFolders(const std::string &path)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (mkdir(path.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool exists(const std::string &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

int removeEntry(const char *path, const struct stat * /*info*/, int /*type*/, struct FTW * /*walk*/)
{
    return remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

// Removes a folder and everything in it, links not followed.
void removeTree(const std::string &path)
{
    nftw(path.c_str(), &removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

std::string defaultPath()
{
    const char *data = std::getenv("XDG_DATA_HOME");
    if (isAbsolute(data))
        return std::string(data) + "/tarvik/wine";
    const char *home = std::getenv("HOME");
    if (isAbsolute(home))
        return std::string(home) + "/.local/share/tarvik/wine";
    return {};
}

bool needsMaking()
{
    const std::string path = defaultPath();
    return !path.empty() && !exists(path + "/system.reg");
}

PortMap assignedPorts(const tarvik::ports::Mappings &mappings)
{
    PortMap ports;
    for (int index = 0; index < kPortCount; ++index) {
        const tarvik::ports::Mapping &mapping = mappings.ports[std::size_t(index)];
        if (mapping.source != tarvik::ports::Source::Default)
            ports[index + 1] = mapping.device;
    }
    return ports;
}

PortMap assignedPorts()
{
    return assignedPorts(tarvik::ports::resolve());
}

std::string lock(const std::string &prefix, int &lockFile)
{
    const std::string parent = prefix.substr(0, prefix.rfind('/'));
    const int file = makeFolders(parent) ? open((prefix + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1;
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    int result = file < 0 ? -1 : flock(file, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline &&
           !ChildProcess::abandoned()) {
        struct timespec pause {
            0, 50L * 1000 * 1000
        };
        nanosleep(&pause, nullptr);
        result = flock(file, LOCK_EX | LOCK_NB);
    }
    if (result != 0) {
        const bool busy = file >= 0 && errno == EWOULDBLOCK;
        const std::string reason = std::strerror(errno);
        if (file >= 0)
            close(file);
        return "its Wine prefix \"" + prefix + "\" " +
               (busy ? "is in use by another console" : "cannot be locked: " + reason);
    }
    lockFile = file;
    return {};
}

int startWatchdog(const std::string &prefix, int lockFile)
{
    // The bridge dies with the console (its parent-death signal), but the
    // Wine server, its services and what the library started do not. The
    // watchdog holds the prefix's lock meanwhile, so that the next console
    // does not start in a prefix whose old server may still save its
    // registry over the new ports.
    const std::string wineserver = ChildProcess::findProgram("wineserver");
    int pipe[2];
    if (wineserver.empty() || pipe2(pipe, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ChildProcess::spawnSurvivor(
        "/bin/sh", {"sh", "-c", R"(read -r _; "$0" -k 2>/dev/null; exec "$0" -w 2>/dev/null)", wineserver},
        environment(prefix), pipe[0], lockFile);
    close(pipe[0]);
    if (pid < 0) {
        close(pipe[1]);
        return -1;
    }
    return pipe[1];
}

std::string make(const std::string &prefix, std::chrono::milliseconds timeout)
{
    if (exists(prefix + "/system.reg"))
        return {};
    const std::string wine = ChildProcess::findProgram("wine");
    const std::string wineserver = ChildProcess::findProgram("wineserver");
    // Made beside and renamed once whole: a console that ends meanwhile
    // leaves no half-made prefix to be taken for a made one.
    const std::string made = prefix + ".new";
    removeTree(made);
    // Made with no display, so that Wine shows no window of its own, and
    // with a server that does not linger. Once wineboot is done, the
    // services it leaves would keep that server for seconds more: it is
    // ended at once, and saves the registry as it goes.
    const std::vector<std::string> boot = bootEnvironment(made);
    if (!makeFolders(made) || ChildProcess::runToEnd(wineserver, {"wineserver", "-p0"}, boot, kServerTimeout) != 0 ||
        ChildProcess::runToEnd(wine, {"wine", "wineboot.exe", "--init"}, boot, timeout) != 0 ||
        ChildProcess::runToEnd(wineserver, {"wineserver", "-k"}, boot, kServerTimeout) < 0 ||
        ChildProcess::runToEnd(wineserver, {"wineserver", "-w"}, boot, timeout) != 0 || !exists(made + "/system.reg")) {
        if (ChildProcess::abandoned())
            return {};
        return "cannot make the Wine prefix \"" + prefix + "\"";
    }
    const std::string modules = moduleFolder();
    if (!modules.empty())
        shareModules(made, modules);
    removeTree(prefix);
    if (std::rename(made.c_str(), prefix.c_str()) != 0)
        return "cannot make the Wine prefix \"" + prefix + "\": " + std::strerror(errno);
    return {};
}

std::string ready(const std::string &prefix, const PortMap &ports)
{
    const std::vector<std::string> variables = environment(prefix);
    const std::string wineserver = ChildProcess::findProgram("wineserver");
    // A server still ending (the last bridge's) would save its registry
    // over the ports written now.
    ChildProcess::runToEnd(wineserver, {"wineserver", "-w"}, variables, kServerTimeout);
    if (!writePorts(prefix, ports))
        return "cannot write the serial ports into the Wine prefix \"" + prefix + "\"";
    // A server of our own that ends as soon as its last process has:
    // nothing of Wine's outlives the bridge.
    ChildProcess::runToEnd(wineserver, {"wineserver", "-p0"}, variables, kServerTimeout);
    return {};
}

void endServer(const std::string &prefix, bool wait)
{
    const std::string wineserver = ChildProcess::findProgram("wineserver");
    if (wineserver.empty())
        return;
    const std::vector<std::string> variables = environment(prefix);
    ChildProcess::runToEnd(wineserver, {"wineserver", "-k"}, variables, kServerTimeout);
    if (wait)
        ChildProcess::runToEnd(wineserver, {"wineserver", "-w"}, variables, kServerTimeout);
}

std::vector<std::string> environment(const std::string &prefix)
{
    return {
        "WINEPREFIX=" + prefix,
        "WINEARCH=win32",
        "WINEDEBUG=-all",
        // No installer dialogs for .NET and HTML support, and no menu
        // entries of Wine's in the operator's desktop.
        "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d",
    };
}

std::vector<std::string> bootEnvironment(const std::string &prefix)
{
    std::vector<std::string> variables = environment(prefix);
    variables.emplace_back("DISPLAY");
    variables.emplace_back("WAYLAND_DISPLAY");
    return variables;
}

std::string moduleFolder()
{
    for (const char *folder : {"/usr/lib/i386-linux-gnu/wine/i386-windows", "/usr/lib/wine/i386-windows",
                               "/usr/lib32/wine/i386-windows", "/usr/local/lib/wine/i386-windows"}) {
        struct stat info {};
        if (stat(folder, &info) == 0 && S_ISDIR(info.st_mode))
            return folder;
    }
    return {};
}

long long shareModules(const std::string &prefix, const std::string &modules)
{
    long long freed = 0;
    std::vector<std::string> folders{prefix + "/drive_c/windows"};
    while (!folders.empty()) {
        const std::string folder = folders.back();
        folders.pop_back();
        DIR *dir = opendir(folder.c_str());
        if (!dir)
            continue;
        while (const dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            std::string path = folder;
            path += '/';
            path += name;
            struct stat info {};
            if (lstat(path.c_str(), &info) != 0)
                continue;
            if (S_ISDIR(info.st_mode)) {
                folders.push_back(path);
                continue;
            }
            std::string module = modules;
            module += '/';
            module += name;
            if (!S_ISREG(info.st_mode) || !sameContent(path, module, info.st_size))
                continue;
            // Made beside and renamed over: the file is never missing.
            const std::string link = path + ".tarvik";
            unlink(link.c_str());
            if (symlink(module.c_str(), link.c_str()) == 0 && rename(link.c_str(), path.c_str()) == 0)
                freed += info.st_size;
            else
                unlink(link.c_str());
        }
        closedir(dir);
    }
    return freed;
}

std::string withPorts(const std::string &systemReg, const PortMap &ports)
{
    // Sections start with a line "[key] time" and run to the next one.
    std::istringstream in(systemReg);
    std::string out;
    std::string line;
    bool skipping = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[')
            skipping = line.compare(0, sizeof kPortsKey - 1, kPortsKey) == 0 &&
                       (line.size() == sizeof kPortsKey - 1 || line[sizeof kPortsKey - 1] == ' ');
        if (!skipping)
            out += line + '\n';
    }
    if (!out.empty() && (out.size() < 2 || out.compare(out.size() - 2, 2, "\n\n") != 0))
        out += '\n';
    return out + portsSection(ports);
}

bool writePorts(const std::string &prefix, const PortMap &ports)
{
    const std::string path = prefix + "/system.reg";
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    in.close();
    // Written beside and renamed: a console killed meanwhile leaves the old
    // registry whole.
    const std::string temporary = path + ".tarvik";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << withPorts(text.str(), ports);
        if (!out.flush())
            return false;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        return false;
    for (int port = 1; port <= kPortCount; ++port)
        unlink((prefix + "/dosdevices/com" + std::to_string(port)).c_str());
    return true;
}

std::string windowsPath(const std::string &linuxPath)
{
    std::string out = "Z:";
    for (const char c : linuxPath)
        out += c == '/' ? '\\' : c;
    return out;
}

} // namespace WinePrefix
