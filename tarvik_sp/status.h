// SPDX-License-Identifier: MIT
// What a step of the library's work came to: the one way every part of it
// reports a failure, with the step that failed and its errno value, so that
// the line an operator reads is put together in one place.
#ifndef TARVIK_SP_STATUS_H
#define TARVIK_SP_STATUS_H

#include <string>
#include <utility>

namespace tarvik::sp {

// Why a step failed, as the interface's TARVIK_SP_REASON_* values: what a
// program reads instead of the text.
enum class Reason {
    Other = 0,
    NoAnswer = 1,
    NoDevice = 2,
    Permission = 3,
    PortBusy = 4,
    PortLost = 5,
    LogFolder = 6,
    DiskFull = 7,
    NumbersRunOut = 8,
    Stall = 9,
    StallOver = 10,
    AverageRefused = 11,
    Refused = 12,
    ScanLog = 13,
    PortsFile = 14,
};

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
    Reason reason = Reason::Other;

    static Status success() { return {}; }
    static Status failure(std::string step, int error = 0, Subject subject = Subject::Other,
                          Reason reason = Reason::Other)
    {
        return Status{true, std::move(step), error, subject, reason};
    }
    // A step on the serial port; its reason follows from the error.
    static Status portFailure(std::string step, int error);
    // A step on the scan log or its folder; its reason follows from the
    // error, unless given.
    static Status logFailure(std::string step, int error, Reason reason = Reason::Other);

    bool ok() const { return !failed; }
    // "<step>: <what the error means>", or the step alone.
    std::string text() const;
};

// The system's text for an errno value (or for kHungUp and kRemoved).
std::string errorText(int error);

} // namespace tarvik::sp

#endif
