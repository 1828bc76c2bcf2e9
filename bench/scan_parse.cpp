// SPDX-License-Identifier: MIT
// The reference for opening a finished scan log: the least a single thread
// does to read the same columns the viewer reads. read(2) in 1 MiB blocks,
// line ends with memchr, "#" lines and the column line skipped, then per
// record the received time (its fixed-width digits), seq and instrument_ms
// (strtoll) and the values (strtod), kept only as a running min and max.
// Prints records=<n> ms=<wall ms> and the extremes, so nothing is left out.
// Usage: bench_scan_parse FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

double nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

int digits(const char *p, int n)
{
    int v = 0;
    for (int i = 0; i < n; ++i)
        v = v * 10 + (p[i] - '0');
    return v;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_scan_parse FILE\n");
        return 2;
    }
    const double t0 = nowMs();
    const int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    static char buffer[(1 << 20) + 4096];
    std::size_t kept = 0;
    unsigned long long records = 0;
    long long timeSum = 0;
    double lo = 1e300, hi = -1e300;
    for (;;) {
        const ssize_t n = read(fd, buffer + kept, (1 << 20));
        if (n <= 0)
            break;
        const char *p = buffer;
        const char *end = buffer + kept + n;
        for (;;) {
            const char *lf = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (!lf)
                break;
            if (*p != '#' && *p != 'r') {
                // 2025-03-01T14:05:09.042+01:00
                const long long ms = ((digits(p + 11, 2) * 60LL + digits(p + 14, 2)) * 60 + digits(p + 17, 2)) * 1000 +
                                     digits(p + 20, 3);
                char *q = const_cast<char *>(p) + 30;
                const long long seq = std::strtoll(q, &q, 10);
                const long long instrument = std::strtoll(q + 1, &q, 10);
                timeSum += ms + seq + instrument;
                while (q < lf && *q == ',') {
                    const double v = std::strtod(q + 1, &q);
                    if (v < lo)
                        lo = v;
                    if (v > hi)
                        hi = v;
                }
                ++records;
            }
            p = lf + 1;
        }
        kept = static_cast<std::size_t>(end - p);
        std::memmove(buffer, p, kept);
    }
    close(fd);
    std::printf("records=%llu ms=%.3f min=%g max=%g check=%lld\n", records, nowMs() - t0, lo, hi, timeSum);
    return 0;
}
