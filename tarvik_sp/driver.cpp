// SPDX-License-Identifier: MIT
// The entry points' work: which port and averaging the next run gets, and
// starting, commanding and ending runs.
#include "tarvik_sp/driver.h"

#include "ports/ports.h"
#include "protocol/syntax.h"
#include "tarvik_sp/messages.h"
#include "tarvik_sp/run.h"

namespace tarvik::sp {

namespace proto = tarvik::protocol;

namespace {

// All of EX_Run's steps together: room for a board's reset on open (see
// Run::identify), and still a silent instrument fails within 3 s.
constexpr auto kStartBudget = std::chrono::milliseconds(3000);

} // namespace

Driver::Driver() = default;

Driver::~Driver()
{
    // The program is ending (or unloading the library): its handler may be
    // gone already, and is not called again.
    closeMessages();
    // A run still active: close the log properly rather than leave the
    // thread to be killed.
    std::lock_guard<std::mutex> lock(mutex_);
    if (run_)
        run_->end(RunEnd::WithoutStop);
    run_.reset();
}

void Driver::releaseEndedRun()
{
    if (!run_)
        return;
    run_->end(RunEnd::PortLost);
    run_.reset();
}

bool Driver::run()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (run_ && !run_->hasEnded())
        return true;
    releaseEndedRun();
    // Read at each start, so that an assignment made meanwhile counts.
    const tarvik::ports::Mappings mappings = tarvik::ports::resolve();
    for (const std::string &note : mappings.notes)
        postMessage(MessageKind::Note, Reason::PortsFile, "Tarvik_SP: " + note);
    auto run = std::make_unique<Run>(portIndex_, average_, mappings.ports[static_cast<std::size_t>(portIndex_)]);
    if (!run->start(Clock::now() + kStartBudget))
        return false;
    run_ = std::move(run);
    return true;
}

bool Driver::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!run_)
        return true;
    if (run_->hasEnded()) {
        releaseEndedRun();
        return true;
    }
    proto::Reply reply;
    Status status = run_->command(proto::formatStopCommand(), kReplyTimeout, reply);
    if (status.ok()) {
        run_->end(RunEnd::Stopped);
        run_.reset();
        return true;
    }
    if (run_->hasEnded()) {
        releaseEndedRun();
        return true;
    }
    status.step += ", the run goes on";
    run_->post(MessageKind::Note, status.reason, status.text());
    return false;
}

bool Driver::setPort(int index)
{
    if (index < 0 || index >= tarvik::ports::kPortCount)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    portIndex_ = index;
    return true;
}

bool Driver::setAverage(int average)
{
    if (!proto::isValidAverage(average)) {
        postMessage(MessageKind::Note, Reason::AverageRefused,
                    "Tarvik_SP: averaging " + std::to_string(average) + " is outside " +
                        std::to_string(proto::kMinAverage) + " to " + std::to_string(proto::kMaxAverage) +
                        ", not sent");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!run_ || run_->hasEnded()) {
        average_ = average;
        return true;
    }
    proto::Reply reply;
    // The reader thread notes an accepted value in the log itself.
    const Status status = run_->command(proto::formatAverageCommand(average), kReplyTimeout, reply);
    if (status.ok()) {
        average_ = average;
        return true;
    }
    // The instrument keeps what it had, and so does the next start.
    run_->post(MessageKind::Note, status.reason, status.text());
    return false;
}

} // namespace tarvik::sp
