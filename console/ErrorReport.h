// SPDX-License-Identifier: MIT
// The platform's report of a driver library that cannot be bound.
#ifndef TARVIK_ERRORREPORT_H
#define TARVIK_ERRORREPORT_H

#include <string>

namespace ErrorReport {

// From now on a binding failure shows a critical message box, writes the same
// text to standard error and ends the program with a non-zero status.
void install();

[[noreturn]] void report(const std::string &message);

} // namespace ErrorReport

#endif
