// SPDX-License-Identifier: MIT
// The probe's timer and its report.
#include "console/StallProbe.h"

#include <QTimer>

#include <cstdio>

namespace {

constexpr int kInterval = 10;

// How long this thread has waited, runnable, for a CPU, in ms (the second
// field of its schedstat); 0 where the kernel does not say.
qint64 runQueueWaitMs()
{
    std::FILE *file = std::fopen("/proc/thread-self/schedstat", "r");
    if (!file)
        return 0;
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    const bool read = std::fscanf(file, "%llu %llu", &running, &waiting) == 2;
    std::fclose(file);
    return read ? static_cast<qint64>(waiting / 1000000) : 0;
}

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
    m_waited = runQueueWaitMs();
}

void StallProbe::tick()
{
    // The time the thread was ready to run but the machine gave it no CPU is
    // the machine's load, not the window's: on a busy machine it alone came
    // to over half a second, while what the program makes the thread wait
    // for (a blocking call, its own work) stays in.
    const qint64 waited = runQueueWaitMs();
    const qint64 late = m_since.restart() - kInterval - (waited - m_waited);
    m_waited = waited;
    if (late > m_reported) {
        std::fprintf(stderr, "tarvik: GUI thread stalled %lld ms\n", static_cast<long long>(late));
        std::fflush(stderr);
    }
}
