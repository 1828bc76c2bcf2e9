// SPDX-License-Identifier: MIT
// The voltages the simulated board's analogue inputs are fed, shared by the
// board and the tests that check the records against them.
#ifndef TARVIK_AVR_WAVEFORM_H
#define TARVIK_AVR_WAVEFORM_H

#include <cstdint>

namespace avrtest {

inline constexpr int kInputs = 6;
// The input that alternates between two voltages from one conversion to
// the next, so that a record's value shows how many were averaged.
inline constexpr int kAlternatingInput = 3;
inline constexpr int kAlternateFirstMv = 1000;
inline constexpr int kAlternateSecondMv = 3000;

// Millivolts on input at ms of simulated time since the firmware started;
// conversion counts that input's conversions so far (for the alternating
// input, which does not depend on time).
int inputMillivolts(int input, double ms, std::uint64_t conversion);

// The lowest and highest millivolts a time-driven input held from fromMs
// to toMs.
struct Span {
    double lowMv;
    double highMv;
};
Span inputSpan(int input, double fromMs, double toMs);

} // namespace avrtest

#endif
