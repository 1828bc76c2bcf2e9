// SPDX-License-Identifier: MIT
// One run of the instrument: the start, step by step with bounded waits;
// the reader thread (run_reader.cpp) that logs the records, hands each
// answer to the caller waiting for it and notices a lost port, a stalled
// instrument or a scan log that cannot be written; and the ways a run ends.
#ifndef TARVIK_SP_RUN_H
#define TARVIK_SP_RUN_H

#include "ports/ports.h"
#include "protocol/lines.h"
#include "protocol/record_checker.h"
#include "protocol/syntax.h"
#include "tarvik_sp/messages.h"
#include "tarvik_sp/scan_log.h"
#include "tarvik_sp/serial_port.h"
#include "tarvik_sp/status.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

    // run_reader.cpp: the reader thread.
    void readerMain();
    // Sorts the lines of one read into the batch and hands over answers.
    // stamp is received as text, made at the first line that needs it and
    // kept for the other reads of the same batch.
    void takeLines(const char *data, std::size_t size, const timespec &received, std::string &stamp);
    void takeAnswer(std::string_view text, const std::string &stamp);
    // Writes and empties the batch. False when the log has failed: the run
    // ends.
    bool writeBatch();
    void finishLog(RunEnd reason, const std::string &why);
    // Posts from the reader thread: at once while the run goes on; kept for
    // end()'s caller when it waits for the thread.
    void postFromReader(MessageKind kind, Reason reason, const std::string &what);

    const int average_;
    const std::string name_;
    const std::string device_;
    const std::string from_; // where the port's mapping came from, for a failed start

    SerialPort port_;
    std::mutex portMutex_;       //!< Protects port_ against the reader closing it while a caller writes
    int stopPipe_[2] = {-1, -1}; // the reader's wake-up for an end request
    std::thread thread_;

    // Used by start() and, once the thread runs, by the reader thread only.
    ScanLog log_;
    protocol::LineScanner scanner_;
    // Read during the start after the last answer taken: the reader thread
    // begins with it.
    std::string unread_;
    protocol::RecordChecker checker_;
    LogBatch batch_;
    std::string identity_;
    bool stalled_ = false;
    std::string lastRecordAt_; // the stamp of the last record, or of the start

    std::mutex mutex_;                //!< Protects pending_, ended_, endRequested_, endRequest_ and heldMessages_
    std::condition_variable changed_; //!< Signalled when an answer is handed over or the run ended
    struct Pending {
        bool armed = false;    // a caller waits for an answer
        bool answered = false; // the reader has put it in reply
        std::string command;   // the command line answered
        protocol::Reply reply;
    } pending_;
    bool ended_ = false; // the reader thread has finished
    bool endRequested_ = false;
    RunEnd endRequest_ = RunEnd::WithoutStop;
    struct Held {
        MessageKind kind;
        Reason reason;
        std::string line;
    };
    std::vector<Held> heldMessages_;
};

} // namespace tarvik::sp

#endif
