// SPDX-License-Identifier: MIT
// A scan log the real driver library wrote from the board, checked record
// by record against the waveforms the board's inputs were fed.
#ifndef TARVIK_AVR_LOG_CHECK_H
#define TARVIK_AVR_LOG_CHECK_H

#include <QString>

namespace avrtest {

// Checks the run's log, read once it has its footer (end: the footer's
// "ended" value; empty for a log without one): the instrument is the
// board, the records come in stretchesWanted stretches of one averaging
// each (split where the log notes a new one, the first averaged over
// average), and every stretch matches the waveforms. Reports through
// QTest: call with QVERIFY-style checks following.
void checkLog(const QString &path, int average, const QString &end, int stretchesWanted);

} // namespace avrtest

#endif
