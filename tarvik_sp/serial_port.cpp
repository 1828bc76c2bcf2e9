// SPDX-License-Identifier: MIT
// Opening and configuring the serial line to the instrument.
#include "tarvik_sp/serial_port.h"

#include "protocol/lines.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace tarvik::sp {

namespace {

// Slaves of Unix 98 pseudo-terminals have these major numbers.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

bool isPseudoTerminal(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned deviceMajor = major(st.st_rdev);
    return deviceMajor >= kPtySlaveMajorFirst && deviceMajor <= kPtySlaveMajorLast;
}

void makeRaw(termios &t)
{
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                        IXANY | INPCK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    // CLOCAL: the instrument's cable carries no modem lines worth waiting for.
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    // VMIN 1 makes a non-blocking read with nothing to read fail with EAGAIN,
    // so that a read of 0 bytes always means the line is gone.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

} // namespace

SerialPort::~SerialPort()
{
    close();
}

Status SerialPort::open(const std::string &device)
{
    close();
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Status::portFailure("cannot open the port", errno);
    const auto fail = [&](const char *what, int code) {
        if (exclusive_)
            ioctl(fd, TIOCNXCL);
        exclusive_ = false;
        ::close(fd);
        return Status::portFailure(what, code);
    };

    // The advisory lock is what keeps out a second program run by root,
    // which TIOCEXCL lets through. A file system without locks still has
    // TIOCEXCL, so only a lock held elsewhere is an error.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return fail("the port is in use by another program", EBUSY);

    termios settings{};
    if (tcgetattr(fd, &settings) != 0)
        return fail("not a serial port", errno);

    // A pseudo-terminal keeps its exclusive flag after its holder dies for as
    // long as the other end is open, which would lock out every later run
    // after a crash; there the advisory lock alone keeps others out.
    if (!isPseudoTerminal(fd) && ioctl(fd, TIOCEXCL) == 0)
        exclusive_ = true;

    const termios original = settings;
    makeRaw(settings);
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        if (errno != EINVAL)
            return fail("cannot configure the port", errno);
        // A line that cannot do the speed (or a pseudo-terminal refusing a
        // setting) is still worth a try at the speed it has.
        cfsetispeed(&settings, cfgetispeed(&original));
        cfsetospeed(&settings, cfgetospeed(&original));
        if (tcsetattr(fd, TCSANOW, &settings) != 0 && errno != EINVAL)
            return fail("cannot configure the port", errno);
    }
    // Whatever waited in the buffers belongs to an earlier user of the line.
    tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    return Status::success();
}

void SerialPort::close()
{
    if (fd_ < 0)
        return;
    if (exclusive_)
        ioctl(fd_, TIOCNXCL);
    exclusive_ = false;
    ::close(fd_);
    fd_ = -1;
}

int millisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > 60000 ? 60000 : static_cast<int>(left);
}

namespace {

// Writes all of data to a non-blocking descriptor, waiting for room until
// the deadline (ETIMEDOUT then). step names the failure.
Status writeAll(int fd, std::string_view data, Clock::time_point deadline, const std::string &step)
{
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written > 0) {
            data.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return Status::portFailure(step, errno);
        // No room (or a write of nothing): wait for the line to drain.
        const int wait = millisecondsUntil(deadline);
        if (wait == 0)
            return Status::portFailure(step, ETIMEDOUT);
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = poll(&pfd, 1, wait);
        if (ready < 0 && errno != EINTR)
            return Status::portFailure(step, errno);
        if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return Status::portFailure(step, EIO);
    }
    return Status::success();
}

} // namespace

Status writeLine(int fd, std::string_view line, Clock::time_point deadline, const std::string &step)
{
    std::string whole;
    whole.reserve(line.size() + protocol::kEndOfLine.size());
    whole.append(line);
    whole.append(protocol::kEndOfLine);
    return writeAll(fd, whole, deadline, step);
}

ReadResult readSome(int fd, char *buffer, std::size_t size, Clock::time_point deadline, int wakeFd)
{
    ReadResult result;
    for (;;) {
        const bool forever = deadline == Clock::time_point::max();
        const int wait = forever ? -1 : millisecondsUntil(deadline);
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = poll(fds, wakeFd >= 0 ? 2 : 1, wait);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            result.outcome = ReadResult::Outcome::Lost;
            result.error = errno;
            return result;
        }
        if (wakeFd >= 0 && fds[1].revents != 0) {
            result.outcome = ReadResult::Outcome::Woken;
            return result;
        }
        if (ready == 0) {
            // poll's wait is in whole milliseconds and capped: look at the
            // clock, not at poll, to tell whether the deadline has come.
            if (!forever && millisecondsUntil(deadline) == 0) {
                result.outcome = ReadResult::Outcome::TimedOut;
                return result;
            }
            continue;
        }
        const ssize_t got = ::read(fd, buffer, size);
        if (got > 0) {
            result.outcome = ReadResult::Outcome::Data;
            result.size = static_cast<std::size_t>(got);
            return result;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) == 0)
            continue;
        // End of file, a hang-up, or an error: waiting on the line again
        // would only spin.
        result.outcome = ReadResult::Outcome::Lost;
        result.error = got == 0 ? kHungUp : (errno == EAGAIN || errno == EWOULDBLOCK ? EIO : errno);
        return result;
    }
}

ReadResult readMore(int fd, char *buffer, std::size_t size, std::size_t got)
{
    // A terminal hands on at most its line buffer, 4 KiB less one, per read
    // while it is filling; a read that returns less has emptied it, and one
    // more would mostly say EAGAIN.
    ReadResult result;
    result.outcome = ReadResult::Outcome::Data;
    result.size = got;
    std::size_t last = got;
    while (last >= kTerminalChunk && size - result.size >= kTerminalChunk) {
        const ssize_t more = ::read(fd, buffer + result.size, size - result.size);
        if (more > 0) {
            result.size += static_cast<std::size_t>(more);
            last = static_cast<std::size_t>(more);
            continue;
        }
        if (more < 0 && errno == EINTR)
            continue;
        if (more < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // End of file, a hang-up or an error, as in readSome().
        result.outcome = ReadResult::Outcome::Lost;
        result.error = more == 0 ? kHungUp : errno;
        break;
    }
    return result;
}

} // namespace tarvik::sp
