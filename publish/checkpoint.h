// SPDX-License-Identifier: MIT
// The publisher's checkpoint: the scan log being published and the byte
// offset up to which the broker acknowledged every message of it (every
// earlier run's file was acknowledged whole), with the last status message
// acknowledged. Replaced atomically: a crash leaves the old one or the new.
#ifndef TARVIK_PUBLISH_CHECKPOINT_H
#define TARVIK_PUBLISH_CHECKPOINT_H

#include <cstdint>
#include <optional>
#include <string>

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

} // namespace tarvik::publish

#endif
