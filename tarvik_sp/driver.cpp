// The driver's runs: starting one step by step with bounded waits, the reader
// thread that logs the records, hands replies to the caller and notices a
// lost port, and the ways a run ends.
#include "driver.h"

#include "protocol.h"
#include "scan_log.h"
#include "serial_port.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tarvik::sp {

namespace proto = tarvik::protocol;

namespace {

// Each command's answer may take this long.
constexpr auto kReplyTimeout = std::chrono::milliseconds(1000);
// All of EX_Run's steps together, so that the caller never waits 2 s.
constexpr auto kStartBudget = std::chrono::milliseconds(1500);
// A STOP sent while giving up a start is not waited for; it only gets this
// long to leave.
constexpr auto kAbandonTimeout = std::chrono::milliseconds(100);
constexpr std::size_t kReadChunk = 4096;
// Stands for "read returned 0" where errno values are passed around.
constexpr int kEndOfFile = -1;

// For both forms of strerror_r: the GNU one returns the text, the POSIX one
// fills the buffer.
[[maybe_unused]] const char *strerrorResult(int, const char *buffer)
{
    return buffer;
}
[[maybe_unused]] const char *strerrorResult(const char *result, const char *)
{
    return result;
}

std::string errorText(int error)
{
    if (error == kEndOfFile)
        return "end of file: the line was hung up";
    char buffer[256] = "";
    std::string text = strerrorResult(strerror_r(error, buffer, sizeof buffer), buffer);
    if (error == EACCES)
        text += " (serial ports are for members of the \"dialout\" group: add the user to it"
                " and log in again)";
    return text;
}

// Straight to the descriptor: no stdio locks, which makes it safe from the
// reader thread and during the teardown at exit.
void writeStderr(std::string line)
{
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

timespec realtimeNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

} // namespace

enum class EndReason { Stopped, WithoutStop, PortLost };

class Run {
public:
    Run(int portIndex, int average) : average_(average), name_(portName(portIndex)), device_(portDevice(portIndex)) {}
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;
    ~Run()
    {
        end(EndReason::WithoutStop);
        for (int &fd : stopPipe_) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    }

    // Every step up to a running reader thread. On failure the reason is
    // on standard error, the instrument is asked to stop if it was started,
    // and no scan log is left.
    bool start(Clock::time_point deadline);
    // Sends a command line and waits for the reader thread to hand over its
    // reply. Returns 0 with the reply, or an errno value.
    int command(const std::string &line, Clock::duration timeout, proto::Reply &reply, int average = 0);
    bool hasEnded()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }
    // Asks the reader thread to end the run (if it has not ended by
    // itself), waits for it, and closes the port.
    void end(EndReason reason);
    void report(const std::string &what, int error) const
    {
        std::string line = "Tarvik_SP: " + name_ + " (" + device_ + "): " + what;
        if (error != 0)
            line += ": " + errorText(error);
        writeStderr(std::move(line));
    }

private:
    // For the start only, before the reader thread exists: waits for an
    // identity (wantIdentity; or an ERR instead) or a reply line and skips
    // all others, such as records still in flight from an earlier run.
    int awaitLine(Clock::time_point until, bool wantIdentity, std::string &identity, proto::Reply &reply);
    void abandonStart();
    void readerMain();
    void takeLines(const timespec &received, std::string &batch);
    void handOver(const proto::Reply &reply, const std::string &stamp, std::string &batch);
    // Empties text once written, keeping its capacity for the next batch.
    void writeToLog(std::string &text);
    void finishLog(EndReason reason, const std::string &lostText);

    const int average_;
    const std::string name_;
    const std::string device_;

    SerialPort port_;
    std::mutex portMutex_;       //!< Protects port_ against the reader closing it while a caller writes
    int stopPipe_[2] = {-1, -1}; // the reader's wake-up for an end request
    std::thread thread_;

    // Used by start() and, once the thread runs, by the reader thread only.
    ScanLog log_;
    proto::LineAssembler assembler_;
    proto::RecordChecker checker_;
    std::string identity_;
    bool logFailed_ = false;

