// SPDX-License-Identifier: MIT
// tarvik-sim: a stand-in for the instrument on a pseudo-terminal, for
// trying the console and testing the driver library without hardware.
// Prints the device to open as its first line, then serves it until SIGINT
// or SIGTERM.
#include "protocol/lines.h"
#include "simulator/instrument.h"
#include "simulator/options.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
namespace proto = tarvik::protocol;
using tarvik::sim::Instrument;
using tarvik::sim::Options;

// Beyond this much unsent output, answers and records are dropped (and
// counted), as an instrument's full buffer would: a host that does not read
// cannot make the simulator grow.
constexpr std::size_t kOutputLimit = std::size_t{64} * 1024;
// Answers may go this far beyond it, so that records never crowd them out.
constexpr std::size_t kAnswerRoom = std::size_t{64} * 1024;
// Reads of commands per turn of the loop, so that a host that writes without
// pause still gets its records and answers sent.
constexpr int kReadsPerTurn = 16;
// The pseudo-terminals' devices: a link to one of them that no longer
// exists is one a simulator left behind.
constexpr std::string_view kPtyFolder = "/dev/pts/";
// While no program has the device open, the master end reports a hang-up
// at once on every poll; look again this often instead.
constexpr int kDetachedPollMs = 50;
// After the last record before an unplug, time for the host to read it.
constexpr auto kUnplugGrace = std::chrono::milliseconds(200);

int signalPipe[2] = {-1, -1};

extern "C" void onSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(signalPipe[1], &byte, 1);
    errno = saved;
}

int openMaster(std::string &slaveName)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return -1;
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        close(master);
        return -1;
    }
    const char *name = ptsname(master);
    if (!name) {
        close(master);
        return -1;
    }
    slaveName = name;
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // Set through the master, these are the far end's settings: without
    // them its line discipline would echo every record back as a command
    // and turn CR LF into LF LF until the host configures the line.
    termios settings{};
    if (tcgetattr(master, &settings) == 0) {
        cfmakeraw(&settings);
        tcsetattr(master, TCSANOW, &settings);
    }
    return master;
}

