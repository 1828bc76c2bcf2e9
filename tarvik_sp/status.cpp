// SPDX-License-Identifier: MIT
// The text of a failed step.
#include "tarvik_sp/status.h"

#include <cerrno>
#include <cstring>

namespace tarvik::sp {

namespace {

// For both forms of strerror_r: the GNU one returns the text, the POSIX one
// fills the buffer.
[[maybe_unused]] const char *strerrorResult(int, const char *buffer)
{
    return buffer;
}
[[maybe_unused]] const char *strerrorResult(const char *result, const char *)
{
    return result;
}

} // namespace

std::string errorText(int error)
{
    if (error == kHungUp)
        return "end of file: the line was hung up";
    if (error == kRemoved)
        return "the scan log was removed";
    char buffer[256] = "";
    return strerrorResult(strerror_r(error, buffer, sizeof buffer), buffer);
}

std::string Status::text() const
{
    if (error == 0)
        return step;
    std::string line = step + ": " + errorText(error);
    // Only a device's permissions are the serial group's business; a
    // folder's are not.
    if (error == EACCES && subject == Subject::Port)
        line += " (serial ports are for members of the \"dialout\" group: add the user to it and log in again)";
    return line;
}

} // namespace tarvik::sp
