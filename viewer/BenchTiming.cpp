// SPDX-License-Identifier: MIT
// The viewer's paint timings for bench/.
#include "viewer/BenchTiming.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace BenchTiming {

namespace {

long long startNs()
{
    static const long long start = [] {
        const char *value = std::getenv("TARVIK_VIEW_TIMING");
        return value && (*value != 0) ? std::atoll(value) : -1LL;
    }();
    return start;
}

long peakKib()
{
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "VmHWM:", 6) == 0)
            kib = std::atol(line + 6);
    }
    std::fclose(status);
    return kib;
}

} // namespace

bool enabled()
{
    return startNs() >= 0;
}

void painted(std::uint64_t records, double progress, std::int64_t newestReceivedMs, std::int64_t oldestNewReceivedMs)
{
    if (!enabled())
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long nowNs = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    // The kernel formats all of /proc/self/status to give VmHWM: that would
    // be much of a followed view's measured CPU. It is wanted while a file
    // is read and at the first paint of all of it.
    static double lastProgress = -1;
    const bool peak = progress < 1 || lastProgress < 1;
    lastProgress = progress;
    char hwm[32] = "";
    if (peak)
        std::snprintf(hwm, sizeof hwm, " hwm_kib=%ld", peakKib());
    std::fprintf(
        stderr,
        "paint ms=%.3f real_ms=%lld records=%llu progress=%.4f newest_received_ms=%lld oldest_new_received_ms=%lld%s\n",
        static_cast<double>(nowNs - startNs()) / 1e6, nowNs / 1000000LL, static_cast<unsigned long long>(records),
        progress, static_cast<long long>(newestReceivedMs), static_cast<long long>(oldestNewReceivedMs), hwm);
}

} // namespace BenchTiming
