// SPDX-License-Identifier: MIT
// The reader thread of a run, as an object: what only the reader uses is
// moved into it when its thread starts, so that nothing else can reach it;
// what it shares with the run's callers is the run's RunShared.
#ifndef TARVIK_SP_RUN_READER_H
#define TARVIK_SP_RUN_READER_H

#include "protocol/lines.h"
#include "protocol/record_checker.h"
#include "tarvik_sp/run_shared.h"
#include "tarvik_sp/scan_log.h"
#include "tarvik_sp/scan_log_text.h"

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace tarvik::sp {

class RunReader {
public:
    // What the start leaves the reader: the log with its header written,
    // the scanner with the line it may have begun, and what was read after
    // RUN's answer.
    RunReader(RunShared &shared, std::unique_ptr<ScanLog> log, protocol::LineScanner scanner, std::string unread);
    RunReader(const RunReader &) = delete;
    RunReader &operator=(const RunReader &) = delete;
    // A reader whose thread never ran leaves no scan log.
    ~RunReader();

    // The thread's body: everything that comes in on the line goes into the
    // scan log or to the caller waiting for an answer, until an end is
    // asked for, the line is lost, or the log cannot be written.
    void run();

private:
    // Sorts the lines of one read into the batch and hands over answers.
    // stamp is received as text, made at the first line that needs it and
    // kept for the other reads of the same batch.
    void takeLines(const char *data, std::size_t size, const timespec &received, std::string &stamp);
    void takeAnswer(std::string_view text, const std::string &stamp);
    // Writes and empties the batch. False when the log has failed: the run
    // ends.
    bool writeBatch();
    void finishLog(RunEnd reason, const std::string &why);
    // At once while the run goes on; kept for end()'s caller when it waits
    // for the thread.
    void post(MessageKind kind, Reason reason, const std::string &what);

    RunShared &shared_;
    std::unique_ptr<ScanLog> log_;
    protocol::LineScanner scanner_;
    std::string unread_;
    protocol::RecordChecker checker_;
    LogBatch batch_;
    bool ran_ = false;
    bool stalled_ = false;
    std::string lastRecordAt_; // the stamp of the last record, or of the start
};

} // namespace tarvik::sp

#endif