    std::mutex mutex_;                //!< Protects pending_, ended_ and endRequest_
    std::condition_variable changed_; //!< Signalled when a reply is handed over or the run ended
    struct Pending {
        bool armed = false;    // a caller waits for a reply
        bool answered = false; // the reader has put it in reply
        proto::Reply reply;
        int average = 0; // for AVG: the value, noted in the log once accepted
    } pending_;
    bool ended_ = false; // the reader thread has finished
    EndReason endRequest_ = EndReason::WithoutStop;
};

bool Run::start(Clock::time_point deadline)
{
    if (pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        report("cannot prepare the reader thread", errno);
        return false;
    }
    std::string step;
    int error = 0;
    if (!port_.open(device_, step, error)) {
        report(step, error);
        return false;
    }
    const int fd = port_.fd();
    const auto stepDeadline = [deadline] {
        const auto until = Clock::now() + kReplyTimeout;
        return until < deadline ? until : deadline;
    };
    proto::Reply reply;

    error = writeAll(fd, proto::formatIdentifyCommand(), deadline);
    if (error != 0) {
        report("cannot send *IDN?", error);
        return false;
    }
    error = awaitLine(stepDeadline(), true, identity_, reply);
    if (error != 0) {
        report("no answer to *IDN?", error);
        return false;
    }
    if (identity_.empty()) {
        report("the instrument refused *IDN? (" + reply.reason + ")", 0);
        return false;
    }

    if (average_ > 0) {
        const std::string command = proto::formatAverageCommand(average_);
        const std::string shown = command.substr(0, command.size() - 2);
        error = writeAll(fd, command, deadline);
        if (error != 0) {
            report("cannot send " + shown, error);
            return false;
        }
        error = awaitLine(stepDeadline(), false, identity_, reply);
        if (error != 0) {
            report("no answer to " + shown, error);
            return false;
        }
        if (!reply.ok) {
            report("the instrument refused " + shown + " (" + reply.reason + ")", 0);
            return false;
        }
    }

    error = writeAll(fd, proto::formatRunCommand(), deadline);
    if (error != 0) {
        report("cannot send RUN", error);
        abandonStart();
        return false;
    }
    error = awaitLine(stepDeadline(), false, identity_, reply);
    if (error != 0 || !reply.ok) {
        if (error != 0)
            report("no answer to RUN", error);
        else
            report("the instrument refused RUN (" + reply.reason + ")", 0);
        abandonStart();
        return false;
    }

    const std::string folder = scanLogFolder();
    error = log_.create(folder);
    if (error != 0) {
        report("cannot create a scan log in " + folder, error);
        abandonStart();
        return false;
    }
    const std::string header = "# Tarvik scan log\n# started: " + isoTimeNow() + "\n# port: " + name_ + " (" + device_ +
                               ")\n# instrument: " + identity_ + "\n# averaging: " +
                               (average_ > 0 ? std::to_string(average_) : std::string("instrument default")) +
                               "\n# columns: received,seq,instrument_ms,values...\n";
    error = log_.write(header);
    if (error != 0) {
        report("cannot write the scan log " + log_.path(), error);
        log_.discard();
        abandonStart();
        return false;
    }

    try {
        thread_ = std::thread(&Run::readerMain, this);
    } catch (const std::system_error &failure) {
        report("cannot start the reader thread", failure.code().value());
        log_.discard();
        abandonStart();
        return false;
    }
    return true;
}

int Run::awaitLine(Clock::time_point until, bool wantIdentity, std::string &identity, proto::Reply &reply)
{
    const int fd = port_.fd();
    proto::Line line;
    char buffer[kReadChunk];
    for (;;) {
        while (assembler_.next(line)) {
            if (line.kind != proto::Line::Kind::Text)
                continue;
            proto::Identity parsed;
            if (wantIdentity && proto::parseIdentity(line.text, parsed)) {
                identity = line.text;
                return 0;
            }
            // An OK while identifying is a leftover of an earlier exchange;
            // an ERR is the answer.
            if (proto::parseReply(line.text, reply) && !(wantIdentity && reply.ok))
                return 0;
        }
        const int wait = millisecondsUntil(until);
        if (wait == 0)
            return ETIMEDOUT;
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, wait);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (ready == 0)
            continue;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            assembler_.feed(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0)
            return kEndOfFile;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if ((pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
                return EIO;
            continue;
        }
        return errno;
    }
}