// What the symbolic link at path points to; empty if it is none.
std::string linkTarget(const std::string &path)
{
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// Makes path a link to the device. Only an absent path, or a link that an
// earlier simulator left to a pseudo-terminal that is gone, is replaced.
bool makeLink(const std::string &path, const std::string &device)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        const std::string target = linkTarget(path);
        const bool stale = S_ISLNK(st.st_mode) && target.compare(0, kPtyFolder.size(), kPtyFolder) == 0 &&
                           ::access(target.c_str(), F_OK) != 0 && errno == ENOENT;
        if (!stale) {
            std::fprintf(stderr, "tarvik-sim: --link %s: %s, not replaced\n", path.c_str(),
                         S_ISLNK(st.st_mode) ? "the link is not a simulator's stale one" : "the path exists");
            return false;
        }
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            std::fprintf(stderr, "tarvik-sim: cannot remove the stale link %s: %s\n", path.c_str(),
                         std::strerror(errno));
            return false;
        }
    } else if (errno != ENOENT) {
        std::fprintf(stderr, "tarvik-sim: --link %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    // Fails rather than replaces whatever appeared meanwhile.
    if (symlink(device.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "tarvik-sim: cannot link %s to %s: %s\n", path.c_str(), device.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

class Simulator {
public:
    Simulator(const Options &options, std::FILE *log, int master)
        : options_(options), instrument_(options, log), master_(master), start_(Clock::now()),
          // Then main has made the far end report a hang-up until a host opens
          // it, so that the first opening is seen like every later one.
          attached_(!options.resetOnOpen)
    {}

    int serve();

private:
    std::uint64_t instrumentMs() const
    {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
    }
    // Returns false when the far end has no program on it any more.
    bool readCommands();
    // Appends lines to the output, or drops them when it is full.
    void queue(const std::string &lines, std::size_t limit);
    void noteDrained();
    bool flushOutput();
    void makeRecords();
    int pollTimeout() const;

    Options options_;
    Instrument instrument_;
    int master_;
    Clock::time_point start_;
    proto::LineAssembler assembler_;
    std::string output_;
    std::uint64_t dropped_ = 0; // lines dropped since the output was last drained
    // A device never opened yet does not report a hang-up; one that was
    // opened and closed again does, until it is opened again.
    bool attached_;
    // Restarted by the host's opening: deaf and silent until bootEnd_.
    bool booting_ = false;
    Clock::time_point bootEnd_;
    Clock::time_point nextRecord_;
    bool wasStreaming_ = false;
    bool unplugging_ = false;
    Clock::time_point unplugAt_;
};

bool Simulator::readCommands()
{
    char buffer[4096];
    for (int reads = 0; reads < kReadsPerTurn; ++reads) {
        const ssize_t got = read(master_, buffer, sizeof buffer);
        if (got > 0 && booting_) {
            // Lost, as on a board in its bootloader.
            instrument_.note("lost %zd bytes while restarting", got);
            continue;
        }
        if (got > 0) {
            assembler_.feed(buffer, static_cast<std::size_t>(got));
            proto::Line line;
            std::string answer;
            while (assembler_.next(line)) {
                answer.clear();
                instrument_.receive(line, answer);
                queue(answer, kOutputLimit + kAnswerRoom);
            }
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // EIO: the last program holding the far end has closed it.
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

void Simulator::queue(const std::string &lines, std::size_t limit)
{
    if (lines.empty())
        return;
    if (output_.size() + lines.size() <= limit) {
        output_ += lines;
        return;
    }
    if (dropped_ == 0)
        instrument_.note("output full: the host is not reading, lines are dropped");
    ++dropped_;
}

void Simulator::noteDrained()
{
    if (dropped_ == 0 || output_.size() > kOutputLimit / 2)
        return;
    instrument_.note("dropped %llu lines the host did not read", static_cast<unsigned long long>(dropped_));
    dropped_ = 0;
}

bool Simulator::flushOutput()
{
    while (!output_.empty()) {
        const ssize_t written = write(master_, output_.data(), output_.size());
        if (written > 0) {
            output_.erase(0, static_cast<std::size_t>(written));
            noteDrained();
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        return written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

void Simulator::makeRecords()
{
    const bool streaming = instrument_.streaming();
    const auto now = Clock::now();
    if (streaming && !wasStreaming_)
        nextRecord_ = now;
    wasStreaming_ = streaming;
    if (!streaming || !attached_)
        return;
    if (options_.maxRate) {
        while (instrument_.streaming() && output_.size() < kOutputLimit)
            instrument_.emitRecord(instrumentMs(), output_);
        return;
    }
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options_.rate));
    // Behind by more than a second (the host was away, or did not read):
    // pick up from now rather than burst out everything missed.
    if (now - nextRecord_ > std::chrono::seconds(1))
        nextRecord_ = now;
    std::string record;
    while (nextRecord_ <= now && instrument_.streaming()) {
        // Made even when it cannot be sent: its number is gone, as on an
        // instrument whose buffer overflows.
        record.clear();
        instrument_.emitRecord(instrumentMs(), record);
        queue(record, kOutputLimit);
        nextRecord_ += period;
    }
}

int Simulator::pollTimeout() const
{
    if (unplugging_)
        return 10;
    if (!attached_)
        return kDetachedPollMs;
    if (booting_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(bootEnd_ - Clock::now()).count();
        return left < 0 ? 0 : static_cast<int>(left);
    }
    if (!instrument_.streaming())
        return -1;
    if (options_.maxRate)
        return output_.size() < kOutputLimit ? 0 : -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextRecord_ - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

int Simulator::serve()
{
    for (;;) {
        pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {master_, 0, 0}};
        if (attached_)
            fds[1].events = static_cast<short>(POLLIN | (output_.empty() ? 0 : POLLOUT));
        const int ready = poll(fds, attached_ ? 2 : 1, pollTimeout());
        if (ready < 0 && errno != EINTR) {
            std::perror("tarvik-sim: poll");
            return 1;
        }
        if ((fds[0].revents & POLLIN) != 0)
            return 0;

        if (!attached_) {
            pollfd probe{master_, POLLIN, 0};
            if (poll(&probe, 1, 0) >= 0 && (probe.revents & POLLHUP) == 0) {
                attached_ = true;
                instrument_.note("host attached");
                if (options_.resetOnOpen) {
                    instrument_.restart();
                    output_.clear();
                    booting_ = true;
                    bootEnd_ = Clock::now() + std::chrono::milliseconds(options_.bootMs);
                    instrument_.note("restarted, silent for %d ms", options_.bootMs);
                }
            }
        } else if (fds[1].revents != 0) {
            bool alive = true;
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                alive = readCommands();
            if (alive && (fds[1].revents & POLLOUT) != 0)
                alive = flushOutput();
            if (!alive) {
                attached_ = false;
                // Whatever was still going out was for the host that left.
                output_.clear();
                assembler_.clear();
                instrument_.note("host left");
                continue;
            }
        }

        if (booting_ && Clock::now() >= bootEnd_) {
            booting_ = false;
            // The instrument's clock starts with it.
            start_ = Clock::now();
            std::string identity;
            instrument_.announce(identity);
            if (attached_)
                queue(identity, kOutputLimit + kAnswerRoom);
        }
        if (unplugging_) {
            if (Clock::now() >= unplugAt_)
                return 0;
            continue;
        }
        if (attached_)
            makeRecords();
        if (instrument_.unplugDue() && !unplugging_) {
            // Half a record, as when a cable is pulled mid-line.
            output_ += "S," + std::to_string(instrument_.recordsSent() + 1) + ",";
            flushOutput();
            instrument_.note("unplugged after %llu records",
                             static_cast<unsigned long long>(instrument_.recordsSent()));
            unplugging_ = true;
            unplugAt_ = Clock::now() + kUnplugGrace;
            continue;
        }
        if (attached_ && !output_.empty() && !flushOutput()) {
            attached_ = false;
            output_.clear();
            assembler_.clear();
            instrument_.note("host left");
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (const std::optional<int> status = tarvik::sim::parseOptions(argc, argv, options))
        return *status;

    std::FILE *log = nullptr;
    if (!options.log.empty()) {
        log = std::fopen(options.log.c_str(), "ae");
        if (!log) {
            std::fprintf(stderr, "tarvik-sim: cannot open %s: %s\n", options.log.c_str(), std::strerror(errno));
            return 1;
        }
    }

    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("tarvik-sim: pipe");
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::string slaveName;
    const int master = openMaster(slaveName);
    if (master < 0) {
        std::perror("tarvik-sim: cannot open a pseudo-terminal");
        return 1;
    }
    if (!options.link.empty()) {
        if (!makeLink(options.link, slaveName)) {
            close(master);
            return 1;
        }
    }
    if (options.resetOnOpen) {
        // Opened and closed once, the far end reports a hang-up until a host
        // opens it; never opened, it reports none.
        const int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave >= 0)
            close(slave);
    }
    std::printf("%s\n", slaveName.c_str());
    std::fflush(stdout);

    Simulator simulator(options, log, master);
    const int status = simulator.serve();

    close(master);
    if (!options.link.empty() && linkTarget(options.link) == slaveName)
        unlink(options.link.c_str());
    if (log)
        std::fclose(log);
    return status;
}
