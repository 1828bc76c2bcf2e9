// SPDX-License-Identifier: MIT
// Reads a scan log off the GUI thread: a finished file's records in chunks
// parsed in parallel, then, while it grows, its new lines as they come; in
// a folder, the newest ScanLog_<n>.txt and the next run's once it appears.
// The window takes what was read with take() when told that there is some.
#ifndef TARVIK_VIEWER_SCANLOADER_H
#define TARVIK_VIEWER_SCANLOADER_H

#include "viewer/ScanUpdate.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tarvik::view {

// Reads a bucket's records again from the scan log at path.
std::shared_ptr<RecordSource> makeFileSource(const QString &path);

class ScanLoader {
public:
    // ready: called on the reading thread when an update waits to be taken
    // and none did before; it must only post to the GUI thread.
    explicit ScanLoader(std::function<void()> ready);
    ~ScanLoader();
    ScanLoader(const ScanLoader &) = delete;
    ScanLoader &operator=(const ScanLoader &) = delete;

    // Starts reading: follow is a folder, else a file.
    void start(const QString &path, bool folder);
    void stop();
    // What was read since the last take.
    ScanUpdate take();
    // Another ready callback, e.g. once the window a loader started before
    // it is there; called at once if an update already waits.
    void setReady(std::function<void()> ready);
    // An update waits to be taken that ends the reading of what the file
    // held (or a later one).
    bool pendingComplete();

    // The parallel readers for a finished file: the machine's cores unless set.
    void setThreads(unsigned threads) { m_threads = threads; }
    // The bytes each parallel reader takes at a time.
    void setChunkBytes(std::size_t bytes) { m_chunkBytes = bytes; }
    // How far apart the window takes a growing file's updates: what the
    // reader reads sooner waits with it, untold, so that the window wakes
    // once a frame and not for every read as well.
    void setFrameInterval(std::chrono::milliseconds interval) { m_frameMs = interval.count(); }

private:
    void run();
    void post(ScanUpdate &&update);
    // A growing file's update: told at once only when a frame is due.
    void postLive(ScanUpdate &&update);
    // Tells of an update held back once its frame is due; when that is.
    std::chrono::steady_clock::time_point releaseHeld();

    std::function<void()> m_ready;
    QString m_path;
    bool m_folder = false;
    unsigned m_threads = 0;
    // Big enough that a chunk's hand-over costs little beside its parsing,
    // small enough that the first part of a big file is drawn at once and
    // the readers' buffers (one chunk each) stay small beside the store.
    std::size_t m_chunkBytes = std::size_t{1} << 20;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    std::mutex m_mutex;
    ScanUpdate m_pending;
    bool m_posted = false;
    // An update waits untold, for the frame after m_lastTake.
    bool m_held = false;
    std::chrono::steady_clock::time_point m_lastTake;
    std::atomic<std::int64_t> m_frameMs{0};
    // The last update ended with a bucket still filling.
    bool m_openSent = false;
};

} // namespace tarvik::view

#endif
