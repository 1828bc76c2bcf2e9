// SPDX-License-Identifier: MIT
// Changes to a ports file's text: one COM line set or taken out, every other
// line (comments among them) kept as it was. Pure functions; writing the
// file is the caller's.
#ifndef TARVIK_PORTS_EDIT_H
#define TARVIK_PORTS_EDIT_H

#include <string>
#include <string_view>

namespace tarvik::ports {

// text with COM<index + 1> mapped to device: the line that maps it now is
// rewritten in place, or a line is added at the end.
std::string withAssignment(std::string_view text, int index, const std::string &device);
// text without the lines that map COM<index + 1>, the one that counts and
// any duplicate after it; unchanged when none does.
std::string withoutAssignment(std::string_view text, int index);

} // namespace tarvik::ports

#endif
