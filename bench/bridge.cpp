// SPDX-License-Identifier: MIT
// Drives a 32-bit stand-in DLL through the bridge under Wine: the first
// start (which makes the Wine prefix), a start in a made prefix, and the
// round trip of one call.
// Usage: bench_bridge BRIDGE_EXE DLL PREFIX CALLS
// Prints: first_start_ms=... start_ms=... call_us=... (median of the calls)
#include "driver/BridgeDriver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_bridge BRIDGE_EXE DLL PREFIX CALLS\n");
        return 2;
    }
    BridgeDriver::Options options;
    options.bridgeExe = argv[1];
    options.library = argv[2];
    options.prefix = argv[3];
    const int calls = std::atoi(argv[4]);

    double firstStart = 0;
    {
        BridgeDriver driver(options);
        const auto start = Clock::now();
        driver.setRemoteAverage(1);
        firstStart = msSince(start);
    }
    BridgeDriver driver(options);
    const auto start = Clock::now();
    driver.setRemoteAverage(1);
    const double warmStart = msSince(start);

    std::vector<double> times;
    times.reserve(std::size_t(calls));
    for (int i = 0; i < calls; ++i) {
        const auto before = Clock::now();
        if (driver.setRemoteAverage(i) != 1)
            return 1;
        times.push_back(msSince(before) * 1e3);
    }
    std::nth_element(times.begin(), times.begin() + calls / 2, times.end());
    std::printf("first_start_ms=%.0f start_ms=%.0f call_us=%.1f\n", firstStart, warmStart,
                times[std::size_t(calls / 2)]);
    return 0;
}
