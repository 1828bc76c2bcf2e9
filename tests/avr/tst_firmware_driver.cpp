// SPDX-License-Identifier: MIT
// The real Tarvik_SP.so driving the firmware on the simulated board, as the
// console would: each run's scan log is checked against the waveforms the
// board's inputs were fed.
#include "tests/avr/board_host.h"
#include "tests/avr/log_check.h"
#include "tests/tarvik_sp/driver_harness.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace avrtest;
using drivertest::Probe;

namespace {

enum class Ending {
    Stop,       // EX_Stop
    Exit,       // the program ends without Stop
    Killed,     // the program is killed
    StartFails, // the start itself is refused
};

} // namespace

Q_DECLARE_METATYPE(Ending)

class FirmwareDriver : public QObject {
    Q_OBJECT

private slots:
    void runs_data();
    void runs();
};

void FirmwareDriver::runs_data()
{
    QTest::addColumn<bool>("resetOnOpen");
    QTest::addColumn<int>("average");   // set before the start; 0: none
    QTest::addColumn<int>("change");    // set during the run; 0: none
    QTest::addColumn<bool>("accepted"); // the change
    QTest::addColumn<Ending>("ending");

    QTest::newRow("default averaging") << false << 0 << 0 << false << Ending::Stop;
    QTest::newRow("average 3") << false << 3 << 0 << false << Ending::Stop;
    QTest::newRow("average 10") << false << 10 << 0 << false << Ending::Stop;
    QTest::newRow("average 11 refused at the start") << false << 11 << 0 << false << Ending::StartFails;
    QTest::newRow("change during a run") << false << 2 << 5 << true << Ending::Stop;
    QTest::newRow("refused change during a run") << false << 2 << 11 << false << Ending::Stop;
    QTest::newRow("host killed mid-run, then a new run") << false << 4 << 0 << false << Ending::Killed;
    QTest::newRow("program ends without Stop, then a new run") << false << 4 << 0 << false << Ending::Exit;
    QTest::newRow("reset on open") << true << 4 << 0 << false << Ending::Stop;
    QTest::newRow("reset on open, host killed, then a new run") << true << 3 << 0 << false << Ending::Killed;
}

void FirmwareDriver::runs()
{
    QFETCH(bool, resetOnOpen);
    QFETCH(int, average);
    QFETCH(int, change);
    QFETCH(bool, accepted);
    QFETCH(Ending, ending);

    Board board(resetOnOpen ? QStringList{QStringLiteral("--reset-on-open")} : QStringList{});
    QVERIFY2(board.started(), qPrintable(board.errors()));
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const auto environment = drivertest::probeEnvironment(board.device(), folder.path());
    auto probe = std::make_unique<Probe>(environment);
    QVERIFY(probe->started());

    if (average != 0)
        QCOMPARE(probe->call(QStringLiteral("avg %1").arg(average)).result, 1);
    if (ending == Ending::StartFails) {
        QCOMPARE(probe->call(QStringLiteral("run")).result, 0);
        QVERIFY2(probe->errors().contains(QLatin1String("range")), qPrintable(probe->errors()));
        QVERIFY(drivertest::scanLogs(folder.path()).isEmpty());
        return;
    }
    QCOMPARE(probe->call(QStringLiteral("run")).result, 1);
    const QString log = folder.filePath(QStringLiteral("ScanLog_1.txt"));
    QVERIFY(drivertest::waitForRecords(log, 50));
    if (change != 0) {
        QCOMPARE(probe->call(QStringLiteral("avg %1").arg(change)).result, accepted ? 1 : 0);
        QVERIFY(drivertest::waitForRecords(log, 120));
    }
    const int startAverage = average != 0 ? average : 1;
    const int stretches = change != 0 && accepted ? 2 : 1;
    switch (ending) {
    case Ending::Stop:
        QCOMPARE(probe->call(QStringLiteral("stop")).result, 1);
        QVERIFY(drivertest::waitForFooter(log));
        checkLog(log, startAverage, QStringLiteral("stopped"), stretches);
        return;
    case Ending::Exit:
        probe->send(QStringLiteral("exit"));
        QCOMPARE(probe->waitForExit(), 0);
        QVERIFY(drivertest::waitForFooter(log));
        checkLog(log, startAverage, QStringLiteral("ended without Stop"), stretches);
        break;
    case Ending::Killed:
        probe->kill();
        // A killed program's log has no footer; its records are still good.
        checkLog(log, startAverage, QString(), stretches);
        break;
    case Ending::StartFails:
        break;
    }

    // The next program finds the board as the last one left it (or reset
    // by the opening) and starts afresh.
    QVERIFY(board.waitForEvent(QStringLiteral("host left")));
    probe = std::make_unique<Probe>(environment);
    QVERIFY(probe->started());
    QCOMPARE(probe->call(QStringLiteral("avg 2")).result, 1);
    QCOMPARE(probe->call(QStringLiteral("run")).result, 1);
    const QString next = folder.filePath(QStringLiteral("ScanLog_2.txt"));
    QVERIFY(drivertest::waitForRecords(next, 50));
    QCOMPARE(probe->call(QStringLiteral("stop")).result, 1);
    QVERIFY(drivertest::waitForFooter(next));
    checkLog(next, 2, QStringLiteral("stopped"), 1);
}

QTEST_GUILESS_MAIN(FirmwareDriver)
#include "tst_firmware_driver.moc"
