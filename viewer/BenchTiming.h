// SPDX-License-Identifier: MIT
// What bench/ measures of the viewer from its own paints, when the
// environment variable TARVIK_VIEW_TIMING holds the CLOCK_REALTIME
// nanoseconds at which the benchmark started it: one line on standard
// error per paint that shows records, with the milliseconds since then, the
// records shown, the reading progress, the newest record's received time
// and that of the oldest record new in this paint, and, while a file is read and at the first paint after, the peak
// resident memory. Does nothing otherwise.
#ifndef TARVIK_VIEWER_BENCHTIMING_H
#define TARVIK_VIEWER_BENCHTIMING_H

#include <cstdint>

namespace BenchTiming {

bool enabled();
// oldestNewReceivedMs: the received time of the oldest record not shown
// by the paint before.
void painted(std::uint64_t records, double progress, std::int64_t newestReceivedMs, std::int64_t oldestNewReceivedMs);

} // namespace BenchTiming

#endif
