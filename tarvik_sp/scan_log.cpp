// SPDX-License-Identifier: MIT
// Creating, writing and closing the numbered scan-log files.
#include "tarvik_sp/scan_log.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvik::sp {

namespace {

constexpr std::string_view kPrefix = "ScanLog_";
constexpr std::string_view kSuffix = ".txt";
// Creating the file races only with other programs doing the same; this
// many lost races in a row means something else is wrong.
constexpr int kCreateAttempts = 1000;

// No folder holds the open file any more: it, or its folder, was deleted.
bool hasNoName(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_nlink == 0;
}

// The number of a ScanLog_<n>.txt name, of any length, without its leading
// zeros.
bool scanLogNumber(std::string_view name, std::string_view &number)
{
    if (name.size() <= kPrefix.size() + kSuffix.size() || name.substr(0, kPrefix.size()) != kPrefix ||
        name.substr(name.size() - kSuffix.size()) != kSuffix)
        return false;
    std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
    }
    while (digits.size() > 1 && digits[0] == '0')
        digits.remove_prefix(1);
    number = digits;
    return true;
}

// For decimal numbers without leading zeros.
bool isGreater(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return a.size() > b.size();
    return a > b;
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
    std::string folder = value && *value != '\0' ? value : ".";
    if (folder[0] == '/')
        return folder;
    char *cwd = getcwd(nullptr, 0);
    if (!cwd)
        return folder;
    std::string absolute = cwd;
    std::free(cwd);
    if (folder == ".")
        return absolute;
    if (folder.compare(0, 2, "./") == 0)
        folder.erase(0, 2);
    return joinPath(absolute, folder);
}

Status highestScanLogNumber(const std::string &folder, std::string &highest)
{
    const std::string step = "cannot create a scan log in " + folder;
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return Status::logFailure(step, errno);
    std::string result = "0";
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir);
        if (!entry)
            break;
        std::string_view number;
        if (scanLogNumber(entry->d_name, number) && isGreater(number, result))
            result = number;
    }
    const int error = errno;
    closedir(dir);
    if (error != 0)
        return Status::logFailure(step, error);
    highest = result;
    return Status::success();
}

std::string nextNumber(const std::string &number)
{
    std::string next = number;
    for (std::size_t i = next.size(); i-- > 0;) {
        if (next[i] != '9') {
            ++next[i];
            return next;
        }
        next[i] = '0';
    }
    return '1' + next;
}

ScanLog::~ScanLog()
{
    stopFlusher();
    if (fd_ >= 0)
        ::close(fd_);
}

Status ScanLog::create(const std::string &folder)
{
    const std::string step = "cannot create a scan log in " + folder;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        std::string highest;
        if (Status status = highestScanLogNumber(folder, highest); !status.ok())
            return status;
        const std::string name = std::string(kPrefix) + nextNumber(highest) + std::string(kSuffix);
        long longest = pathconf(folder.c_str(), _PC_NAME_MAX);
        if (longest <= 0)
            longest = NAME_MAX;
        if (name.size() > static_cast<std::size_t>(longest))
            return Status::logFailure(step + ": its numbers have run out, the next one would make a name of " +
                                          std::to_string(name.size()) + " bytes",
                                      ENAMETOOLONG, Reason::NumbersRunOut);
        const std::string path = joinPath(folder, name);
        // O_EXCL: a file that appeared since the scan belongs to someone
        // else's run; look again rather than touch it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            fd_ = fd;
            folder_ = folder;
            path_ = path;
            size_ = 0;
            records_ = 0;
            gaps_ = 0;
            failure_ = Status::success();
            {
                // A log object may be created again once finished.
                std::lock_guard<std::mutex> lock(flushMutex_);
                unflushed_ = 0;
                stopFlusher_ = false;
                flushError_ = 0;
            }
            removed_.store(false);
            try {
                flusher_ = std::thread(&ScanLog::flusherMain, this, fd);
            } catch (const std::system_error &) {
                // Without it the log is as safe, through finish()'s fsync;
                // only that takes longer after a fast run.
            }
            return Status::success();
        }
        if (errno != EEXIST)
            return Status::logFailure(step, errno);
    }
    return Status::logFailure(step, EEXIST);
}

