// SPDX-License-Identifier: MIT
// The platform's report of a driver library that cannot be bound.
#ifndef TARVIK_ERRORREPORT_H
#define TARVIK_ERRORREPORT_H

#include <string>

// From now on a binding failure shows a critical message box, writes the same
// text to standard error and ends the program with a non-zero status.
void installDriverErrorReport();

[[noreturn]] void reportDriverError(const std::string &message);

#endif
