// SPDX-License-Identifier: MIT
// Starting and reaping the console's child processes, with the parent-death
// signal set before they run anything, and ending them all from a signal.
#include "driver/ChildProcess.h"

#include <atomic>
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

// Launches programs with fork and execve and collects their exit status by polling. spawn and
// spawnSurvivor are thin fronts for start, and only spawn's children are entered in the table that
// abandon reads. waitFor takes a pid out of that table once it has been reaped, so a started child
// should be passed to it. The table and the abandoned flag are the only state shared between
// threads and a signal handler, and both are atomics.
std::string findProgram(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char *path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t begin = 0;
    // With "/usr/bin:/bin" (13 characters) begin goes 0, 9, 14: the last entry ends at the
    // string's end, and 14 stops the loop.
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

namespace {

// The children of spawn not yet reaped, for abandon(): a fixed table of
// atomics, since a signal handler reads it.
constexpr int kTracked = 64;
std::atomic<pid_t> g_children[kTracked];
// Never cleared once set: from then on start refuses and waitFor stops waiting.
std::atomic<bool> g_abandoned{false};

// The compare-and-swap claims a slot only if it still holds 0, so two threads starting children
// cannot take the same one.
void track(pid_t pid)
{
    for (std::atomic<pid_t> &slot : g_children) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid))
            break;
    }
    // One started while the console was being abandoned would escape it.
    if (g_abandoned)
        kill(pid, SIGKILL);
}

// Called once the pid is no longer waited for. The system may give the number to another process,
// which abandon would kill if it stayed in the table.
void untrack(pid_t pid)
{
    for (std::atomic<pid_t> &slot : g_children) {
        pid_t expected = pid;
        if (slot.compare_exchange_strong(expected, 0))
            break;
    }
}

pid_t start(const std::string &program, const std::vector<std::string> &arguments,
            const std::vector<std::string> &variables, int input, int output, int keep, bool survivor)
{
    if (g_abandoned) {
        errno = ECANCELED;
        return -1;
    }
    // Everything the child needs is made before fork: after it, in a
    // program with threads, only async-signal-safe calls are allowed.
    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry) {
        const char *eq = std::strchr(*entry, '=');
        const std::size_t nameLength = eq ? std::size_t(eq - *entry) : std::strlen(*entry);
        bool replaced = false;
        // Names must match in length as well as in text: a given "PATH=/x" (length 4) replaces
        // PATH but leaves PATHEXT (length 7). A bare name matches here too but is not added back
        // below, which is how it removes a variable.
        for (const std::string &variable : variables) {
            const std::size_t end = variable.find('=');
            const std::size_t length = end == std::string::npos ? variable.size() : end;
            replaced = replaced || (length == nameLength && variable.compare(0, length, *entry, nameLength) == 0);
        }
        if (!replaced)
            environment.emplace_back(*entry);
    }
    for (const std::string &variable : variables)
        if (variable.find('=') != std::string::npos)
            environment.push_back(variable);
    // These pointers lead into the strings of environment, which must not change from here until
    // execve.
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
    // Taken before fork so that the child can tell whether its parent is still the same process.
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid == 0) {
        if (survivor) {
            // The parent-death signal covers only a parent that ends after prctl. One that ended
            // between fork and prctl shows as a changed getppid, and the child then exits by
            // itself.
            if (setsid() < 0)
                _exit(127);
        } else if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            _exit(127);
        }
        if (dup2(input >= 0 ? input : null, STDIN_FILENO) < 0 || dup2(output >= 0 ? output : null, STDOUT_FILENO) < 0)
            _exit(127);
        // dup2 clears close-on-exec on the copy, but does nothing when both numbers are equal; a
        // keep that is already 3 needs the flag cleared by fcntl.
        if (keep >= 0 && (keep == 3 ? fcntl(3, F_SETFD, 0) : dup2(keep, 3)) < 0)
            _exit(127);
        // The console may block signals in its threads; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only if execve failed. The parent already has a valid pid by then, so the
        // failure appears as exit status 127 from waitFor, not as -1 from spawn.
        _exit(127);
    }
    // close and kill may overwrite errno, and the caller is promised the one fork left.
    const int saved = errno;
    close(null);
    if (pid > 0 && !survivor)
        track(pid);
    errno = saved;
    return pid;
}

} // namespace

pid_t spawn(const std::string &program, const std::vector<std::string> &arguments,
            const std::vector<std::string> &variables, int input, int output)
{
    return start(program, arguments, variables, input, output, -1, false);
}

pid_t spawnSurvivor(const std::string &program, const std::vector<std::string> &arguments,
                    const std::vector<std::string> &variables, int input, int keep)
{
    return start(program, arguments, variables, input, -1, keep, true);
}

void abandon()
{
    // The flag goes up before the table is read, while track stores the pid before it reads the
    // flag. A child recorded during this loop is therefore killed by one side or the other.
    g_abandoned = true;
    for (std::atomic<pid_t> &slot : g_children) {
        const pid_t pid = slot.load();
        if (pid > 0)
            kill(pid, SIGKILL);
    }
}

bool abandoned()
{
    return g_abandoned;
}

// Polls every 5 ms rather than blocking, so that the deadline and the abandoned flag are both
// noticed. With a timeout of 12 ms the checks fall at about 0, 5, 10 and 15 ms, and the last one
// kills. A timeout of 0 still gives one check first.
int waitFor(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            untrack(pid);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (done < 0 && errno != EINTR) {
            untrack(pid);
            return -1;
        }
        if (g_abandoned || std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught or blocked, so this wait needs no deadline; it is repeated
            // only when a signal interrupts it, and leaves no zombie.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            untrack(pid);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int runToEnd(const std::string &program, const std::vector<std::string> &arguments,
             const std::vector<std::string> &variables, std::chrono::milliseconds timeout)
{
    const pid_t pid = spawn(program, arguments, variables);
    // A result of -1 covers a failed start as well as a killed child.
    return pid < 0 ? -1 : waitFor(pid, timeout);
}

} // namespace ChildProcess
