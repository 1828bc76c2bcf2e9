// SPDX-License-Identifier: MIT
// The probe's timer and its report.
#include "console/StallProbe.h"

#include <QTimer>

#include <cstdio>

namespace {

constexpr int kInterval = 10;

} // namespace

StallProbe::StallProbe(QObject *parent) : QObject(parent)
{
    if (qEnvironmentVariableIsEmpty("TARVIK_STALL_PROBE"))
        return;
    bool number = false;
    const int reported = qEnvironmentVariableIntValue("TARVIK_STALL_PROBE", &number);
    if (number && reported > 0)
        m_reported = reported;
    m_timer = new QTimer(this);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &StallProbe::tick);
    m_timer->start(kInterval);
    m_since.start();
}

void StallProbe::tick()
{
    const qint64 late = m_since.restart() - kInterval;
    if (late > m_reported) {
        std::fprintf(stderr, "tarvik: GUI thread stalled %lld ms\n", static_cast<long long>(late));
        std::fflush(stderr);
    }
}