Status ScanLog::writeHeader(const LogHeader &header)
{
    return writeLines(formatHeader(header), true);
}

Status ScanLog::append(const LogBatch &batch)
{
    if (!failure_.ok())
        return failure_;
    const std::uint64_t records = records_;
    const std::uint64_t gaps = gaps_;
    Status status;
    if (!columnsNamed_ && batch.records() > 0)
        status = writeLines(formatColumnNames(batch.valuesPerRecord()).append(batch.text()), false);
    else
        status = writeLines(batch.text(), false);
    if (status.ok()) {
        records_ = records + batch.records();
        gaps_ = gaps + batch.gaps();
        columnsNamed_ = columnsNamed_ || batch.records() > 0;
    }
    return status;
}

Status ScanLog::writeFooter(LogFooter footer)
{
    footer.records = records_;
    footer.gaps = gaps_;
    return writeLines(formatFooter(footer), true);
}

ssize_t ScanLog::writeSome(const char *data, std::size_t size)
{
    if (writeFunction_)
        return writeFunction_(fd_, data, size);
    return ::write(fd_, data, size);
}

Status ScanLog::writeLines(std::string_view text, bool allOrNothing)
{
    if (fd_ < 0)
        return Status::logFailure("cannot write the scan log", EBADF);
    if (removed_.load()) {
        failure_ = Status::logFailure("cannot write the scan log " + path_, kRemoved);
        return failure_;
    }
    std::size_t written = 0;
    int error = 0;
    while (written < text.size()) {
        const ssize_t got = writeSome(text.data() + written, text.size() - written);
        if (got > 0) {
            written += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // A write of nothing to a regular file: no room.
        error = got < 0 ? errno : ENOSPC;
        break;
    }
    if (error == 0) {
        size_ += text.size();
        noteWritten(text.size());
        return Status::success();
    }
    // Keep the whole records that made it, and not a byte of the line that
    // did not: the next line must not be spliced onto half of it.
    const std::string_view kept = text.substr(0, written);
    const std::size_t whole = allOrNothing ? 0 : endOfWholeRecords(kept);
    std::uint64_t records = 0;
    std::uint64_t gaps = 0;
    countLines(kept.substr(0, whole), records, gaps);
    records_ += records;
    gaps_ += gaps;
    size_ += whole;
    // Cutting a file never needs room. Should it fail all the same, the
    // failed write is still the news, and nothing more is written.
    if (ftruncate(fd_, static_cast<off_t>(size_)) == 0)
        lseek(fd_, static_cast<off_t>(size_), SEEK_SET);
    noteWritten(whole);
    failure_ = Status::logFailure("cannot write the scan log " + path_, error);
    return failure_;
}

void ScanLog::noteWritten(std::size_t total)
{
    if (total == 0 || !flusher_.joinable())
        return;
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
        // A folder deleted during the run takes the file's last name with
        // it, and the writes would go on into a file nobody can reach.
        if (hasNoName(fd))
            removed_.store(true);
        lock.lock();
        if (error != 0 && flushError_ == 0)
            flushError_ = error;
    }
}

void ScanLog::askFlusherToStop()
{
    if (!flusher_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(flushMutex_);
        stopFlusher_ = true;
    }
    flushDue_.notify_one();
}

void ScanLog::stopFlusher()
{
    askFlusherToStop();
    if (flusher_.joinable())
        flusher_.join();
}

Status ScanLog::finish()
{
    if (fd_ < 0)
        return Status::success();
    // The last flush runs beside a flush in progress rather than after it:
    // at the full rate the flusher is nearly always in one, and the two
    // wait for the same write-back. The descriptor stays open until the
    // flusher is done with it.
    askFlusherToStop();
    int error = 0;
    if (fsync(fd_) != 0)
        error = errno;
    stopFlusher();
    if (error == 0 && (removed_.load() || hasNoName(fd_)))
        error = kRemoved;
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
    if (error != 0)
        return Status::logFailure("cannot save the scan log " + path_, error);
    return Status::success();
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
