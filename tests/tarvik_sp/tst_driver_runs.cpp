// SPDX-License-Identifier: MIT
// The real driver library against the simulator over a pseudo-terminal, on
// the paths an operator takes: runs and their scan logs, Stop, averaging,
// the port choice and the end of the program during a run.
#include "tests/tarvik_sp/driver_harness.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <climits>

using namespace drivertest;

namespace {

// Each test starts a simulated instrument, hands its device path to a probe process that has the
// driver loaded, and sends that probe text commands such as run, stop, avg and port. Results are
// checked from several sides: what the call returned, the errors the probe printed, the scan log
// on disk and the commands the simulator says it received. The simulator has to be started first,
// because its device path goes into the probe's environment. Records arrive while the test goes
// on, so tests wait for a number of them in the log before they act on it, and the log is checked
// as whole only after a stop or the end of the probe.
const QRegularExpression kIsoTime(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)"));

// The commands the simulator received, in order.
QStringList received(const Simulator &sim)
{
    // The simulator's log mixes commands with its own remarks, such as "ignored STOP"; only "recv
    // " lines count here, so "recv AVG 16" gives "AVG 16". A command the simulator ignored is
    // still in the list, because it did arrive.
    QStringList commands;
    for (const QString &line : sim.log()) {
        if (line.startsWith(QLatin1String("recv ")))
            commands << line.mid(5);
    }
    return commands;
}

// A file that cannot be opened reads as empty, so comparing with text that is not empty also fails
// when the file is gone.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// test of the same name. There are no members and no init or cleanup slots: each test builds its
// own simulator and probe, so a test or a single row can be run alone.
class DriverRuns : public QObject {
    Q_OBJECT

private slots:
    void runLogsEveryRecordBetweenHeaderAndFooter_data();
    void runLogsEveryRecordBetweenHeaderAndFooter();
    void recordsThatCameWithRunsAnswerAreLogged();
    void secondRunGetsANewFileAndLeavesTheOthers();
    void runWhileRunningKeepsTheRun();
    void unacknowledgedStopKeepsTheRunGoing();
    void averagingIsSentAtStartAndDuringARun();
    void averagingRefusedDuringARunIsNotKept();
    void averagingRefusedAtStartFailsTheRun();
    void averagingOutsideTheRange_data();
    void averagingOutsideTheRange();
    void gapsAreNotedAndCounted();
    void startWaitsForAnInstrumentResetByTheOpening_data();
    void startWaitsForAnInstrumentResetByTheOpening();
    void portChoice_data();
    void portChoice();
    void programEndDuringARunClosesTheLog_data();
    void programEndDuringARunClosesTheLog();
};

void DriverRuns::runLogsEveryRecordBetweenHeaderAndFooter_data()
{
    QTest::addColumn<QStringList>("rate");
    QTest::addColumn<int>("channels");
    // At 50 a second each read holds a record or two. At the full rate the
    // terminal is full at each read and the reader reads on without
    // waiting, taking each read's lines as it comes: lines are cut at every
    // read's end, and a batch is many reads.
    QTest::newRow("50 per second, 4 channels") << QStringList{QStringLiteral("--rate"), QStringLiteral("50")} << 4;
    QTest::newRow("full rate, 1 channel") << QStringList{QStringLiteral("--max-rate")} << 1;
    // The longest lines of the three rows: a record has 18 commas here against 3 with one channel.
    QTest::newRow("full rate, 16 channels") << QStringList{QStringLiteral("--max-rate")} << 16;
}

// Follows one plain run from start to stop and compares the log with what was asked for and with
// the simulator's own count, so that a record lost, cut or added anywhere on the way shows.
void DriverRuns::runLogsEveryRecordBetweenHeaderAndFooter()
{
    QFETCH(QStringList, rate);
    QFETCH(int, channels);
    Simulator sim(rate + QStringList{QStringLiteral("--channels"), QString::number(channels)});
    QVERIFY(sim.started());
    RunFixture run(sim.device());

    QCOMPARE(run.probe.call(QStringLiteral("run")).result, 1);
    const QString path = run.logPath();
    // Stopping at once could leave a log without records, and the checks on the first sequence
    // number and on each record need some.
    QVERIFY(waitForRecords(path, 10));
    QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 1);

