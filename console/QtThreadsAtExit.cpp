// SPDX-License-Identifier: MIT
// Qt's D-Bus thread found by its name among the process's threads.
#include "console/QtThreadsAtExit.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The name Qt gives the thread, its class's name cut to the 15 characters a
// thread name holds.
constexpr const char kDbusThreadName[] = "QDBusConnection";

bool dbusThreadLeft()
{
    DIR *const tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return false;
    bool found = false;
    while (const dirent *entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        // A thread that left since the listing has no file to read any more.
        if (std::getline(comm, name) && name == kDbusThreadName) {
            found = true;
            break;
        }
    }
    ::closedir(tasks);
    return found;
}

void waitAtExit()
{
    QtThreadsAtExit::waitForDbusThread(std::chrono::seconds(2));
}

} // namespace

namespace QtThreadsAtExit {

void install()
{
    std::atexit(&waitAtExit);
}

bool waitForDbusThread(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (dbusThreadLeft()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace QtThreadsAtExit