void Run::abandonStart()
{
    // The instrument may have started; leave it stopped for the next run.
    writeAll(port_.fd(), proto::formatStopCommand(), Clock::now() + kAbandonTimeout);
}

int Run::command(const std::string &line, Clock::duration timeout, proto::Reply &reply, int average)
{
    const auto deadline = Clock::now() + timeout;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_)
            return EIO;
        pending_ = Pending();
        pending_.armed = true;
        pending_.average = average;
    }
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(portMutex_);
        error = port_.fd() < 0 ? EIO : writeAll(port_.fd(), line, deadline);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (error == 0)
        changed_.wait_until(lock, deadline, [this] { return pending_.answered || ended_; });
    const bool answered = pending_.answered;
    reply = pending_.reply;
    pending_ = Pending();
    if (answered)
        return 0;
    if (error != 0)
        return error;
    return ended_ ? EIO : ETIMEDOUT;
}

void Run::end(EndReason reason)
{
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            endRequest_ = reason;
        }
        const char wake = 1;
        // One byte into an empty pipe cannot fail for want of room; if the
        // thread has ended already, nobody reads it, and nobody needs to.
        [[maybe_unused]] const ssize_t ignored = ::write(stopPipe_[1], &wake, 1);
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(portMutex_);
    port_.close();
}

void Run::readerMain()
{
    std::string batch;
    // Records that came in with RUN's answer, before this thread existed.
    takeLines(realtimeNow(), batch);
    writeToLog(batch);

    const int fd = port_.fd();
    char buffer[kReadChunk];
    std::string lostText;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        const int ready = poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            lostText = errorText(errno);
            break;
        }
        if (fds[1].revents != 0)
            break;
        if (fds[0].revents == 0)
            continue;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            assembler_.feed(buffer, static_cast<std::size_t>(got));
            takeLines(realtimeNow(), batch);
            writeToLog(batch);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) == 0)
            continue;
        // End of file, a hang-up, or an error: the line is gone, and waiting
        // on it again would only spin.
        lostText = errorText(got == 0 ? kEndOfFile : (errno == EAGAIN ? EIO : errno));
        break;
    }

    EndReason reason = EndReason::PortLost;
    if (lostText.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        reason = endRequest_;
    }
    finishLog(reason, lostText);
    if (reason == EndReason::PortLost) {
        {
            std::lock_guard<std::mutex> lock(portMutex_);
            port_.close();
        }
        report("the port was lost, the run has ended (" + lostText + ")", 0);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

void Run::takeLines(const timespec &received, std::string &batch)
{
    std::string stamp;
    proto::Line line;
    while (assembler_.next(line)) {
        const std::uint64_t expected = checker_.expectedSeq();
        switch (checker_.check(line)) {
        case proto::RecordChecker::Outcome::Record: {
            if (stamp.empty())
                stamp = isoTime(received);
            const proto::Record &record = checker_.record();
            if (checker_.gapBefore())
                batch += "# gap: expected seq " + std::to_string(expected) + ", received " +
                         std::to_string(record.seq) + "\n";
            batch += stamp;
            batch += ',';
            batch.append(record.fields);
            batch += '\n';
            break;
        }
        case proto::RecordChecker::Outcome::Reply:
            if (stamp.empty())
                stamp = isoTime(received);
            handOver(checker_.reply(), stamp, batch);
            break;
        case proto::RecordChecker::Outcome::Identity:
        case proto::RecordChecker::Outcome::Blank:
        case proto::RecordChecker::Outcome::Rejected:
            break;
        }
    }
}

void Run::handOver(const proto::Reply &reply, const std::string &stamp, std::string &batch)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nobody waits: the late answer to a command whose caller gave up.
        if (!pending_.armed || pending_.answered)
            return;
        pending_.answered = true;
        pending_.reply = reply;
        if (reply.ok && pending_.average > 0)
            batch += "# averaging: " + std::to_string(pending_.average) + " from " + stamp + "\n";
    }
    changed_.notify_all();
}