    ScanLogFile log;
    QVERIFY(log.read(path));
    // In an empty folder the numbering starts at 1, and a run leaves one file.
    QCOMPARE(scanLogs(run.logFolder()), QStringList{QStringLiteral("ScanLog_1.txt")});
    // The pattern wants milliseconds and a numeric offset from UTC, as in
    // 2024-01-31T09:05:07.250+01:00; a time ending in Z does not match.
    QVERIFY2(kIsoTime.match(log.headerValue(QStringLiteral("started"))).hasMatch(),
             qPrintable(log.header.join(QLatin1Char('\n'))));
    QCOMPARE(log.headerValue(QStringLiteral("port")), QStringLiteral("COM1 (%1)").arg(sim.device()));
    // The comma after the channel count matters: without it the one-channel row would also accept
    // SP-SIM16.
    QVERIFY(log.headerValue(QStringLiteral("instrument")).startsWith(QStringLiteral("TARVIK,SP-SIM%1,").arg(channels)));
    QCOMPARE(log.headerValue(QStringLiteral("averaging")), QStringLiteral("instrument default"));

    QString why;
    // The first argument is the reason for the end that the log has to give; a program that ends
    // during a run gives another one.
    QVERIFY2(log.isWhole(QStringLiteral("stopped"), &why), qPrintable(why));
    QCOMPARE(log.seqs.first(), 1u);
    // Three fields come before the channel values, which makes 2 commas plus one for each channel:
    // 6 for 4 channels.
    for (const QString &record : log.records)
        QCOMPARE(record.count(QLatin1Char(',')), 2 + channels);
    QVERIFY(log.notes.isEmpty());

    QVERIFY(kIsoTime.match(log.footerValue(QStringLiteral("ended"))).hasMatch());
    QCOMPARE(log.footerValue(QStringLiteral("rejected lines")),
             QStringLiteral("0 (over-long 0, non-printable 0, malformed 0)"));

    // The whole list is compared, so an AVG sent without a value having been chosen would fail
    // here. That agrees with "instrument default" in the header.
    QCOMPARE(received(sim), (QStringList{QStringLiteral("*IDN?"), QStringLiteral("RUN"), QStringLiteral("STOP")}));
    // Records still on their way when STOP went out are logged too: all
    // the instrument sent before its OK.
    QVERIFY(sim.log().contains(QStringLiteral("stopped after %1 records, 0 garbage lines").arg(log.records.size())));
    QCOMPARE(run.probe.finish(), 0);
}

void DriverRuns::recordsThatCameWithRunsAnswerAreLogged()
{
    // RUN's answer and the first records in one write: the start reads them
    // together, and the reader thread must take over what follows the answer.
    ScriptedInstrument instrument({{"RUN", 0, "OK RUN\r\nS,1,20,1.5,-2\r\nS,2,40,1.5,-2"}});
    QVERIFY(instrument.started());
    RunFixture run(instrument.device());

    QCOMPARE(run.probe.call(QStringLiteral("run")).result, 1);
    QVERIFY(waitForRecords(run.logPath(), 2));
    QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 1);
    ScanLogFile log;
    QVERIFY(log.read(run.logPath()));
    QString why;
    QVERIFY2(log.isWhole(QStringLiteral("stopped"), &why), qPrintable(why));
    // Both records, once each and in order: none lost between the start and the reader thread, and
    // none logged twice.
    QCOMPARE(log.seqs, (QList<quint64>{1, 2}));
    // Compared from the sequence number on, which leaves open what the log writes in front of it.
    QVERIFY(log.records.first().endsWith(QLatin1String(",1,20,1.5,-2")));
}

