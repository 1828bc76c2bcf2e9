// SPDX-License-Identifier: MIT
// The follower of a growing scan log and of the folder it is in.
#include "scanlog/follower.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvik::scanlog {

namespace {

// Passes on the header and column line only: what a start at a checkpoint
// reads before it.
class HeaderOnly : public Handler {
public:
    explicit HeaderOnly(Handler &next) : next_(next) {}
    void header(const Header &header) override { next_.header(header); }
    void columns(std::size_t values, Span span) override { next_.columns(values, span); }

private:
    Handler &next_;
};

// The bytes before a partial line kept in the tail, besides the line itself.
constexpr std::size_t kTailBefore = 32;

std::string errorText(const std::string &what, int error)
{
    return what + ": " + std::strerror(error);
}

} // namespace

std::optional<std::string> scanLogNumber(std::string_view name)
{
    constexpr std::string_view prefix = "ScanLog_", suffix = ".txt";
    if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix)
        return std::nullopt;
    std::string_view number = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    for (const char c : number) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    while (number.size() > 1 && number[0] == '0')
        number.remove_prefix(1);
    return std::string(number);
}

bool numberLess(std::string_view a, std::string_view b)
{
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

namespace {

// The highest-numbered scan log of folder, or the lowest above after.
std::string findScanLog(const std::string &folder, const std::string_view *after)
{
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return {};
    std::string best, bestName;
    while (const dirent *entry = ::readdir(dir)) {
        const std::optional<std::string> number = scanLogNumber(entry->d_name);
        if (!number || (after && !numberLess(*after, *number)))
            continue;
        if (!bestName.empty() && (after ? !numberLess(*number, best) : !numberLess(best, *number)))
            continue;
        const std::string path = folder + "/" + entry->d_name;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        best = *number;
        bestName = entry->d_name;
    }
    ::closedir(dir);
    return bestName.empty() ? std::string() : folder + "/" + bestName;
}

std::string numberOfPath(const std::string &path)
{
    return scanLogNumber(std::string_view(path).substr(path.rfind('/') + 1)).value_or(std::string());
}

} // namespace

std::string newestScanLog(const std::string &folder)
{
    return findScanLog(folder, nullptr);
}

std::string scanLogAfter(const std::string &folder, std::string_view after)
{
    return findScanLog(folder, &after);
}

Follower::Follower(std::string path, Mode mode, const Options &options)
    : given_(std::move(path)), mode_(mode), options_(options), reader_(options.wantReceived)
{
    if (mode_ == Mode::Folder) {
        folder_ = given_;
    } else {
        const std::size_t slash = given_.rfind('/');
        folder_ = slash == std::string::npos ? std::string(".") : given_.substr(0, slash != 0 ? slash : 1);
        fileName_ = slash == std::string::npos ? given_ : given_.substr(slash + 1);
    }
    while (folder_.size() > 1 && folder_.back() == '/')
        folder_.pop_back();
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (options_.useInotify)
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watch();
    // Room for a read of readSize after the tail.
    readSize_ = options_.readSize != 0 ? options_.readSize : 4096;
    buffer_.resize(readSize_ + readSize_ / 2 + kTailBefore);
}

Follower::~Follower()
{
    closeFile();
    if (inotify_ >= 0)
        ::close(inotify_);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

void Follower::watch()
{
    if (inotify_ < 0 || watch_ >= 0)
        return;
    // The folder, not the file: it tells of the next run's file too.
    watch_ = ::inotify_add_watch(inotify_, folder_.c_str(),
                                 IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                     IN_DELETE_SELF | IN_MOVE_SELF);
}

bool Follower::wait(std::chrono::milliseconds timeout)
{
    watch();
    if (watch_ < 0 && timeout > options_.pollInterval)
        timeout = options_.pollInterval;
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {watch_ >= 0 ? inotify_ : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
    }
    return ready > 0 || watch_ < 0;
}

void Follower::wake() const
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t put = ::write(wakeFd_, &one, sizeof one);
}

void Follower::drainEvents()
{
    if (inotify_ < 0)
        return;
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t got = ::read(inotify_, events, sizeof events);
        if (got <= 0)
            return;
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(events + at);
            if ((event->mask & (IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_Q_OVERFLOW)) != 0)
                folderChanged_ = true;
            if ((event->mask & IN_IGNORED) != 0) {
                // The folder went away; watch it again once it is back.
                watch_ = -1;
                folderChanged_ = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

bool Follower::openFile(const std::string &path, std::uint64_t startOffset, FollowHandler &handler)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_ = errorText(path, errno);
        return false;
    }
    closeFile();
    fd_ = fd;
    path_ = path;
    reader_ = Reader(options_.wantReceived);
    readTo_ = 0;
    tail_.clear();
    error_.clear();
    handler.file(path_, startOffset);
    if (startOffset > 0) {
        // The header before the checkpoint, and not a byte beyond it.
        HeaderOnly headerOnly(handler);
        while (readTo_ < startOffset && (!reader_.headerDone() || reader_.valueCount() == 0)) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), startOffset - readTo_));
            const ssize_t got = ::pread(fd_, buffer_.data(), want, static_cast<off_t>(readTo_));
            if (got <= 0)
                break;
            reader_.feed(std::string_view(buffer_.data(), static_cast<std::size_t>(got)), headerOnly);
            readTo_ += static_cast<std::uint64_t>(got);
        }
        reader_.resumeAt(startOffset);
        readTo_ = startOffset;
    }
    return true;
}

