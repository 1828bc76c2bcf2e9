// Creating, writing and closing the numbered scan-log files.
#include "scan_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace tarvik::sp {

namespace {

constexpr std::string_view kPrefix = "ScanLog_";
constexpr std::string_view kSuffix = ".txt";
// Creating the file races only with other programs doing the same; this
// many lost races in a row means something else is wrong.
constexpr int kCreateAttempts = 1000;

bool scanLogNumber(std::string_view name, std::uint64_t &number)
{
    if (name.size() <= kPrefix.size() + kSuffix.size() || name.substr(0, kPrefix.size()) != kPrefix ||
        name.substr(name.size() - kSuffix.size()) != kSuffix)
        return false;
    const std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    // Eighteen digits always fit; a longer number is nobody's run.
    if (digits.size() > 18)
        return false;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    number = value;
    return true;
}

std::string joinPath(const std::string &folder, const std::string &name)
{
    if (folder.empty() || folder.back() == '/')
        return folder + name;
    return folder + '/' + name;
}

} // namespace

std::string scanLogFolder()
{
    const char *value = std::getenv("TARVIK_SP_LOGDIR");
    if (value && *value != '\0')
        return value;
    return ".";
}

int highestScanLogNumber(const std::string &folder, std::uint64_t &highest)
{
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return errno;
    std::uint64_t result = 0;
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir);
        if (!entry)
            break;
        std::uint64_t number = 0;
        if (scanLogNumber(entry->d_name, number) && number > result)
            result = number;
    }
    const int error = errno;
    closedir(dir);
    if (error != 0)
        return error;
    highest = result;
    return 0;
}

std::string isoTime(const timespec &when)
{
    tm local{};
    localtime_r(&when.tv_sec, &local);
    char stamp[40];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    long offset = local.tm_gmtoff / 60;
    const char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    char tail[48];
    std::snprintf(tail, sizeof tail, ".%03ld%c%02ld:%02ld", when.tv_nsec / 1000000L, sign, offset / 60, offset % 60);
    return std::string(stamp, length) + tail;
}

std::string isoTimeNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return isoTime(now);
}

ScanLog::~ScanLog()
{
    stopFlusher();
    if (fd_ >= 0)
        ::close(fd_);
}

int ScanLog::create(const std::string &folder)
{
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        std::uint64_t highest = 0;
        if (const int error = highestScanLogNumber(folder, highest); error != 0)
            return error;
        const std::string path =
            joinPath(folder, std::string(kPrefix) + std::to_string(highest + 1) + std::string(kSuffix));
        // O_EXCL: a file that appeared since the scan belongs to someone
        // else's run; look again rather than touch it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            fd_ = fd;
            folder_ = folder;
            path_ = path;
            {
                // A log object may be created again once finished.
                std::lock_guard<std::mutex> lock(flushMutex_);
                unflushed_ = 0;
                stopFlusher_ = false;
                flushError_ = 0;
            }
            try {
                flusher_ = std::thread(&ScanLog::flusherMain, this, fd);
            } catch (const std::system_error &) {
                // Without it the log is as safe, through finish()'s fsync;
                // only that takes longer after a fast run.
            }
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

int ScanLog::write(std::string_view text)
{
    if (fd_ < 0)
        return EBADF;
    int error = 0;
    std::size_t total = 0;
    while (!text.empty()) {
        const ssize_t written = ::write(fd_, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        total += static_cast<std::size_t>(written);
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    if (total == 0 || !flusher_.joinable())
        return error;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(flushMutex_);
        // The flusher sleeps without a deadline while nothing is unflushed,
        // and until the interval is up below the size: only these two
        // crossings can change its mind, so only they wake it.
        if (unflushed_ == 0) {
            unflushedSince_ = std::chrono::steady_clock::now();
            wake = true;
        }
        wake = wake || (unflushed_ < policy_.bytes && unflushed_ + total >= policy_.bytes);
        unflushed_ += total;
    }
    if (wake)
        flushDue_.notify_one();
    return error;
}

void ScanLog::flusherMain(int fd)
{
    std::unique_lock<std::mutex> lock(flushMutex_);
    for (;;) {
        flushDue_.wait(lock, [this] { return stopFlusher_ || unflushed_ > 0; });
        if (stopFlusher_)
            return;
        if (unflushed_ < policy_.bytes) {
            flushDue_.wait_until(lock, unflushedSince_ + policy_.interval,
                                 [this] { return stopFlusher_ || unflushed_ >= policy_.bytes; });
            if (stopFlusher_)
                return;
        }
        // Counted from now: what is written during the flush may miss it.
        unflushed_ = 0;
        lock.unlock();
        int error = 0;
        if (policy_.sync)
            error = policy_.sync(fd);
        else if (fdatasync(fd) != 0)
            error = errno;
        lock.lock();
        if (error != 0 && flushError_ == 0)
            flushError_ = error;
    }
}

void ScanLog::stopFlusher()
{
    if (!flusher_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(flushMutex_);
        stopFlusher_ = true;
    }
    flushDue_.notify_one();
    flusher_.join();
}

int ScanLog::finish()
{
    if (fd_ < 0)
        return 0;
    stopFlusher();
    int error = 0;
    if (fsync(fd_) != 0)
        error = errno;
    if (error == 0) {
        // The system may report a failed write-back only once, to the
        // flush that met it, so this fsync may not see it again.
        std::lock_guard<std::mutex> lock(flushMutex_);
        error = flushError_;
    }
    if (::close(fd_) != 0 && error == 0)
        error = errno;
    fd_ = -1;
    // The file's name is only safe on the disk once its folder is.
    const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
    return error;
}

void ScanLog::discard()
{
    if (fd_ < 0)
        return;
    stopFlusher();
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
}

} // namespace tarvik::sp