// The number of a new log follows the highest one in the folder, and neither a log from before the
// program started nor one from an earlier run of the same process may change.
void DriverRuns::secondRunGetsANewFileAndLeavesTheOthers()
{
    Simulator sim({QStringLiteral("--rate"), QStringLiteral("50")});
    QVERIFY(sim.started());
    RunFixture run(sim.device());
    const QByteArray older = "an earlier run's log\n";
    {
        // The inner block closes the file, and so writes out its buffer, before the probe looks at
        // the folder.
        QFile file(run.logPath(3));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(older);
    }

    // Number 3 is taken, so the next log is 4, although 1 and 2 are free.
    const QString first = run.logPath(4);
    QCOMPARE(run.probe.call(QStringLiteral("run")).result, 1);
    QVERIFY(waitForRecords(first, 3));
    QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 1);
    // Taken after Stop, when the footer is written, so any later difference comes from the second
    // run.
    const QByteArray firstRun = contents(first);

    // The same process and the same simulator: the port is opened again.
    const QString second = run.logPath(5);
    QCOMPARE(run.probe.call(QStringLiteral("run")).result, 1);
    QVERIFY(waitForRecords(second, 3));
    QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 1);

    QCOMPARE(contents(run.logPath(3)), older);
    QCOMPARE(contents(first), firstRun);
    ScanLogFile log;
    QVERIFY(log.read(second));
    QString why;
    QVERIFY2(log.isWhole(QStringLiteral("stopped"), &why), qPrintable(why));
    QCOMPARE(log.seqs.first(), 1u);
    QCOMPARE(scanLogs(run.logFolder()).size(), 3);
}

// A second run call during a run reports success but does nothing: no second RUN goes out, no
// second file appears, and the first log goes on to a normal end.
void DriverRuns::runWhileRunningKeepsTheRun()
{
    Simulator sim({QStringLiteral("--rate"), QStringLiteral("50")});
    QVERIFY(sim.started());
    RunFixture run(sim.device());

    QCOMPARE(run.probe.call(QStringLiteral("run")).result, 1);
    const QString path = run.logPath();
    QVERIFY(waitForRecords(path, 3));
    QCOMPARE(run.probe.call(QStringLiteral("run")).result, 1);
    QVERIFY(waitForRecords(path, 6));
    QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 1);

    QCOMPARE(scanLogs(run.logFolder()).size(), 1);
    QCOMPARE(received(sim).count(QStringLiteral("RUN")), 1);
    ScanLogFile log;
    QVERIFY(log.read(path));
    QString why;
    QVERIFY2(log.isWhole(QStringLiteral("stopped"), &why), qPrintable(why));
}

// The simulator ignores the first STOP. The driver must then report failure and keep both the run
// and its log open, so that a later stop can still end them properly.
void DriverRuns::unacknowledgedStopKeepsTheRunGoing()
{
    Simulator sim(
        {QStringLiteral("--rate"), QStringLiteral("50"), QStringLiteral("--refuse-stop"), QStringLiteral("1")});
    QVERIFY(sim.started());
    RunFixture run(sim.device());
    const QString path = run.logPath();

    QCOMPARE(run.probe.call(QStringLiteral("run")).result, 1);
    QVERIFY(waitForRecords(path, 3));
    const CallResult refused = run.probe.call(QStringLiteral("stop"));
    QCOMPARE(refused.result, 0);
    QVERIFY(run.probe.errors().contains(QLatin1String("STOP was not acknowledged, the run goes on")));

    // Still running: records keep coming into the same file.
    ScanLogFile log;
    QVERIFY(log.read(path));
    // The footer is written when a log is closed, so an empty one shows that the file is still in
    // use.
    QVERIFY(log.footer.isEmpty());
    // Counted from what the file held after the refusal: with 8 records read, the wait is for 13,
    // which only a run still going can deliver.
    QVERIFY(waitForRecords(path, log.records.size() + 5));

    QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 1);
    // The object still holds the reading taken during the run, so the file is read again before
    // the footer is checked.
    QVERIFY(log.read(path));
    QString why;
    QVERIFY2(log.isWhole(QStringLiteral("stopped"), &why), qPrintable(why));
    // Both count as received, the ignored one and the one that ended the run.
    QCOMPARE(received(sim).count(QStringLiteral("STOP")), 2);
    QVERIFY(sim.log().contains(QStringLiteral("ignored STOP")));
}