void Follower::closeFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void Follower::keepTail(std::uint64_t bufferAt, std::size_t got)
{
    // From a few bytes before the partial line, and no more than the buffer
    // holds beside a read (a longer partial line keeps its last part). A
    // read starts where the tail did, so the buffer holds all of it.
    const std::uint64_t lineStart = reader_.offset();
    const std::uint64_t most = buffer_.size() - readSize_;
    std::uint64_t from = lineStart > kTailBefore ? lineStart - kTailBefore : 0;
    from = std::max({from, readTo_ - std::min(readTo_, most), bufferAt});
    tail_.assign(buffer_.data() + (from - bufferAt), static_cast<std::size_t>(bufferAt + got - from));
}

std::uint64_t Follower::readAvailable(FollowHandler &handler, std::uint64_t limit)
{
    atEnd_ = false;
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        error_ = errorText(path_, errno);
        return 0;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size < readTo_) {
        reader_.truncatedTo(size);
        tail_.resize(static_cast<std::size_t>(tail_.size() - std::min<std::uint64_t>(tail_.size(), readTo_ - size)));
        readTo_ = size;
        handler.truncated(size);
    }
    std::uint64_t total = 0;
    for (;;) {
        // Each read starts with the tail again: bytes that differ from it
        // were written since the file was cut back.
        const std::size_t check = tail_.size();
        const std::uint64_t at = readTo_ - check;
        const ssize_t got = ::pread(fd_, buffer_.data(), check + readSize_, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error_ = errorText(path_, errno);
            break;
        }
        const auto whole = static_cast<std::size_t>(got);
        std::size_t same = 0;
        while (same < check && same < whole && buffer_[same] == tail_[same])
            ++same;
        if (same < check) {
            if (at + same >= reader_.offset()) {
                // Only the partial line changed: the file was cut back to its
                // last whole line and written on from there.
                const std::uint64_t lineStart = reader_.offset();
                reader_.truncatedTo(lineStart);
                tail_.resize(static_cast<std::size_t>(lineStart - at));
                readTo_ = lineStart;
                handler.truncated(lineStart);
            } else {
                // Lines already read are not there any more: a file written
                // anew. Read it again from its start.
                reader_ = Reader(options_.wantReceived);
                readTo_ = 0;
                tail_.clear();
                handler.truncated(0);
                handler.file(path_, 0);
            }
            continue;
        }
        if (whole == check) {
            atEnd_ = true;
            break;
        }
        const std::size_t fresh = whole - check;
        reader_.feed(std::string_view(buffer_.data() + check, fresh), handler);
        readTo_ += fresh;
        total += fresh;
        keepTail(at, whole);
        if (limit != 0 && total >= limit)
            break;
    }
    return total;
}

bool Follower::openFirst(FollowHandler &handler)
{
    if (options_.startFile.empty()) {
        const std::string newest = newestScanLog(folder_);
        return !newest.empty() && openFile(newest, options_.startOffset, handler);
    }
    const std::string start = folder_ + "/" + options_.startFile.substr(options_.startFile.rfind('/') + 1);
    struct stat info {};
    if (::stat(start.c_str(), &info) == 0)
        return openFile(start, options_.startOffset, handler);
    const std::string next = scanLogAfter(folder_, numberOfPath(start));
    return !next.empty() && openFile(next, 0, handler);
}

std::uint64_t Follower::read(FollowHandler &handler, std::uint64_t limit)
{
    watch();
    drainEvents();
    atEnd_ = true;
    std::uint64_t total = 0;
    // What is left of the limit; the bytes past it do not wrap to "none".
    const auto left = [&] { return limit == 0 ? 0 : (total < limit ? limit - total : 1); };
    if (mode_ == Mode::File) {
        if (fd_ < 0 && !openFile(given_, options_.startOffset, handler))
            return 0;
        return readAvailable(handler, limit);
    }
    if (fd_ < 0) {
        // Then look for the runs after it too.
        folderChanged_ = true;
        if (!openFirst(handler))
            return 0;
        total += readAvailable(handler, limit);
        if (!atEnd_)
            return total;
    }
    // Without a watch every read looks at the folder.
    for (;;) {
        const bool look = folderChanged_ || watch_ < 0;
        folderChanged_ = false;
        const std::string next = look ? scanLogAfter(folder_, numberOfPath(path_)) : std::string();
        if (limit != 0 && total >= limit) {
            // Stopped at the limit: the next read looks at the folder again.
            folderChanged_ = folderChanged_ || look;
            atEnd_ = false;
            return total;
        }
        total += readAvailable(handler, left());
        if (!atEnd_) {
            folderChanged_ = folderChanged_ || look;
            return total;
        }
        // The current file was read to its end just now: the driver has
        // moved on to the next run.
        if (next.empty() || !openFile(next, 0, handler))
            return total;
        if (limit != 0 && total >= limit) {
            atEnd_ = false;
            folderChanged_ = true;
            return total;
        }
        total += readAvailable(handler, left());
        folderChanged_ = true; // a later run's file may be there too
        if (!atEnd_)
            return total;
    }
}

} // namespace tarvik::scanlog
