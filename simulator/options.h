// SPDX-License-Identifier: MIT
// tarvik-sim's command line: GNU-style options (--rate=5 or --rate 5, -h,
// --help, --version) into the simulator's Options.
#ifndef TARVIK_SIM_OPTIONS_H
#define TARVIK_SIM_OPTIONS_H

#include "simulator/instrument.h"

#include <optional>

namespace tarvik::sim {

// Fills options from the command line. Returns nothing to go on, otherwise
// the exit status: 0 after printing the help or the version, 2 after an
// error message for an option it does not know, a missing value or a value
// out of range.
std::optional<int> parseOptions(int argc, char **argv, Options &options);

} // namespace tarvik::sim

#endif