void DriverRuns::averagingIsSentAtStartAndDuringARun()
{
    Simulator sim({QStringLiteral("--rate"), QStringLiteral("50")});
    QVERIFY(sim.started());
    RunFixture run(sim.device());
    const QString first = run.logPath();

    QCOMPARE(run.probe.call(QStringLiteral("avg 16")).result, 1);
    QCOMPARE(run.probe.call(QStringLiteral("run")).result, 1);
    // The value set before the run is kept until the start, which sends it after the
    // identification and before RUN, so that the first record is already averaged with it.
    QCOMPARE(received(sim), (QStringList{QStringLiteral("*IDN?"), QStringLiteral("AVG 16"), QStringLiteral("RUN")}));
    QVERIFY(waitForRecords(first, 3));
    QCOMPARE(run.probe.call(QStringLiteral("avg 32")).result, 1);
    QCOMPARE(received(sim).last(), QStringLiteral("AVG 32"));
    // The number of records right after the change; waiting for three more shows that the change
    // did not interrupt the run. The lambda keeps its log object apart from the one read after
    // Stop.
    const int before = [&] {
        ScanLogFile log;
        log.read(first);
        return int(log.records.size());
    }();
    QVERIFY(waitForRecords(first, before + 3));
    QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 1);

    ScanLogFile log;
    QVERIFY(log.read(first));
    // The header keeps the value the run started with; the later change appears only as a note
    // among the records.
    QCOMPARE(log.headerValue(QStringLiteral("averaging")), QStringLiteral("16"));
    QCOMPARE(log.notes.size(), 1);
    QVERIFY2(log.notes.first().startsWith(QLatin1String("# averaging: 32 from ")), qPrintable(log.notes.first()));

    // The value accepted last goes out again at the next start.
    QCOMPARE(run.probe.call(QStringLiteral("run")).result, 1);
    QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 1);
    // The first run sent five commands, *IDN?, AVG 16, RUN, AVG 32 and STOP, so the second run's
    // begin at index 5.
    QCOMPARE(received(sim).mid(5), (QStringList{QStringLiteral("*IDN?"), QStringLiteral("AVG 32"),
                                                QStringLiteral("RUN"), QStringLiteral("STOP")}));
    QVERIFY(log.read(run.logPath(2)));
    QCOMPARE(log.headerValue(QStringLiteral("averaging")), QStringLiteral("32"));
}

// The value is within the driver's own range of 1 to 1000 but above the simulator's limit of 100,
// so the refusal comes from the instrument. The driver must then stay with the last value that was
// accepted.
void DriverRuns::averagingRefusedDuringARunIsNotKept()
{
    Simulator sim({QStringLiteral("--rate"), QStringLiteral("50"), QStringLiteral("--max-avg"), QStringLiteral("100")});
    QVERIFY(sim.started());
    RunFixture run(sim.device());

    QCOMPARE(run.probe.call(QStringLiteral("avg 50")).result, 1);
    QCOMPARE(run.probe.call(QStringLiteral("run")).result, 1);
    QCOMPARE(run.probe.call(QStringLiteral("avg 500")).result, 0);
    QVERIFY(run.probe.errors().contains(QLatin1String("the instrument refused AVG 500 (range)")));
    // The refusal does not end the run.
    QVERIFY(waitForRecords(run.logPath(), 3));
    QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 1);

    QCOMPARE(run.probe.call(QStringLiteral("run")).result, 1);
    QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 1);
    ScanLogFile log;
    QVERIFY(log.read(run.logPath(2)));
    QCOMPARE(log.headerValue(QStringLiteral("averaging")), QStringLiteral("50"));
    // Once at each start: the refused 500 did not replace the 50.
    QCOMPARE(received(sim).count(QStringLiteral("AVG 50")), 2);
}

