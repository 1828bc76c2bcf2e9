// SPDX-License-Identifier: MIT
// Axis ticks a reader takes in at a glance: steps of 1, 2 or 5 times a
// power of ten for values, and of whole seconds, minutes and hours for
// time, labelled with no more digits than the step needs.
#ifndef TARVIK_VIEWER_TICKS_H
#define TARVIK_VIEWER_TICKS_H

#include <QString>
#include <vector>

namespace tarvik::view {

struct Ticks {
    double step = 0;
    std::vector<double> values;
};

// At most maxTicks ticks in [low, high], at multiples of the step.
Ticks valueTicks(double low, double high, int maxTicks);
// The same for seconds, with steps that read as clock times.
Ticks timeTicks(double low, double high, int maxTicks);

QString valueLabel(double value, double step);
// Seconds as "12.5 s", "3:20" or "1:02:03", as the step needs.
QString timeLabel(double seconds, double step);

} // namespace tarvik::view

#endif
