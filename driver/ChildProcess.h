// SPDX-License-Identifier: MIT
// Child processes that die with the console: Wine and the driver bridge.
#ifndef TARVIK_CHILDPROCESS_H
#define TARVIK_CHILDPROCESS_H

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ChildProcess {

// The program's path: name itself when it holds a slash, else the first
// executable of that name in PATH; empty when there is none.
std::string findProgram(const std::string &name);

// Starts program with arguments (argv[0] included) in the console's
// environment with the given variables set ("NAME=value"; a bare "NAME"
// removes it), its standard input and output on the given descriptors (-1:
// /dev/null), standard error shared with the console. The child is sent
// SIGKILL when the console's thread that started it ends, and by abandon().
// Returns its pid, or -1 with errno set (ECANCELED once abandoned).
pid_t spawn(const std::string &program, const std::vector<std::string> &arguments,
            const std::vector<std::string> &variables, int input = -1, int output = -1);

// As spawn, but for a child that must outlive the console to clean up after
// it: no parent-death signal, a session of its own (no terminal's signals),
// not ended by abandon(); keep is also open in it as descriptor 3.
pid_t spawnSurvivor(const std::string &program, const std::vector<std::string> &arguments,
                    const std::vector<std::string> &variables, int input, int keep);

// The console is ending now: every child started by spawn and not yet
// reaped is sent SIGKILL, waitFor returns at once, and spawn starts no more.
// Async-signal-safe.
void abandon();
bool abandoned();

// Waits for the child to end; kills it when it has not after timeout, or
// once abandoned.
// Returns its exit status, or -1 when it was killed or did not exit normally.
int waitFor(pid_t pid, std::chrono::milliseconds timeout);

// spawn, then waitFor.
int runToEnd(const std::string &program, const std::vector<std::string> &arguments,
             const std::vector<std::string> &variables, std::chrono::milliseconds timeout);

} // namespace ChildProcess

#endif
