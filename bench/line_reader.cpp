// SPDX-License-Identifier: MIT
// The reference for the reader thread's CPU per record: the least a reader
// of the instrument's stream does. It sends RUN, then reads the port 64 KiB
// at a time in blocking reads, finds the line ends with memchr and writes the
// whole lines to a file, for SECONDS; then STOP. No checks, no time stamps.
// With --poll it waits in poll() before each read, as a reader that must
// also watch for a stop does. Prints
//   records=<lines starting "S,"> cpu_s=<this thread's CPU> seconds=<s>
// Usage: bench_line_reader [--poll] SECONDS DEVICE OUTPUT
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "bench_line_reader: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            fail("cannot write");
        data += put;
        size -= std::size_t(put);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    const bool usePoll = argc > 1 && std::strcmp(argv[1], "--poll") == 0;
    if (usePoll) {
        --argc;
        ++argv;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_line_reader [--poll] SECONDS DEVICE OUTPUT\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const int port = open(argv[2], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port < 0)
        fail("cannot open the device");
    // Raw, as the library sets its port: no line discipline in the way.
    termios settings{};
    if (tcgetattr(port, &settings) != 0)
        fail("not a terminal");
    cfmakeraw(&settings);
    if (tcsetattr(port, TCSANOW, &settings) != 0)
        fail("cannot configure the device");
    const int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        fail("cannot create the output");

    std::vector<char> buffer(64 << 10);
    std::string partial; // a line cut by the end of a read, written with its end
    unsigned long long records = 0;
    writeAll(port, "RUN\r\n", 5);
    const double cpu0 = threadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(seconds);
    const auto isRecord = [](const char *line, std::size_t length) {
        return length >= 2 && line[0] == 'S' && line[1] == ',';
    };
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (usePoll) {
            pollfd pfd{port, POLLIN, 0};
            const int ready = poll(&pfd, 1, int(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                fail("cannot poll");
            if (ready == 0)
                continue;
        }
        const ssize_t got = ::read(port, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // end of file or a hang-up: the stream is over
        const char *p = buffer.data();
        const char *end = p + got;
        const char *newline = static_cast<const char *>(std::memchr(p, '\n', std::size_t(end - p)));
        if (!partial.empty()) {
            if (!newline) {
                partial.append(p, end);
                continue;
            }
            partial.append(p, newline + 1);
            records += isRecord(partial.data(), partial.size()) ? 1 : 0;
            writeAll(out, partial.data(), partial.size());
            partial.clear();
            p = newline + 1;
            newline = static_cast<const char *>(std::memchr(p, '\n', std::size_t(end - p)));
        }
        const char *whole = p;
        while (newline) {
            records += isRecord(p, std::size_t(newline - p)) ? 1 : 0;
            p = newline + 1;
            newline = static_cast<const char *>(std::memchr(p, '\n', std::size_t(end - p)));
        }
        writeAll(out, whole, std::size_t(p - whole));
        partial.assign(p, end);
    }
    const double cpu = threadCpuSeconds() - cpu0;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writeAll(port, "STOP\r\n", 6);
    std::printf("records=%llu cpu_s=%.4f seconds=%.3f\n", records, cpu, elapsed);
    return 0;
}
