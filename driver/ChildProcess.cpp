// SPDX-License-Identifier: MIT
// Starting and reaping the console's child processes, with the parent-death
// signal set before they run anything.
#include "driver/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ChildProcess {

std::string findProgram(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char *path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t begin = 0;
    while (begin <= folders.size()) {
        std::size_t end = folders.find(':', begin);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = folders.substr(begin, end - begin);
        // Relative entries would search the working folder.
        if (!folder.empty() && folder[0] == '/') {
            std::string candidate = folder;
            candidate += '/';
            candidate += name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        begin = end + 1;
    }
    return {};
}

pid_t spawn(const std::string &program, const std::vector<std::string> &arguments,
            const std::vector<std::string> &variables, int input, int output)
{
    // Everything the child needs is made before fork: after it, in a
    // program with threads, only async-signal-safe calls are allowed.
    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry) {
        const char *eq = std::strchr(*entry, '=');
        const std::size_t nameLength = eq ? std::size_t(eq - *entry) + 1 : std::strlen(*entry);
        bool replaced = false;
        for (const std::string &variable : variables)
            replaced = replaced || variable.compare(0, nameLength, *entry, nameLength) == 0;
        if (!replaced)
            environment.emplace_back(*entry);
    }
    environment.insert(environment.end(), variables.begin(), variables.end());
    std::vector<char *> envp;
    envp.reserve(environment.size() + 1);
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = arguments;
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (std::string &argument : args)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        return -1;
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(127);
        if (dup2(input >= 0 ? input : null, STDIN_FILENO) < 0 || dup2(output >= 0 ? output : null, STDOUT_FILENO) < 0)
            _exit(127);
        // The console may block signals in its threads; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    const int saved = errno;
    close(null);
    errno = saved;
    return pid;
}

int waitFor(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int runToEnd(const std::string &program, const std::vector<std::string> &arguments,
             const std::vector<std::string> &variables, std::chrono::milliseconds timeout)
{
    const pid_t pid = spawn(program, arguments, variables);
    return pid < 0 ? -1 : waitFor(pid, timeout);
}

} // namespace ChildProcess
