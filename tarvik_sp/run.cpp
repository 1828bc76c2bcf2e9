// SPDX-License-Identifier: MIT
// A run's start, its commands during the run, and its end.
#include "tarvik_sp/run.h"

#include "tarvik_sp/run_reader.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace tarvik::sp {

namespace proto = tarvik::protocol;

namespace {

// A board that resets when its port is opened hears nothing while its
// bootloader holds the line (about a second) and then sends its identity
// unasked; an instrument that was on already answers the first *IDN?. The
// identity is waited for this long in all, *IDN? asked again each interval
// in case the unasked line was lost.
constexpr auto kIdentityWait = std::chrono::milliseconds(2500);
constexpr auto kIdentifyInterval = std::chrono::milliseconds(750);
// A STOP sent while giving up a start is not waited for; it only gets this
// long to leave.
constexpr auto kAbandonTimeout = std::chrono::milliseconds(100);
constexpr std::size_t kReadChunk = 4096;

std::string refusal(const std::string &commandLine, const proto::Reply &reply)
{
    std::string step = "the instrument refused " + commandLine;
    if (!reply.reason.empty())
        step += " (" + reply.reason + ")";
    return step;
}

// The instrument may have started; leave it stopped for the next run.
void abandonStart(int fd)
{
    writeLine(fd, proto::formatStopCommand(), Clock::now() + kAbandonTimeout, "cannot send STOP");
}

Reason refusedReason(const std::string &commandLine)
{
    return proto::parseCommand(commandLine).kind == proto::Command::Kind::Average ? Reason::AverageRefused
                                                                                  : Reason::Refused;
}

} // namespace

Run::Run(int portIndex, int average, const tarvik::ports::Mapping &mapping)
    : average_(average), from_(tarvik::ports::describe(mapping)),
      shared_(tarvik::ports::portName(portIndex), mapping.device)
{}

