// SPDX-License-Identifier: MIT
// The scan log's records, after the host's time of reception, are the
// board's own record fields.
#include "tests/avr/log_check.h"

#include "tests/avr/board_host.h"
#include "tests/tarvik_sp/driver_harness.h"

#include <QTest>

namespace avrtest {

namespace {

// The records of a scan log, split where the log notes a new averaging.
struct Stretch {
    int average = 0;
    QList<Record> records;
};

QString readStretches(const drivertest::ScanLogFile &log, int startAverage, QList<Stretch> &stretches)
{
    stretches = {Stretch{startAverage, {}}};
    const QList<QByteArray> lines = log.raw.split('\n');
    bool inRecords = false;
    for (const QByteArray &line : lines) {
        if (line.startsWith("# ended:"))
            break;
        if (line.startsWith("# averaging: ") && inRecords) {
            stretches.append(Stretch{line.mid(13, line.indexOf(' ', 13) - 13).toInt(), {}});
            continue;
        }
        // The log's own lines: comments and the line of column names.
        if (line.isEmpty() || line.startsWith('#') || line == log.columns.toLatin1())
            continue;
        inRecords = true;
        Record record;
        if (!parseRecordFields(line.mid(line.indexOf(',') + 1), record))
            return QStringLiteral("not a record of the board: ") + QString::fromLatin1(line);
        stretches.last().records.append(record);
    }
    return {};
}

} // namespace

void checkLog(const QString &path, int average, const QString &end, int stretchesWanted)
{
    drivertest::ScanLogFile log;
    QVERIFY(log.read(path));
    QCOMPARE(log.headerValue(QStringLiteral("instrument")), QString::fromLatin1(kIdentity));
    QString why;
    QVERIFY2(log.isWhole(end, &why), qPrintable(why));
    QList<Stretch> stretches;
    why = readStretches(log, average, stretches);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QCOMPARE(stretches.size(), stretchesWanted);
    QCOMPARE(stretches.first().records.first().seq, quint64{1});
    for (const Stretch &stretch : stretches) {
        QVERIFY(!stretch.records.isEmpty());
        why = checkStretch(stretch.records, stretch.average);
        QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("averaging %1: ").arg(stretch.average) + why));
    }
}

} // namespace avrtest