void DriverRuns::averagingRefusedAtStartFailsTheRun()
{
    Simulator sim({QStringLiteral("--max-avg"), QStringLiteral("100")});
    QVERIFY(sim.started());
    RunFixture run(sim.device());

    // Only the instrument knows its own limit.
    QCOMPARE(run.probe.call(QStringLiteral("avg 500")).result, 1);
    // The stored value goes out before RUN, so its refusal fails the start itself.
    QCOMPARE(run.probe.call(QStringLiteral("run")).result, 0);
    const QString errors = run.probe.errors();
    QVERIFY2(errors.contains(
                 QStringLiteral(
                     "COM1 (%1, from the environment variable TARVIK_SP_COM1): the instrument refused AVG 500 (range)")
                     .arg(sim.device())),
             qPrintable(errors));
    // A start that fails leaves no log behind, not even one with only a header.
    QVERIFY(scanLogs(run.logFolder()).isEmpty());
    QVERIFY(!received(sim).contains(QStringLiteral("RUN")));
    // Stop without a run counts as success.
    QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 1);
}

// The two ends of the range and their nearest neighbours outside it, then values further off.
void DriverRuns::averagingOutsideTheRange_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("lowest") << 1 << true;
    QTest::newRow("highest") << 1000 << true;
    QTest::newRow("zero") << 0 << false;
    QTest::newRow("negative") << -5 << false;
    QTest::newRow("above") << 1001 << false;
    // The one int whose negation does not fit in an int.
    QTest::newRow("int min") << INT_MIN << false;
}

// The value is given during a run and the run is then repeated, which shows both whether it was
// sent at once and whether it was kept for the next start.
void DriverRuns::averagingOutsideTheRange()
{
    QFETCH(int, value);
    QFETCH(bool, accepted);
    Simulator sim({QStringLiteral("--rate"), QStringLiteral("50")});
    QVERIFY(sim.started());
    RunFixture run(sim.device());

    QCOMPARE(run.probe.call(QStringLiteral("run")).result, 1);
    QCOMPARE(run.probe.call(QStringLiteral("avg %1").arg(value)).result, accepted ? 1 : 0);
    QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 1);
    QCOMPARE(run.probe.call(QStringLiteral("run")).result, 1);
    QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 1);

    const QString sent = QStringLiteral("AVG %1").arg(value);
    // Sent during the first run and again at the second start, or never.
    QCOMPARE(received(sim).count(sent), accepted ? 2 : 0);
    ScanLogFile log;
    QVERIFY(log.read(run.logPath(2)));
    QCOMPARE(log.headerValue(QStringLiteral("averaging")),
             accepted ? QString::number(value) : QStringLiteral("instrument default"));
    if (!accepted)
        QVERIFY(run.probe.errors().contains(QStringLiteral("averaging %1 is outside 1 to 1000").arg(value)));
}

