// SPDX-License-Identifier: MIT
// The scan log: one numbered text file per run, created so that no earlier
// run's file is ever touched, written straight to the operating system in
// whole lines only, and flushed to the disk a few MiB at a time while it
// grows. All of its text comes from scan_log_text.h; docs/scanlog.md
// describes the file.
#ifndef TARVIK_SP_SCAN_LOG_H
#define TARVIK_SP_SCAN_LOG_H

#include "tarvik_sp/scan_log_text.h"
#include "tarvik_sp/status.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <sys/types.h>

namespace tarvik::sp {

// $TARVIK_SP_LOGDIR when set and not empty, else the working directory;
// always as an absolute path.
std::string scanLogFolder();

// The highest n of the ScanLog_<n>.txt files in folder, in decimal without
// leading zeros and of any length; "0" if there are none.
Status highestScanLogNumber(const std::string &folder, std::string &highest);
// One more than a decimal number of any length.
std::string nextNumber(const std::string &number);

// When the flusher thread of an open scan log asks for the written data to
// be put on the disk. Without it, a fast run would leave hundreds of MiB for
// the final flush, and the caller of Stop would wait for all of them.
struct FlushPolicy {
    std::size_t bytes = std::size_t{4} << 20; // flush once this much is written since the last flush
    std::chrono::milliseconds interval{1000}; // or once the oldest unflushed byte is this old
    // fdatasync when empty; the tests watch or stall the flushes with their
    // own. Returns 0 or an errno value.
    std::function<int(int fd)> sync;
};

// Stands in for write(2) in the tests, which fill the disk at will.
using WriteFunction = std::function<ssize_t(int fd, const void *data, std::size_t size)>;

class ScanLog {
public:
    ScanLog() = default;
    explicit ScanLog(FlushPolicy policy, WriteFunction write = {})
        : policy_(std::move(policy)), writeFunction_(std::move(write))
    {}
    ScanLog(const ScanLog &) = delete;
    ScanLog &operator=(const ScanLog &) = delete;
    ~ScanLog();

    // Creates the next ScanLog_<n>.txt in folder and starts its flusher.
    Status create(const std::string &folder);
    Status writeHeader(const LogHeader &header);
    // Hands the batch to the operating system at once; never waits for a
    // flush. The first batch with a record brings the line of column names
    // before it. When a write fails or falls short, the file is cut back to
    // its last whole record line, the failure is returned, and the log takes
    // no more lines, only a footer. Once a flush has found the file removed,
    // every write fails (kRemoved).
    Status append(const LogBatch &batch);
    // Writes the footer, with the counts of the records and gap notes in the
    // file, if it fits whole; otherwise the file stays as it was.
    Status writeFooter(LogFooter footer);
    // Stops the flusher, flushes the file to the disk and closes it. Fails
    // with the first error met, a failed flush during the run included, and
    // with kRemoved when the file has no name left.
    Status finish();
    // Closes and removes the file: a run that never started leaves none.
    void discard();

    bool isOpen() const { return fd_ >= 0; }
    const std::string &path() const { return path_; }
    // The write that failed, if one did.
    const Status &failure() const { return failure_; }

private:
    // The tests' seam: it reads records_ and gaps_, which the footer's
    // counts are taken from, without writing a footer.
    friend struct ScanLogTestAccess;

    void flusherMain(int fd);
    // Tells the flusher to end after the flush in progress, if any.
    void askFlusherToStop();
    // Waits for a flush in progress: afterwards nothing but this object's
    // owner uses fd_.
    void stopFlusher();
    // Writes text whole or cuts the file back to its last whole line.
    // allOrNothing: a text that does not fit whole leaves no line of it.
    Status writeLines(std::string_view text, bool allOrNothing);
    ssize_t writeSome(const char *data, std::size_t size);
    void noteWritten(std::size_t total);

    // Owned by the thread that calls the members above; the flusher gets its
    // own copy of the descriptor, and is joined before it is closed.
    int fd_ = -1;
    std::string folder_;
    std::string path_;
    const FlushPolicy policy_{};
    const WriteFunction writeFunction_;
    std::thread flusher_;
    std::uint64_t size_ = 0; // bytes in the file, all of them whole lines
    std::uint64_t records_ = 0;
    std::uint64_t gaps_ = 0;
    bool columnsNamed_ = false; // the line of column names is in the file
    Status failure_;            // the write that failed; no lines after it

    std::mutex flushMutex_; //!< Protects unflushed_, unflushedSince_, stopFlusher_ and flushError_; never held during a
                            //!< write or a flush
    std::condition_variable flushDue_; //!< Signalled when data awaits the flusher or it is asked to stop
    std::size_t unflushed_ = 0;        // bytes written since the flusher last began a flush
    std::chrono::steady_clock::time_point unflushedSince_; // when unflushed_ last left 0
    bool stopFlusher_ = false;
    int flushError_ = 0; // the first failed flush's errno value
    // Set by the flusher when the file has no link left (its folder was
    // deleted, or the file itself): what is written after is lost.
    std::atomic<bool> removed_{false};
};

} // namespace tarvik::sp

#endif
