// SPDX-License-Identifier: MIT
// The checkpoint file: "key value" lines, written whole and renamed into
// place.
#include "publish/checkpoint.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace tarvik::publish {

namespace {

// Stores how far publishing has got in a small text file and reads it back, with a background
// thread doing the disk work. CheckpointWriter::put hands over the newest state under the mutex;
// loop takes it, releases the lock and calls writeCheckpoint, while flush waits until nothing is
// pending or being written. writeCheckpoint completes and syncs a temporary file before renaming
// it over the old one. readCheckpoint accepts just what has this exact first line, a usable file
// name and offset, and an LF at its end.
constexpr std::string_view kFirstLine = "# tarvik-publish checkpoint: acknowledged up to file and offset";

// write may take part of the text: if 60 of 100 bytes go through, the next call starts at byte 60.
// A call interrupted by a signal is repeated, and a result of 0 counts as failure so that the loop
// cannot spin.
bool writeAll(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

} // namespace

std::optional<Checkpoint> readCheckpoint(const std::string &path, std::string &error)
{
    error.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file leaves error empty, which is how a caller tells a first start from a
        // checkpoint that cannot be read.
        if (errno != ENOENT)
            error = "cannot read the checkpoint " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        // Bounds the memory a huge file at this path can take.
        if (text.size() > (std::size_t{1} << 20))
            break;
    }
    ::close(fd);
    Checkpoint checkpoint;
    bool first = true, haveFile = false, haveOffset = false;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos)
            break; // a last line without its LF is no line of a whole file
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (first) {
            first = false;
            if (line != kFirstLine)
                break;
            continue;
        }
        // Split at the first space, so a value may hold spaces itself: "folder /a b" gives "/a b".
        // Unknown keys are passed over.
        const std::size_t space = line.find(' ');
        const std::string_view key = line.substr(0, space);
        const std::string value(space == std::string_view::npos ? std::string_view() : line.substr(space + 1));
        if (key == "folder") {
            checkpoint.folder = value;
        } else if (key == "file") {
            checkpoint.file = value;
            haveFile = !value.empty() && value.find('/') == std::string::npos;
        } else if (key == "offset") {
            char *endOfNumber = nullptr;
            errno = 0;
            checkpoint.offset = std::strtoull(value.c_str(), &endOfNumber, 10);
            // strtoull alone would accept "-1" by wrapping it, stop quietly at the x of "12x", and
            // clamp an overflow; each is refused here.
            haveOffset = !value.empty() && value[0] != '-' && errno == 0 && *endOfNumber == '\0';
        } else if (key == "status") {
            checkpoint.status = value;
        }
    }
    // first is still set for an empty file, and rest is not empty when a break left a partial last
    // line. Folder and status may be absent.
    if (first || !haveFile || !haveOffset || !rest.empty()) {
        error = "the checkpoint " + path + " is not one this program wrote";
        return std::nullopt;
    }
    return checkpoint;
}

bool writeCheckpoint(const std::string &path, const Checkpoint &checkpoint, std::string &error)
{
    const std::string temporary = path + ".new";
    // Beside the target, because rename cannot cross file systems. O_TRUNC clears what an
    // interrupted write left behind.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot write the checkpoint " + temporary + ": " + std::strerror(errno);
        return false;
    }
    // Values go in unescaped, one to a line, so none may contain an LF.
    std::string text(kFirstLine);
    text.append("\nfolder ").append(checkpoint.folder);
    text.append("\nfile ").append(checkpoint.file);
    text.append("\noffset ").append(std::to_string(checkpoint.offset));
    text.append("\nstatus ").append(checkpoint.status).append("\n");
    // On the disk before the rename, so that a machine that fails keeps
    // the old checkpoint or the new one whole, never an empty file.
    if (!writeAll(fd, text) || ::fdatasync(fd) != 0) {
        error = "cannot write the checkpoint " + temporary + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot replace the checkpoint " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    const std::size_t slash = path.rfind('/');
    // "cp" gives ".", "/cp" gives "/" and "/a/cp" gives "/a".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    // The rename itself lasts through a power loss once the folder is synced. Failing here is not
    // reported, as the new file is already in place.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

// The thread starts in the initialiser list and uses the other members at once, so thread_ must
// stay the last member declared.
CheckpointWriter::CheckpointWriter(std::string path, std::function<void(const std::string &)> log)
    : path_(std::move(path)), log_(std::move(log)), thread_([this] { loop(); })
{}

CheckpointWriter::~CheckpointWriter()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void CheckpointWriter::put(const Checkpoint &checkpoint)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = checkpoint;
    }
    // loop and flush wait on the same condition variable; waking just one waiter could pick the
    // wrong one.
    changed_.notify_all();
}

void CheckpointWriter::flush()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !pending_ && !writing_; });
}

void CheckpointWriter::loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return pending_ || stop_; });
        // pending_ is tested before stopping, so a checkpoint put just before destruction is still
        // written.
        if (!pending_)
            return; // stopped with nothing left to write
        const Checkpoint checkpoint = std::move(*pending_);
        pending_.reset();
        // Set under the same lock that empties pending_, so flush cannot see both clear before the
        // write is done.
        writing_ = true;
        lock.unlock();
        std::string error;
        // Runs unlocked, so put does not wait for the disk and log_ is called on this thread. A
        // failed checkpoint is not retried; the next put brings a newer one.
        if (!writeCheckpoint(path_, checkpoint, error) && log_)
            log_(error);
        lock.lock();
        writing_ = false;
        changed_.notify_all();
    }
}

} // namespace tarvik::publish
