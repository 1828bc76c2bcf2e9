// The serial line to the instrument: which device a COM port is, opening it
// exclusively at 115200 8N1 raw, and writing with a deadline.
#ifndef TARVIK_SP_SERIAL_PORT_H
#define TARVIK_SP_SERIAL_PORT_H

#include <chrono>
#include <string>
#include <string_view>

namespace tarvik::sp {

using Clock = std::chrono::steady_clock;

inline constexpr int kPortCount = 5; // COM1 .. COM5

// "COM<index + 1>"
std::string portName(int index);
// The device behind COM<index + 1>: $TARVIK_SP_COM<n> when set and not
// empty, else /dev/ttyS<index>.
std::string portDevice(int index);

class SerialPort {
public:
    SerialPort() = default;
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;
    ~SerialPort();

    // Opens and configures the device. On failure nothing stays open, and
    // step and error tell what failed (error is an errno value).
    bool open(const std::string &device, std::string &step, int &error);
    void close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool exclusive_ = false; // whether TIOCEXCL was set by this object
};

// Writes all of data to a non-blocking descriptor, waiting for room until
// the deadline. Returns 0 or an errno value (ETIMEDOUT at the deadline).
int writeAll(int fd, std::string_view data, Clock::time_point deadline);

// Milliseconds from now to the deadline for poll(): never negative.
int millisecondsUntil(Clock::time_point deadline);

} // namespace tarvik::sp

#endif
