// SPDX-License-Identifier: MIT
// A test-only probe of the GUI thread's stalls: with TARVIK_STALL_PROBE set
// (to a number of ms, else 20), a 10 ms timer's lateness over that is
// reported on standard error as "tarvik: GUI thread stalled N ms" (less the
// time the thread waited for a CPU), so that
// an end-to-end test or a benchmark can tell how long the window stopped
// answering during an operator's action.
#ifndef TARVIK_STALLPROBE_H
#define TARVIK_STALLPROBE_H

#include <QElapsedTimer>
#include <QObject>

class QTimer;

class StallProbe : public QObject {
    Q_OBJECT

public:
    // Does nothing unless TARVIK_STALL_PROBE is set.
    explicit StallProbe(QObject *parent = nullptr);

private:
    void tick();

    QTimer *m_timer = nullptr;
    qint64 m_reported = 20;
    QElapsedTimer m_since;
    qint64 m_waited = 0; // the thread's wait for a CPU at the last tick, ms
};

#endif
