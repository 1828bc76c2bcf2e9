// SPDX-License-Identifier: MIT
// One run of the instrument: the start, step by step with bounded waits;
// commands during the run, handed to the reader thread (RunReader) that logs
// the records, hands each answer to the caller waiting for it and notices a
// lost port, a stalled instrument or a scan log that cannot be written; and
// the ways a run ends.
#ifndef TARVIK_SP_RUN_H
#define TARVIK_SP_RUN_H

#include "ports/ports.h"
#include "protocol/lines.h"
#include "protocol/syntax.h"
#include "tarvik_sp/messages.h"
#include "tarvik_sp/run_shared.h"
#include "tarvik_sp/scan_log.h"
#include "tarvik_sp/status.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace tarvik::sp {

// Each command's answer may take this long, during the start and after.
inline constexpr auto kReplyTimeout = std::chrono::milliseconds(1000);

class Run {
public:
    // mapping: the device for the port, and where that came from.
    Run(int portIndex, int average, const tarvik::ports::Mapping &mapping);
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;
    ~Run();

    // Every step up to a running reader thread. On failure the reason has
    // been posted, the instrument is asked to stop if it was started, and
    // no scan log is left.
    bool start(Clock::time_point deadline);
    // Sends a command line (without its CR LF) and waits for the reader
    // thread to hand over the answer to it, and to nothing else.
    Status command(const std::string &commandLine, Clock::duration timeout, protocol::Reply &reply);
    bool hasEnded();
    // Asks the reader thread to end the run (if it has not ended by
    // itself), waits for it, and closes the port. reason: Stopped or
    // WithoutStop.
    void end(RunEnd reason);
    // "Tarvik_SP: COM1 (/dev/ttyS0): <what>"
    void post(MessageKind kind, Reason reason, const std::string &what) const;

private:
    // One step of the start, before the reader thread exists: sends the
    // command and waits for its answer, skipping every other line (records
    // still in flight from an earlier run, answers to earlier commands).
    // For *IDN? the answer is the identity line, which lands in identity_.
    Status exchange(const std::string &commandLine, Clock::time_point until, Clock::time_point deadline);
    // The first step: *IDN?, asked again while no identity comes, or the
    // identity a board sends unasked when opening the port reset it.
    Status identify(Clock::time_point deadline);

    const int average_;
    const std::string from_; // where the port's mapping came from, for a failed start
    RunShared shared_;
    std::thread thread_; // runs a RunReader, which owns what the start handed over

    // The start's alone; what the reader needs of them is moved into its
    // RunReader when its thread starts.
    std::unique_ptr<ScanLog> log_;
    protocol::LineScanner scanner_;
    // Read during the start after the last answer taken: the reader thread
    // begins with it.
    std::string unread_;
    std::string identity_;
};

} // namespace tarvik::sp

#endif
