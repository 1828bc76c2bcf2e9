// SPDX-License-Identifier: MIT
// The publisher's checkpoint: the scan log being published and the byte
// offset up to which the broker acknowledged every message of it (every
// earlier run's file was acknowledged whole), with the last status message
// acknowledged. Replaced atomically: a crash leaves the old one or the new.
#ifndef TARVIK_PUBLISH_CHECKPOINT_H
#define TARVIK_PUBLISH_CHECKPOINT_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarvik::publish {

struct Checkpoint {
    std::string folder; // the followed folder, as given
    std::string file;   // "ScanLog_<n>.txt"
    std::uint64_t offset = 0;
    std::string status; // the status message's payload, "" before the first

    bool operator==(const Checkpoint &o) const
    {
        return folder == o.folder && file == o.file && offset == o.offset && status == o.status;
    }
    bool operator!=(const Checkpoint &o) const { return !(*this == o); }
};

// nullopt when there is none (no file) or with the reason in error when it
// cannot be read or is not a checkpoint.
std::optional<Checkpoint> readCheckpoint(const std::string &path, std::string &error);

// Writes a temporary file beside path, puts it on the disk, renames it over
// path and puts the folder on the disk; false with the reason in error.
bool writeCheckpoint(const std::string &path, const Checkpoint &checkpoint, std::string &error);

// Writes checkpoints on a thread of its own, so that the publisher never
// waits for the disk: a flush of the checkpoint can take seconds while the
// driver's scan log has gigabytes to write back. Only the latest
// checkpoint given is written; one given while another is being written
// waits for it.
class CheckpointWriter {
public:
    CheckpointWriter(std::string path, std::function<void(const std::string &)> log);
    // Writes what was given last, then ends the thread.
    ~CheckpointWriter();
    CheckpointWriter(const CheckpointWriter &) = delete;
    CheckpointWriter &operator=(const CheckpointWriter &) = delete;

    void put(const Checkpoint &checkpoint);
    // Returns once what was given last is on the disk (or failed to be).
    void flush();

private:
    void loop();

    const std::string path_;
    const std::function<void(const std::string &)> log_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Checkpoint> pending_;
    bool writing_ = false;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace tarvik::publish

#endif
