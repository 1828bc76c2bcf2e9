// The scan log: one numbered text file per run, created so that no earlier
// run's file is ever touched, written straight to the operating system and
// flushed to the disk a few MiB at a time while it grows.
// docs/scanlog.md describes the file.
#ifndef TARVIK_SP_SCAN_LOG_H
#define TARVIK_SP_SCAN_LOG_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace tarvik::sp {

// $TARVIK_SP_LOGDIR when set and not empty, else the working directory.
std::string scanLogFolder();

// The highest n of the ScanLog_<n>.txt files in folder, 0 if there are none.
// Returns 0 on success or an errno value.
int highestScanLogNumber(const std::string &folder, std::uint64_t &highest);

// ISO 8601 local time with milliseconds and the offset from UTC, e.g.
// 2025-03-01T14:05:09.042+01:00.
std::string isoTime(const timespec &when);
std::string isoTimeNow();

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

class ScanLog {
public:
    ScanLog() = default;
    explicit ScanLog(FlushPolicy policy) : policy_(std::move(policy)) {}
    ScanLog(const ScanLog &) = delete;
    ScanLog &operator=(const ScanLog &) = delete;
    ~ScanLog();

    // Creates the next ScanLog_<n>.txt in folder and starts its flusher.
    // Returns 0 or an errno value.
    int create(const std::string &folder);
    // Hands text to the operating system at once; never waits for a flush.
    // Returns 0 or an errno value.
    int write(std::string_view text);
    // Stops the flusher, flushes the file to the disk and closes it. Returns
    // 0 or the first errno value met, a failed flush during the run included.
    int finish();
    // Closes and removes the file: a run that never started leaves none.
    void discard();

    bool isOpen() const { return fd_ >= 0; }
    const std::string &path() const { return path_; }

private:
    void flusherMain(int fd);
    // Waits for a flush in progress: afterwards nothing but this object's
    // owner uses fd_.
    void stopFlusher();

    // Owned by the thread that calls the members above; the flusher gets its
    // own copy of the descriptor, and is joined before it is closed.
    int fd_ = -1;
    std::string folder_;
    std::string path_;
    const FlushPolicy policy_{};
    std::thread flusher_;

    std::mutex flushMutex_; //!< Protects unflushed_, unflushedSince_, stopFlusher_ and flushError_; never held during a
                            //!< write or a flush
    std::condition_variable flushDue_; //!< Signalled when data awaits the flusher or it is asked to stop
    std::size_t unflushed_ = 0;        // bytes written since the flusher last began a flush
    std::chrono::steady_clock::time_point unflushedSince_; // when unflushed_ last left 0
    bool stopFlusher_ = false;
    int flushError_ = 0; // the first failed flush's errno value
};

} // namespace tarvik::sp

#endif