// The simulator skips a sequence number after every fourth record. Each skip has to give one note
// and one count in the footer, and the records around it have to stay.
void DriverRuns::gapsAreNotedAndCounted()
{
    Simulator sim(
        {QStringLiteral("--rate"), QStringLiteral("100"), QStringLiteral("--gap-every"), QStringLiteral("4")});
    QVERIFY(sim.started());
    RunFixture run(sim.device());
    const QString path = run.logPath();

    QCOMPARE(run.probe.call(QStringLiteral("run")).result, 1);
    QVERIFY(waitForRecords(path, 14));
    QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 1);

    ScanLogFile log;
    QVERIFY(log.read(path));
    int jumps = 0;
    for (int i = 1; i < log.seqs.size(); ++i) {
        // The numbers run 1, 2, 3, 4, 6, 7, 8, 9, 11: the step is 2 at indexes 4, 8 and so on, and
        // 1 elsewhere.
        QCOMPARE(log.seqs[i], log.seqs[i - 1] + (i % 4 == 0 ? 2 : 1));
        if (i % 4 == 0) {
            // At index 4 the note must say that 5 was expected and 6 received. value() gives an
            // empty string when there are fewer notes than jumps, so the comparison fails instead
            // of reading past the end.
            QCOMPARE(log.notes.value(jumps),
                     QStringLiteral("# gap: expected seq %1, received %2").arg(log.seqs[i] - 1).arg(log.seqs[i]));
            ++jumps;
        }
    }
    // The 14 records waited for contain jumps at indexes 4, 8 and 12, so at least three have been
    // checked.
    QVERIFY(jumps >= 3);
    QCOMPARE(log.notes.size(), jumps);
    QCOMPARE(log.footerValue(QStringLiteral("sequence gaps")), QString::number(jumps));
    QCOMPARE(log.footerValue(QStringLiteral("records")), QString::number(log.records.size()));
}

void DriverRuns::startWaitsForAnInstrumentResetByTheOpening_data()
{
    QTest::addColumn<int>("bootMs");
    QTest::addColumn<bool>("started");
    QTest::newRow("no silence") << 0 << true;
    QTest::newRow("a second, a common bootloader") << 1000 << true;
    QTest::newRow("two seconds, an older bootloader") << 2000 << true;
    QTest::newRow("longer than the start waits") << 4000 << false;
}

// Opening the port restarts the simulated instrument, which is then silent for bootMs. The start
// has to outlast a usual boot and still give up in bounded time when no answer comes.
void DriverRuns::startWaitsForAnInstrumentResetByTheOpening()
{
    QFETCH(int, bootMs);
    QFETCH(bool, started);
    Simulator sim({QStringLiteral("--reset-on-open"), QStringLiteral("--boot-ms"), QString::number(bootMs),
                   QStringLiteral("--rate"), QStringLiteral("50")});
    QVERIFY(sim.started());
    RunFixture run(sim.device());
    QCOMPARE(run.probe.call(QStringLiteral("avg 8")).result, 1);

    const CallResult start = run.probe.call(QStringLiteral("run"));
    QCOMPARE(start.result, started ? 1 : 0);
    // Holds for both outcomes: a start after 2000 ms of silence must succeed within 3 seconds, and
    // one facing 4000 ms must have failed by then.
    QVERIFY2(start.ms < 3000, qPrintable(QString::number(start.ms)));
    if (!started) {
        QVERIFY2(run.probe.errors().contains(QLatin1String("no answer to *IDN?")), qPrintable(run.probe.errors()));
        QVERIFY(scanLogs(run.logFolder()).isEmpty());
        return;
    }
    QVERIFY(waitForRecords(run.logPath(), 10));
    QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 1);
    ScanLogFile log;
    QVERIFY(log.read(run.logPath()));
    QVERIFY(log.headerValue(QStringLiteral("instrument")).startsWith(QLatin1String("TARVIK,SP-SIM4,")));
    QCOMPARE(log.headerValue(QStringLiteral("averaging")), QStringLiteral("8"));
    QString why;
    QVERIFY2(log.isWhole(QStringLiteral("stopped"), &why), qPrintable(why));
    QCOMPARE(log.seqs.first(), 1u);
    // The averaging was sent after the restart, so the instrument has it.
    QVERIFY(received(sim).contains(QStringLiteral("AVG 8")));
    QCOMPARE(run.probe.finish(), 0);
}