void Run::writeToLog(std::string &text)
{
    if (text.empty())
        return;
    const int error = log_.write(text);
    text.clear();
    if (error != 0 && !logFailed_) {
        // Once is enough: the same cause would repeat for every record.
        logFailed_ = true;
        report("cannot write the scan log " + log_.path(), error);
    }
}

void Run::finishLog(EndReason reason, const std::string &lostText)
{
    if (assembler_.hasPartialLine())
        checker_.rejectIncomplete();
    std::string how;
    switch (reason) {
    case EndReason::Stopped:
        how = "stopped";
        break;
    case EndReason::WithoutStop:
        how = "ended without Stop";
        break;
    case EndReason::PortLost:
        how = "port lost (" + lostText + ")";
        break;
    }
    std::string footer =
        "# ended: " + isoTimeNow() + "\n# end: " + how + "\n# records: " + std::to_string(checker_.records()) +
        "\n# rejected lines: " + std::to_string(checker_.rejected()) + " (over-long " +
        std::to_string(checker_.rejectedOverlong()) + ", non-printable " +
        std::to_string(checker_.rejectedNonPrintable()) + ", malformed " +
        std::to_string(checker_.rejectedMalformed()) + ")\n# sequence gaps: " + std::to_string(checker_.gaps()) + "\n";
    writeToLog(footer);
    if (const int error = log_.finish(); error != 0)
        report("cannot save the scan log " + log_.path(), error);
}

// ---- Driver ----------------------------------------------------------------

Driver::Driver() = default;

Driver::~Driver()
{
    // The program is ending (or unloading the library) with a run active:
    // close the log properly rather than leave the thread to be killed.
    std::lock_guard<std::mutex> lock(mutex_);
    if (run_)
        run_->end(EndReason::WithoutStop);
    run_.reset();
}

void Driver::releaseEndedRun()
{
    if (!run_)
        return;
    run_->end(EndReason::PortLost);
    run_.reset();
}

bool Driver::run()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (run_ && !run_->hasEnded())
        return true;
    releaseEndedRun();
    auto run = std::make_unique<Run>(portIndex_, average_);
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
    const int error = run_->command(proto::formatStopCommand(), kReplyTimeout, reply);
    if (error == 0 && reply.ok) {
        run_->end(EndReason::Stopped);
        run_.reset();
        return true;
    }
    if (run_->hasEnded()) {
        releaseEndedRun();
        return true;
    }
    if (error == 0)
        run_->report("the instrument refused STOP (" + reply.reason + "), the run goes on", 0);
    else
        run_->report("STOP was not acknowledged, the run goes on", error);
    return false;
}

bool Driver::setPort(int index)
{
    if (index < 0 || index >= kPortCount)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    portIndex_ = index;
    return true;
}

bool Driver::setAverage(int average)
{
    if (!proto::isValidAverage(average)) {
        writeStderr("Tarvik_SP: averaging " + std::to_string(average) + " is outside " +
                    std::to_string(proto::kMinAverage) + " to " + std::to_string(proto::kMaxAverage) + ", not sent");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!run_ || run_->hasEnded()) {
        average_ = average;
        return true;
    }
    proto::Reply reply;
    const int error = run_->command(proto::formatAverageCommand(average), kReplyTimeout, reply, average);
    if (error == 0 && reply.ok) {
        average_ = average;
        return true;
    }
    // The instrument keeps what it had, and so does the next start.
    if (error == 0)
        run_->report("the instrument refused AVG " + std::to_string(average) + " (" + reply.reason + ")", 0);
    else
        run_->report("AVG " + std::to_string(average) + " was not acknowledged", error);
    return false;
}

} // namespace tarvik::sp
