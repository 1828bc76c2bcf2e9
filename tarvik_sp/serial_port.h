// SPDX-License-Identifier: MIT
// The serial line to the instrument: opening a COM port's device
// exclusively at 115200 8N1 raw, writing with a deadline, and the one read
// step that both the start and the reader thread use.
#ifndef TARVIK_SP_SERIAL_PORT_H
#define TARVIK_SP_SERIAL_PORT_H

#include "tarvik_sp/status.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik::sp {

using Clock = std::chrono::steady_clock;

class SerialPort {
public:
    SerialPort() = default;
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;
    ~SerialPort();

    // Opens and configures the device. On failure nothing stays open.
    Status open(const std::string &device);
    void close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool exclusive_ = false; // whether TIOCEXCL was set by this object
};

// Writes one line of the protocol (bare, as the formatters make it) and its
// line end to a non-blocking descriptor, waiting for room until the deadline
// (ETIMEDOUT then); step names the failure. Every line the library sends
// goes out here.
Status writeLine(int fd, std::string_view line, Clock::time_point deadline, const std::string &step);

struct ReadResult {
    enum class Outcome {
        Data,     // size bytes are in the buffer
        TimedOut, // the deadline came first
        Woken,    // wakeFd became readable
        Lost,     // end of file, a hang-up or an error: the line is gone; see error
    };
    Outcome outcome = Outcome::TimedOut;
    std::size_t size = 0;
    int error = 0; // for Lost: an errno value or kHungUp
};

// Waits for bytes on a non-blocking descriptor until the deadline
// (Clock::time_point::max() for none) or until wakeFd (when not -1) becomes
// readable, and reads what is there. An interrupted wait or read is taken up
// again; end of file or a hang-up is the end of the line, never "no data
// yet".
ReadResult readSome(int fd, char *buffer, std::size_t size, Clock::time_point deadline, int wakeFd = -1);

// After a read that put got bytes into the buffer: reads on without waiting
// while each read takes a terminal's buffer's worth (kTerminalChunk) and
// there is room for as much again, so that bytes already waiting are taken
// in one batch. The outcome is Data, with size the bytes now in the buffer;
// or Lost, with the same size and the line's end in error, when end of file,
// a hang-up or an error came meanwhile: the bytes before it still count.
inline constexpr std::size_t kTerminalChunk = 4095;
ReadResult readMore(int fd, char *buffer, std::size_t size, std::size_t got);

// Milliseconds from now to the deadline for poll(): never negative.
int millisecondsUntil(Clock::time_point deadline);

} // namespace tarvik::sp

#endif