void DriverRuns::portChoice_data()
{
    QTest::addColumn<QStringList>("calls"); // "port N = result"
    // The argument of port counts from 0 and the COM names from 1, so port 4 goes with COM5.
    QTest::addColumn<int>("simulatorPort"); // the COM number whose variable names the simulator
    QTest::newRow("COM1 before any choice") << QStringList{} << 1;
    QTest::newRow("4 is COM5") << QStringList{QStringLiteral("port 4 = 1")} << 5;
    QTest::newRow("0 is COM1") << QStringList{QStringLiteral("port 3 = 1"), QStringLiteral("port 0 = 1")} << 1;
    QTest::newRow("5 is ignored") << QStringList{QStringLiteral("port 2 = 1"), QStringLiteral("port 5 = 0")} << 3;
    QTest::newRow("255 is ignored") << QStringList{QStringLiteral("port 255 = 0")} << 1;
}

// Only the expected port leads to the simulator, so a run that succeeds proves which port was
// chosen. A refused number must leave the earlier choice in place: after port 2 and the refused
// port 5 it is still COM3.
void DriverRuns::portChoice()
{
    QFETCH(QStringList, calls);
    QFETCH(int, simulatorPort);
    Simulator sim;
    QVERIFY(sim.started());
    QTemporaryDir logs;
    QProcessEnvironment environment = probeEnvironment(sim.device(), logs.path());
    // Sets all five variables, COM1 included; the others name files that do not exist, so a run on
    // a wrong port cannot start.
    for (int n = 1; n <= 5; ++n) {
        environment.insert(QStringLiteral("TARVIK_SP_COM%1").arg(n),
                           n == simulatorPort ? sim.device() : logs.filePath(QStringLiteral("none%1").arg(n)));
    }
    Probe probe(environment);
    for (const QString &call : calls) {
        // "port 4 = 1" splits into the command "port 4" and the expected result 1.
        const QStringList halves = call.split(QStringLiteral(" = "));
        QCOMPARE(probe.call(halves[0]).result, halves[1].toInt());
    }
    QCOMPARE(probe.call(QStringLiteral("run")).result, 1);
    QCOMPARE(probe.call(QStringLiteral("stop")).result, 1);
    ScanLogFile log;
    QVERIFY(log.read(logs.filePath(QStringLiteral("ScanLog_1.txt"))));
    QCOMPARE(log.headerValue(QStringLiteral("port")),
             QStringLiteral("COM%1 (%2)").arg(simulatorPort).arg(sim.device()));
}

// The two ways out differ in C++: exit() runs the exit handlers and static destructors without
// destroying main's local objects, while a return from main destroys those first.
void DriverRuns::programEndDuringARunClosesTheLog_data()
{
    QTest::addColumn<bool>("callExit");
    QTest::newRow("exit()") << true;
    QTest::newRow("return from main") << false;
}

// The log has to get its footer even though nobody called stop, and the process must still end
// with code 0 and not hang or crash on a reader that is at work.
void DriverRuns::programEndDuringARunClosesTheLog()
{
    QFETCH(bool, callExit);
    Simulator sim({QStringLiteral("--rate"), QStringLiteral("100")});
    QVERIFY(sim.started());
    RunFixture run(sim.device());
    const QString path = run.logPath();

    QCOMPARE(run.probe.call(QStringLiteral("run")).result, 1);
    QVERIFY(waitForRecords(path, 5));
    if (callExit) {
        run.probe.send(QStringLiteral("exit"));
        QCOMPARE(run.probe.waitForExit(), 0);
    } else {
        QCOMPARE(run.probe.finish(), 0);
    }

    ScanLogFile log;
    QVERIFY(log.read(path));
    QString why;
    // The footer is complete but names this other reason, which tells such a log from one ended by
    // Stop.
    QVERIFY2(log.isWhole(QStringLiteral("ended without Stop"), &why), qPrintable(why));
    // The driver closes its log but sends the instrument no STOP on this path.
    QVERIFY(!received(sim).contains(QStringLiteral("STOP")));
}

// Makes a main() with a QCoreApplication, so the tests need no display. The moc file is included
// below because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(DriverRuns)
#include "tst_driver_runs.moc"
