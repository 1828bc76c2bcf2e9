// SPDX-License-Identifier: MIT
// The publisher's loop: one connection to the broker at a time (MQTT 5,
// QoS 1), the scan-log folder followed from the checkpoint, a bounded
// number of messages in flight, the checkpoint moved on as they are
// acknowledged. A lost connection is given up whole and made again after a
// back-off, reading from the checkpoint: the scan log on disk is the only
// backlog, never memory.
#ifndef TARVIK_PUBLISH_PUBLISHER_H
#define TARVIK_PUBLISH_PUBLISHER_H

#include "publish/batcher.h"
#include "publish/checkpoint.h"
#include "publish/config.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

struct mosquitto;
struct mqtt5__property;

namespace tarvik::publish {

class Publisher {
public:
    struct Options {
        Config config;
        std::string folder;
        std::string checkpointPath;
        // Publish what is there, then end; a failed connection ends it too.
        bool once = false;
        std::size_t window = 16;                            // messages in flight
        std::uint64_t readLimit = std::uint64_t{256} << 10; // bytes read per turn
        Batcher::Limits limits;
        std::chrono::milliseconds retryFirst{500};
        std::chrono::milliseconds retryMax{30000};
        std::chrono::milliseconds checkpointEvery{200};
        std::function<void(const std::string &)> log;
    };

    explicit Publisher(Options options);
    ~Publisher();
    Publisher(const Publisher &) = delete;
    Publisher &operator=(const Publisher &) = delete;

    // Runs until stopFd (a signalfd, or any descriptor) is readable or, with
    // once, until everything there was acknowledged. 0 on a clean end, 1
    // when --once could not publish everything.
    int run(int stopFd);

    // For the callbacks of the C library.
    void onConnect(int reasonCode);
    void onPublish(int mid, int reasonCode);
    void onDisconnect(int reasonCode);

private:
    using Clock = std::chrono::steady_clock;
    struct InFlight {
        int mid = 0;
        std::string file;
        std::uint64_t end = 0;
        bool status = false;
        std::string payload; // a status message's
        bool acked = false;
    };
    enum class State { Idle, Connecting, Connected };

    bool connect();
    void startSession();
    void fail(const std::string &why);
    void teardown();
    bool fill();
    bool publish(const Message &message);
    void advanceCheckpoint();
    void saveCheckpoint(bool force);
    void log(const std::string &text) const;
    bool caughtUp() const;

    Options options_;
    std::string recordsTopic_, statusTopic_, broker_;
    State state_ = State::Idle;
    mosquitto *mosq_ = nullptr;
    Clock::time_point nextAttempt_{};
    Clock::time_point connectDeadline_{};
    std::chrono::milliseconds retry_;
    bool failed_ = false;
    std::string failure_;
    bool everConnected_ = false;

    Checkpoint checkpoint_;
    CheckpointWriter checkpointWriter_;
    bool checkpointDirty_ = false;
    Clock::time_point checkpointWritten_{};
    std::unique_ptr<scanlog::Follower> follower_;
    std::unique_ptr<Batcher> batcher_;
    bool moreToRead_ = true;
    Clock::time_point nextRead_{}; // a file that grows is looked at no sooner
    std::deque<InFlight> inFlight_;
    std::string lastFollowError_;
};

} // namespace tarvik::publish

#endif
