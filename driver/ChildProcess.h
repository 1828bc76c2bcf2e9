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
// environment with the given variables set, its standard input and output
// on the given descriptors (-1: /dev/null), standard error shared with the
// console. The child is sent SIGKILL when the console's thread that started
// it ends. Returns its pid, or -1 with errno set.
pid_t spawn(const std::string &program, const std::vector<std::string> &arguments,
            const std::vector<std::string> &variables, int input = -1, int output = -1);

// Waits for the child to end; kills it when it has not after timeout.
// Returns its exit status, or -1 when it was killed or did not exit normally.
int waitFor(pid_t pid, std::chrono::milliseconds timeout);

// spawn, then waitFor.
int runToEnd(const std::string &program, const std::vector<std::string> &arguments,
             const std::vector<std::string> &variables, std::chrono::milliseconds timeout);

} // namespace ChildProcess

#endif
