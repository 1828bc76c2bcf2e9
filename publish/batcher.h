// SPDX-License-Identifier: MIT
// Turns what the follower reads into the messages to publish, in the
// file's order: the record lines as they are in the scan log, a batch of
// them up to a size or an age, and the run's status at its header and
// footer. Each message says how far into its file it reaches, for the
// checkpoint once it is acknowledged.
#ifndef TARVIK_PUBLISH_BATCHER_H
#define TARVIK_PUBLISH_BATCHER_H

#include "scanlog/follower.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvik::publish {

struct Message {
    enum class Kind { Records, Status };
    Kind kind = Kind::Records;
    std::string file;      // "ScanLog_<n>.txt"
    std::uint64_t end = 0; // the checkpoint once acknowledged: a line's start in file
    std::string payload;
    std::uint64_t first = 0, last = 0; // sequence numbers of the records
    std::size_t records = 0;
};

// The status payloads, one line of JSON each.
std::string runningStatus(const std::string &file, const scanlog::Header &header);
std::string endedStatus(const std::string &file, const scanlog::Footer &footer);
std::string offlineStatus();

class Batcher : public scanlog::FollowHandler {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        std::size_t bytes = 64 * 1024;
        std::chrono::milliseconds age{100};
    };
    explicit Batcher(const Limits &limits) : limits_(limits) {}
    Batcher() : Batcher(Limits()) {}

    // Messages ready to publish, oldest first.
    std::deque<Message> ready;

    // Ends the batch being gathered if it is at least the age limit old, or
    // at once (a run's end, --once at the end of what is there).
    void closeIfOld(Clock::time_point now);
    void close();
    // When the batch being gathered reaches its age; max() when none is.
    Clock::time_point deadline() const;
    bool gathering() const { return !batch_.payload.empty(); }

    // A status message re-sent at a start from a checkpoint, whose status
    // message the broker may have lost with its retained messages.
    void resendStatus(const std::string &file, std::uint64_t offset, const std::string &payload);
    const std::string &fileName() const { return file_; }
    // The size the file was last cut back to, once: messages already sent
    // that reach beyond it are to be checkpointed at it.
    std::optional<std::uint64_t> takeCut() { return std::exchange(cut_, std::nullopt); }

    void file(const std::string &path, std::uint64_t offset) override;
    void truncated(std::uint64_t size) override;
    void header(const scanlog::Header &header) override;
    void columns(std::size_t values, scanlog::Span span) override;
    void record(const scanlog::Record &record) override;
    void note(const scanlog::Note &note) override;
    void footer(const scanlog::Footer &footer) override;
    void malformed(std::string_view line, scanlog::Span span) override;

private:
    void status(std::string payload);

    const Limits limits_;
    std::string file_;
    bool resumed_ = false;      // the file was opened at a checkpoint, after its header
    std::uint64_t lineEnd_ = 0; // just past the last line read of file_
    Message batch_;
    std::vector<std::uint64_t> lineEnds_; // of batch_'s records, to cut it back
    std::vector<std::uint64_t> seqs_;
    Clock::time_point started_{};
    std::optional<std::uint64_t> cut_;
};

} // namespace tarvik::publish

#endif
