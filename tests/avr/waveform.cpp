// SPDX-License-Identifier: MIT
// A0 a constant, A1 a staircase, A2 a sine, A3 two voltages alternating
// conversion by conversion, A4 ground and A5 the full 5 V.
#include "tests/avr/waveform.h"

#include <algorithm>
#include <cmath>

namespace avrtest {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kConstantMv = 1250;
// 0 V to 4.5 V in steps of 0.5 V, a step every 200 ms.
constexpr double kStepMs = 200.0;
constexpr int kStepMv = 500;
constexpr int kSteps = 10;
// 0.5 V to 4.5 V, once every 2 s.
constexpr double kSinePeriodMs = 2000.0;
constexpr double kSineMiddleMv = 2500.0;
constexpr double kSineAmplitudeMv = 2000.0;

double timeMillivolts(int input, double ms)
{
    switch (input) {
    case 0:
        return kConstantMv;
    case 1:
        return static_cast<double>(kStepMv * (static_cast<long long>(std::floor(ms / kStepMs)) % kSteps));
    case 2:
        return kSineMiddleMv + kSineAmplitudeMv * std::sin(2.0 * kPi * ms / kSinePeriodMs);
    case 4:
        return 0.0;
    default:
        return 5000.0;
    }
}

} // namespace

int inputMillivolts(int input, double ms, std::uint64_t conversion)
{
    if (input == kAlternatingInput)
        return conversion % 2 == 0 ? kAlternateFirstMv : kAlternateSecondMv;
    return static_cast<int>(std::lround(timeMillivolts(input, ms)));
}

Span inputSpan(int input, double fromMs, double toMs)
{
    const double first = std::round(timeMillivolts(input, fromMs));
    Span span{first, first};
    // Fine enough for the staircase's edges and the sine's top. Counted in
    // steps, so that rounding does not pile up over a long span.
    for (int step = 0;; ++step) {
        const double ms = fromMs + 0.05 * step;
        if (ms > toMs)
            break;
        const double mv = std::round(timeMillivolts(input, ms));
        span.lowMv = std::min(span.lowMv, mv);
        span.highMv = std::max(span.highMv, mv);
    }
    return span;
}

} // namespace avrtest
