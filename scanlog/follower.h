// SPDX-License-Identifier: MIT
// Follows a scan log as the driver writes it: the newest ScanLog_<n>.txt of
// a folder and the next run's file after it, or one file, read from a byte
// offset as it grows. Woken by inotify where the file system has it, by a
// poll otherwise; usable from a thread that blocks in wait() or from a poll
// loop that waits on fd().
#ifndef TARVIK_SCANLOG_FOLLOWER_H
#define TARVIK_SCANLOG_FOLLOWER_H

#include "scanlog/scanlog.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvik::scanlog {

// The n of a "ScanLog_<n>.txt" name, without leading zeros ("0" for all
// zeros); nothing for any other name.
std::optional<std::string> scanLogNumber(std::string_view name);
// Whether decimal a is below decimal b, both of any length, without
// leading zeros.
bool numberLess(std::string_view a, std::string_view b);
// The path of folder's ScanLog_<n>.txt of the highest n; empty if none.
std::string newestScanLog(const std::string &folder);
// The path of folder's ScanLog_<n>.txt of the lowest n above after (a
// number as scanLogNumber gives it); empty if none.
std::string scanLogAfter(const std::string &folder, std::string_view after);

// What a Follower finds: a Reader's items, and which file they are of.
class FollowHandler : public Handler {
public:
    // Reading of path begins (at offset); the items after it are of path.
    virtual void file(const std::string & /*path*/, std::uint64_t /*offset*/) {}
    // The file was cut back to size: nothing read beyond it is in it now.
    // When bytes before the last whole line changed, size is 0 and file()
    // follows: the file is read again from its start.
    virtual void truncated(std::uint64_t /*size*/) {}
};

class Follower {
public:
    enum class Mode {
        Folder, // the folder's newest scan log, then each newer one
        File,   // this file only
    };
    struct Options {
        // Where reading of the first file starts: a line's start, such as
        // a checkpoint's "up to byte N". The header is read first anyway.
        std::uint64_t startOffset = 0;
        // In Folder mode, the name of the file to start with (at
        // startOffset) instead of the newest, such as a checkpoint's; if it
        // is gone, the next one after it from its start. Each run's file
        // after it is read in turn.
        std::string startFile;
        // How often the file is looked at without inotify (or when its
        // watch cannot be made).
        std::chrono::milliseconds pollInterval{200};
        bool useInotify = true;
        bool wantReceived = false;
        std::size_t readSize = std::size_t{1} << 20;
    };

    Follower(std::string path, Mode mode, const Options &options);
    Follower(std::string path, Mode mode) : Follower(std::move(path), mode, Options()) {}
    ~Follower();
    Follower(const Follower &) = delete;
    Follower &operator=(const Follower &) = delete;

    // Readable when something in the folder changed: wait on it with
    // poll(2) or a QSocketNotifier, then call read(). -1 without inotify:
    // then call read() every pollInterval().
    int fd() const { return inotify_; }
    std::chrono::milliseconds pollInterval() const { return options_.pollInterval; }
    // Blocks until the folder changes, wake() is called, or timeout passes
    // (at most the poll interval without inotify). True unless it timed out.
    bool wait(std::chrono::milliseconds timeout);
    // Ends a wait() in another thread, e.g. to stop the follower's thread.
    void wake() const;

    // Reads what is new: the rest of the current file, and in Folder mode
    // the next run's file (the next number) when a newer one appeared. Whole lines go to
    // handler. Returns the bytes of the file(s) read; errno-style failures
    // are in error().
    std::uint64_t read(FollowHandler &handler) { return read(handler, 0); }
    // The same, but stops once about limit bytes were read (whole reads of
    // readSize, at least one; 0: no limit), so that a reader that sends on
    // what it reads takes a long backlog in pieces. atEnd() then says
    // whether it stopped before the end.
    std::uint64_t read(FollowHandler &handler, std::uint64_t limit);
    // The last read() reached the end of what was there.
    bool atEnd() const { return atEnd_; }

    const std::string &path() const { return path_; } // the file being read; empty before one is found
    const Reader &reader() const { return reader_; }
    std::uint64_t offset() const { return reader_.offset(); }
    // The last failure to read, "" when none.
    const std::string &error() const { return error_; }

private:
    bool openFile(const std::string &path, std::uint64_t startOffset, FollowHandler &handler);
    bool openFirst(FollowHandler &handler);
    void closeFile();
    std::uint64_t readAvailable(FollowHandler &handler, std::uint64_t limit);
    void keepTail(std::uint64_t bufferAt, std::size_t got);
    void drainEvents();
    void watch();

    const std::string given_;
    const Mode mode_;
    const Options options_;
    std::string folder_;
    std::string fileName_; // in File mode, the name inside folder_
    int inotify_ = -1;
    int watch_ = -1;
    int wakeFd_ = -1;
    bool folderChanged_ = true; // list the folder at the next read
    std::string path_;
    int fd_ = -1;
    std::uint64_t readTo_ = 0; // bytes of the file fed to reader_
    // The file's bytes just before readTo_, as they were read: the partial
    // line and a few bytes before it. Read again before what follows them,
    // they tell a file cut back and grown past readTo_ since.
    std::string tail_;
    std::size_t readSize_ = 0;
    bool atEnd_ = true;
    Reader reader_;
    std::string buffer_;
    std::string error_;
};

} // namespace tarvik::scanlog

#endif
