// SPDX-License-Identifier: MIT
// Axis ticks and their labels.
#include "viewer/Ticks.h"

#include <algorithm>
#include <cmath>

namespace tarvik::view {

namespace {

// Chooses axis ticks for a range and formats their labels. A rough step, the range divided by the
// gaps between the ticks wanted, is rounded up to a readable one, and ticks are then placed at its
// multiples inside the range. The labels take the same step to decide how many decimals to show.
Ticks ticksWithStep(double low, double high, double step)
{
    Ticks ticks;
    ticks.step = step;
    // The tolerance keeps a tick that rounding puts just outside: 0.3 / 0.1 comes out a little
    // under 3, and floor alone would lose the tick at 0.3.
    const auto first = static_cast<long long>(std::ceil(low / step - 1e-9));
    const auto last = static_cast<long long>(std::floor(high / step + 1e-9));
    for (long long n = first; n <= last; ++n) {
        const double value = static_cast<double>(n) * step;
        // -0 reads oddly.
        ticks.values.push_back(value == 0 ? 0.0 : value);
    }
    return ticks;
}

// A span of 7 with 6 ticks has 5 gaps of 1.4, which becomes 2. The span must be above 0 for the
// logarithm; the callers see to that.
double niceStep(double span, int maxTicks)
{
    const double rough = span / std::max(1, maxTicks - 1);
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (const double multiple : {1.0, 2.0, 5.0, 10.0}) {
        if (multiple * power >= rough * (1 - 1e-9))
            return multiple * power;
    }
    return 10 * power;
}

// A step of 0.05 gives 1.3, rounded up to 2 decimals; the tolerance keeps 0.001 at 3 should its
// logarithm come out slightly high.
int decimalsFor(double step)
{
    if (step >= 1)
        return 0;
    return static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
}

} // namespace

Ticks valueTicks(double low, double high, int maxTicks)
{
    // Written as a negation so that NaN is turned away too; the result then has no ticks and step
    // 0.
    if (!(high > low) || !std::isfinite(low) || !std::isfinite(high))
        return {};
    return ticksWithStep(low, high, niceStep(high - low, maxTicks));
}

Ticks timeTicks(double low, double high, int maxTicks)
{
    if (!(high > low) || !std::isfinite(low) || !std::isfinite(high))
        return {};
    const double rough = (high - low) / std::max(1, maxTicks - 1);
    // Below a second, decimal steps; above, the clock's own.
    if (rough < 1)
        return ticksWithStep(low, high, niceStep(high - low, maxTicks));
    static const double clockSteps[] = {1,   2,   5,    10,   15,   30,    60,    120,   300,
                                        600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
    // 0 to 100 s with 6 ticks is roughly 20 s a gap, so the step is 30 s.
    for (const double step : clockSteps) {
        if (step >= rough * (1 - 1e-9))
            return ticksWithStep(low, high, step);
    }
    // Beyond a day the step is a round number of days: 2.5 days a gap becomes 5.
    return ticksWithStep(low, high, 86400 * niceStep(rough / 86400 * (maxTicks - 1), maxTicks));
}

QString valueLabel(double value, double step)
{
    return QString::number(value, 'f', decimalsFor(step));
}

QString timeLabel(double seconds, double step)
{
    if (step < 60 && std::fabs(seconds) < 120)
        return QString::number(seconds, 'f', decimalsFor(step)) + QStringLiteral(" s");
    // The sign is set apart so that the divisions work on a positive number: -75 gives -1:15.
    // Hours are not wrapped into days.
    const QString sign = seconds < 0 ? QStringLiteral("-") : QString();
    auto whole = static_cast<long long>(std::llround(std::fabs(seconds)));
    const long long hours = whole / 3600;
    const long long minutes = whole / 60 % 60;
    const long long secs = whole % 60;
    if (hours > 0)
        return sign + QStringLiteral("%1:%2:%3")
                          .arg(hours)
                          .arg(minutes, 2, 10, QLatin1Char('0'))
                          .arg(secs, 2, 10, QLatin1Char('0'));
    return sign + QStringLiteral("%1:%2").arg(minutes).arg(secs, 2, 10, QLatin1Char('0'));
}

} // namespace tarvik::view