Run::~Run()
{
    end(RunEnd::WithoutStop);
    for (int &fd : shared_.stopPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void Run::post(MessageKind kind, Reason reason, const std::string &what) const
{
    postMessage(kind, reason, shared_.messageLine(what));
}

bool Run::start(Clock::time_point deadline)
{
    // A wrong device is the commonest reason, so the reason says where the
    // device came from: the environment, which file and line, or the default.
    const auto fail = [this](const Status &status) {
        postMessage(MessageKind::Note, status.reason,
                    "Tarvik_SP: " + shared_.name + " (" + shared_.device + ", from " + from_ + "): " + status.text());
        return false;
    };
    if (pipe2(shared_.stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(Status::failure("cannot prepare the reader thread", errno));
    if (Status status = shared_.port.open(shared_.device); !status.ok())
        return fail(status);
    const auto stepDeadline = [deadline] {
        const auto until = Clock::now() + kReplyTimeout;
        return until < deadline ? until : deadline;
    };

    if (Status status = identify(deadline); !status.ok())
        return fail(status);
    if (average_ > 0) {
        if (Status status = exchange(proto::formatAverageCommand(average_), stepDeadline(), deadline); !status.ok())
            return fail(status);
    }
    // From here on the instrument may be running: a failure stops it again.
    if (Status status = exchange(proto::formatRunCommand(), stepDeadline(), deadline); !status.ok()) {
        abandonStart(shared_.port.fd());
        return fail(status);
    }

    log_ = std::make_unique<ScanLog>();
    Status status = log_->create(scanLogFolder());
    if (status.ok()) {
        status = log_->writeHeader(LogHeader{isoTimeNow(), shared_.name, shared_.device, identity_, average_});
        if (!status.ok())
            log_->discard();
    }
    const std::string path = log_->path();
    if (status.ok()) {
        // The hand-over: from here on the log, the scanner and what was
        // read are the reader's, which its thread owns. A thread that cannot
        // start destroys its reader unrun, and with it the log.
        auto reader = std::make_unique<RunReader>(shared_, std::move(log_), std::move(scanner_), std::move(unread_));
        try {
            thread_ = std::thread(&RunReader::run, std::move(reader));
        } catch (const std::system_error &failure) {
            status = Status::failure("cannot start the reader thread", failure.code().value());
        }
    }
    if (!status.ok()) {
        abandonStart(shared_.port.fd());
        return fail(status);
    }
    // Said once the file exists, so that a program can name it to the
    // operator by its full path.
    post(MessageKind::Note, Reason::ScanLog, "logging to " + path);
    return true;
}

Status Run::identify(Clock::time_point deadline)
{
    const auto waitEnd = std::min(Clock::now() + kIdentityWait, deadline);
    for (;;) {
        const auto askedUntil = std::min(Clock::now() + kIdentifyInterval, waitEnd);
        Status status = exchange(proto::formatIdentifyCommand(), askedUntil, deadline);
        const bool unanswered = status.failed && status.error == ETIMEDOUT;
        if (!unanswered || Clock::now() >= waitEnd)
            return status;
    }
}

Status Run::exchange(const std::string &commandLine, Clock::time_point until, Clock::time_point deadline)
{
    const int fd = shared_.port.fd();
    if (Status status = writeLine(fd, commandLine, deadline, "cannot send " + commandLine); !status.ok())
        return status;
    const bool identify = commandLine == proto::kIdentifyCommand;
    proto::LineView line;
    char buffer[kReadChunk];
    for (;;) {
        // What an earlier step read after its answer comes first.
        const char *pos = unread_.data();
        const char *const end = pos + unread_.size();
        while (scanner_.next(pos, end, line)) {
            if (line.kind != proto::Line::Kind::Text)
                continue;
            proto::Identity parsed;
            // An instrument that has just booted sends its identity unasked:
            // as good an answer as any.
            if (identify && proto::parseIdentity(line.text, parsed)) {
                identity_ = line.text;
                unread_.erase(0, static_cast<std::size_t>(pos - unread_.data()));
                return Status::success();
            }
            proto::Reply reply;
            if (proto::parseReply(line.text, commandLine, reply)) {
                unread_.erase(0, static_cast<std::size_t>(pos - unread_.data()));
                if (!reply.ok)
                    return Status::failure(refusal(commandLine, reply), 0, Status::Subject::Other,
                                           refusedReason(commandLine));
                return Status::success();
            }
        }
        unread_.clear();
        const ReadResult read = readSome(fd, buffer, sizeof buffer, until);
        switch (read.outcome) {
        case ReadResult::Outcome::Data:
            unread_.assign(buffer, read.size);
            break;
        case ReadResult::Outcome::TimedOut:
            return Status::portFailure("no answer to " + commandLine, ETIMEDOUT);
        case ReadResult::Outcome::Lost:
        case ReadResult::Outcome::Woken:
            return Status::portFailure("no answer to " + commandLine, read.error);
        }
    }
}

Status Run::command(const std::string &commandLine, Clock::duration timeout, proto::Reply &reply)
{
    const auto deadline = Clock::now() + timeout;
    Status lost = Status::portFailure(commandLine + " was not acknowledged", EIO);
    {
        std::lock_guard<std::mutex> lock(shared_.mutex);
        if (shared_.ended)
            return lost;
        shared_.pending = RunShared::Pending();
        shared_.pending.armed = true;
        shared_.pending.command = commandLine;
    }
    Status status;
    {
        std::lock_guard<std::mutex> lock(shared_.portMutex);
        const int fd = shared_.port.fd();
        status = fd < 0 ? lost : writeLine(fd, commandLine, deadline, commandLine + " was not acknowledged");
    }
    std::unique_lock<std::mutex> lock(shared_.mutex);
    if (status.ok())
        shared_.changed.wait_until(lock, deadline, [this] { return shared_.pending.answered || shared_.ended; });
    const bool answered = shared_.pending.answered;
    reply = shared_.pending.reply;
    shared_.pending = RunShared::Pending();
    if (answered)
        return reply.ok ? Status::success()
                        : Status::failure(refusal(commandLine, reply), 0, Status::Subject::Other,
                                          refusedReason(commandLine));
    if (!status.ok())
        return status;
    return shared_.ended ? lost : Status::portFailure(commandLine + " was not acknowledged", ETIMEDOUT);
}

bool Run::hasEnded()
{
    std::lock_guard<std::mutex> lock(shared_.mutex);
    return shared_.ended;
}

void Run::end(RunEnd reason)
{
    std::vector<RunShared::Held> held;
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(shared_.mutex);
            shared_.endRequested = true;
            shared_.endRequest = reason;
        }
        const char wake = 1;
        // One byte into an empty pipe cannot fail for want of room; if the
        // thread has ended already, nobody reads it, and nobody needs to.
        [[maybe_unused]] const ssize_t ignored = ::write(shared_.stopPipe[1], &wake, 1);
        thread_.join();
        std::lock_guard<std::mutex> lock(shared_.mutex);
        held.swap(shared_.heldMessages);
    }
    {
        std::lock_guard<std::mutex> lock(shared_.portMutex);
        shared_.port.close();
    }
    // Said by the thread that waited for the reader, where the entry
    // point holds it back until its locks are released.
    for (const RunShared::Held &message : held)
        postMessage(message.kind, message.reason, message.line);
}

} // namespace tarvik::sp
