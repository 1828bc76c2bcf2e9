// SPDX-License-Identifier: MIT
// What a step of the library's work came to: the one way every part of it
// reports a failure, with the step that failed and its errno value, so that
// the line an operator reads is put together in one place.
#ifndef TARVIK_SP_STATUS_H
#define TARVIK_SP_STATUS_H

#include <string>
#include <utility>

namespace tarvik::sp {

// Stands for "read returned 0" where errno values are kept.
inline constexpr int kHungUp = -1;
// Stands for a scan log whose file has no name left in any folder.
inline constexpr int kRemoved = -2;

struct Status {
    enum class Subject { Other, Port };

    bool failed = false;
    std::string step; // what was being done, as the operator reads it: "cannot open the port"
    int error = 0;    // an errno value, kHungUp, or 0 when the step alone says it ("the instrument refused RUN")
    Subject subject = Subject::Other; // a port's EACCES gets the hint about the serial ports' group

    static Status success() { return {}; }
    static Status failure(std::string step, int error = 0, Subject subject = Subject::Other)
    {
        return Status{true, std::move(step), error, subject};
    }
    static Status portFailure(std::string step, int error) { return failure(std::move(step), error, Subject::Port); }

    bool ok() const { return !failed; }
    // "<step>: <what the error means>", or the step alone.
    std::string text() const;
};

// The system's text for an errno value (or for kHungUp and kRemoved).
std::string errorText(int error);

} // namespace tarvik::sp

#endif
