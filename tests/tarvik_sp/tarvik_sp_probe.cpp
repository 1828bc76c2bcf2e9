// SPDX-License-Identifier: MIT
// tarvik-sp-probe: loads the driver library as the console does and makes
// the calls it is told to, one process per scenario, since the library's
// state is the process's. Tests drive it through its standard input.
//
//   tarvik-sp-probe [--lib PATH] [--user NAME] [--messages FILE] [--file-size-limit BYTES] COMMAND...
//
// Commands: "run", "stop", "port N", "avg N" call the entry points and print
// "<command> = <result> in <ms> ms"; "hook" sets a message handler (through
// EX_SetMessageHandler2 where the library has it) that appends
// "<kind> <reason> <text>" lines to the file of --messages, the reason -1
// from EX_SetMessageHandler; "unhook" sets a
// null one (both print "<command> = done"); "sleep MS"; "cpu MS" sleeps and prints
// "cpu = <seconds of CPU this process used meanwhile>"; "exit" calls exit(0)
// at once; "stdin" reads further commands from standard input, one a line.
// --user drops to that user before the library is loaded; --file-size-limit
// makes writes past that size fail (EFBIG), as on a full disk, for any user.
#include "abi/Tarvik_SP.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

struct Library {
    EX_Run_t run = nullptr;
    EX_Stop_t stop = nullptr;
    EX_SetCOMport_t setPort = nullptr;
    EX_SetRemoteAverage_t setAverage = nullptr;
    EX_SetMessageHandler_t setHandler = nullptr;   // optional
    EX_SetMessageHandler2_t setHandler2 = nullptr; // optional
};

int messagesFd = -1;

// One write(2) per message, so that lines from the library's threads never
// mix; checks that each is one line.
void TARVIK_SP_CALL onMessage2(int kind, int reason, const char *text)
{
    std::string line = std::to_string(kind) + ' ' + std::to_string(reason) + ' ' + text;
    if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos)
        line = "broken: a message held a line break";
    line += '\n';
    if (messagesFd >= 0) [[maybe_unused]]
        const ssize_t ignored = write(messagesFd, line.data(), line.size());
}

void TARVIK_SP_CALL onMessage(int kind, const char *text)
{
    onMessage2(kind, -1, text);
}

bool dropTo(const char *user)
{
    const passwd *entry = getpwnam(user);
    if (!entry) {
        std::fprintf(stderr, "tarvik-sp-probe: no user %s\n", user);
        return false;
    }
    if (setgroups(0, nullptr) != 0 || setgid(entry->pw_gid) != 0 || setuid(entry->pw_uid) != 0) {
        std::fprintf(stderr, "tarvik-sp-probe: cannot become %s: %s\n", user, std::strerror(errno));
        return false;
    }
    return true;
}

bool load(const char *path, Library &library)
{
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "tarvik-sp-probe: %s\n", dlerror());
        return false;
    }
    library.run = reinterpret_cast<EX_Run_t>(dlsym(handle, "EX_Run"));
    library.stop = reinterpret_cast<EX_Stop_t>(dlsym(handle, "EX_Stop"));
    library.setPort = reinterpret_cast<EX_SetCOMport_t>(dlsym(handle, "EX_SetCOMport"));
    library.setAverage = reinterpret_cast<EX_SetRemoteAverage_t>(dlsym(handle, "EX_SetRemoteAverage"));
    library.setHandler = reinterpret_cast<EX_SetMessageHandler_t>(dlsym(handle, "EX_SetMessageHandler"));
    library.setHandler2 = reinterpret_cast<EX_SetMessageHandler2_t>(dlsym(handle, "EX_SetMessageHandler2"));
    if (!library.run || !library.stop || !library.setPort || !library.setAverage) {
        std::fprintf(stderr, "tarvik-sp-probe: %s lacks an entry point\n", path);
        return false;
    }
    return true;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void say(const std::string &line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Returns false for a command it does not know.
bool perform(const std::string &command, const Library &library)
{
    std::istringstream words(command);
    std::string verb;
    long long argument = 0;
    words >> verb;
    const bool hasArgument = static_cast<bool>(words >> argument);
    if (verb == "sleep" && hasArgument) {
        std::this_thread::sleep_for(std::chrono::milliseconds(argument));
        return true;
    }
    if (verb == "cpu" && hasArgument) {
        const double before = cpuSeconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(argument));
        say("cpu = " + std::to_string(cpuSeconds() - before));
        return true;
    }
    if (verb == "exit")
        std::exit(0);
    if ((verb == "hook" || verb == "unhook") && library.setHandler2) {
        library.setHandler2(verb == "hook" ? onMessage2 : nullptr);
        say(command + " = done");
        return true;
    }
    if ((verb == "hook" || verb == "unhook") && library.setHandler) {
        library.setHandler(verb == "hook" ? onMessage : nullptr);
        say(command + " = done");
        return true;
    }

    const auto start = std::chrono::steady_clock::now();
    unsigned char result = 0;
    if (verb == "run" && !hasArgument)
        result = library.run();
    else if (verb == "stop" && !hasArgument)
        result = library.stop();
    else if (verb == "port" && hasArgument)
        result = library.setPort(static_cast<unsigned char>(argument));
    else if (verb == "avg" && hasArgument)
        result = library.setAverage(static_cast<int>(argument));
    else
        return false;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    say(command + " = " + std::to_string(result) + " in " + std::to_string(ms) + " ms");
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const char *libraryPath = TARVIK_SP_LIBRARY;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string option = argv[first];
        if (option == "--lib" && first + 1 < argc) {
            libraryPath = argv[++first];
        } else if (option == "--messages" && first + 1 < argc) {
            messagesFd = open(argv[++first], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (messagesFd < 0) {
                std::fprintf(stderr, "tarvik-sp-probe: cannot open %s: %s\n", argv[first], std::strerror(errno));
                return 3;
            }
        } else if (option == "--file-size-limit" && first + 1 < argc) {
            const rlimit limit{std::strtoull(argv[++first], nullptr, 10), std::strtoull(argv[first], nullptr, 10)};
            // A write past the limit then fails rather than kills.
            std::signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                std::fprintf(stderr, "tarvik-sp-probe: cannot limit file sizes: %s\n", std::strerror(errno));
                return 3;
            }
        } else if (option == "--user" && first + 1 < argc) {
            if (!dropTo(argv[++first]))
                return 3;
        } else {
            break;
        }
    }
    Library library;
    if (!load(libraryPath, library))
        return 3;
    for (int i = first; i < argc; ++i) {
        const std::string command = argv[i];
        if (command == "stdin") {
            std::string line;
            while (std::getline(std::cin, line)) {
                if (line.empty())
                    continue;
                if (!perform(line, library)) {
                    std::fprintf(stderr, "tarvik-sp-probe: unknown command \"%s\"\n", line.c_str());
                    return 2;
                }
            }
        } else if (!perform(command, library)) {
            std::fprintf(stderr, "tarvik-sp-probe: unknown command \"%s\"\n", command.c_str());
            return 2;
        }
    }
    return 0;
}
