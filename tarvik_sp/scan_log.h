// The scan log: one numbered text file per run, created so that no earlier
// run's file is ever touched, written straight to the operating system.
// docs/scanlog.md describes the file.
#ifndef TARVIK_SP_SCAN_LOG_H
#define TARVIK_SP_SCAN_LOG_H

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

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

class ScanLog {
public:
    ScanLog() = default;
    ScanLog(const ScanLog &) = delete;
    ScanLog &operator=(const ScanLog &) = delete;
    ~ScanLog();

    // Creates the next ScanLog_<n>.txt in folder. Returns 0 or an errno value.
    int create(const std::string &folder);
    // Hands text to the operating system at once. Returns 0 or an errno value.
    int write(std::string_view text) const;
    // Flushes the file to the disk and closes it. Returns 0 or the first
    // errno value met.
    int finish();
    // Closes and removes the file: a run that never started leaves none.
    void discard();

    bool isOpen() const { return fd_ >= 0; }
    const std::string &path() const { return path_; }

private:
    int fd_ = -1;
    std::string folder_;
    std::string path_;
};

} // namespace tarvik::sp

#endif
