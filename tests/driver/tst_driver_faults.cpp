// The real driver library when things go wrong: a silent instrument, ports
// that cannot be opened, a line lost mid-run, garbage on the line, and a
// program killed during a run.
#include "driver_harness.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <memory>

#include <unistd.h>

using namespace drivertest;

namespace {

// The C library's own wording for an error number, so the expected messages do not hard-code text
// that differs between systems.
QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A file that cannot be opened gives the same empty array as an empty one.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What stands in the way of a start; failedStarts() sets up one of these for each row.
enum class Failure { Missing, NotATerminal, NoPermission, Busy, NoLogFolder };

} // namespace

// Lets a Failure be stored in a test data column. The macro has to stand outside any namespace,
// hence after the closing brace above.
Q_DECLARE_METATYPE(Failure)

class DriverFaults : public QObject {
    Q_OBJECT

private slots:
    void stopWithoutARunSucceeds();
    void silentInstrumentFailsWithinTwoSeconds();
    void failedStarts_data();
    void failedStarts();
    void lostPortEndsTheRunWithoutSpinning();
    void garbageIsCountedAndNeverLogged();
    void killedProgramKeepsEveryRecordReceived();
};

void DriverFaults::stopWithoutARunSucceeds()
{
    QTemporaryDir logs;
    // No file of this name is made in the fresh folder, so the run below is sure to fail at
    // opening the port.
    Probe probe(probeEnvironment(logs.filePath(QStringLiteral("none")), logs.path()));
    QCOMPARE(probe.call(QStringLiteral("stop")).result, 1);
    QCOMPARE(probe.call(QStringLiteral("run")).result, 0);
    // A failed start must leave nothing behind for Stop to trip over, so the answer is the same as
    // before the run.
    QCOMPARE(probe.call(QStringLiteral("stop")).result, 1);
    QCOMPARE(probe.finish(), 0);
}

void DriverFaults::silentInstrumentFailsWithinTwoSeconds()
{
    Simulator sim({QStringLiteral("--silent")});
    QVERIFY(sim.started());
    QTemporaryDir logs;
    Probe probe(probeEnvironment(sim.device(), logs.path()));

    const CallResult run = probe.call(QStringLiteral("run"));
    QCOMPARE(run.result, 0);
    QVERIFY2(run.ms < 2000, qPrintable(QString::number(run.ms)));
    // Compared as a whole, so a second line, or anything written beside this message, would fail
    // the test.
    QCOMPARE(probe.errors(),
             QStringLiteral("Tarvik_SP: COM1 (%1): no answer to *IDN?: %2\n").arg(sim.device(), systemText(ETIMEDOUT)));
    QVERIFY(scanLogs(logs.path()).isEmpty());
    // Shows that the port was opened and the question arrived; the start failed for want of an
    // answer, not earlier.
    QVERIFY(sim.waitForLog(QStringLiteral("recv *IDN?")));
    QCOMPARE(probe.call(QStringLiteral("stop")).result, 1);
    QCOMPARE(probe.finish(), 0);
}

void DriverFaults::failedStarts_data()
{
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("error");
    QTest::newRow("missing device") << Failure::Missing << QStringLiteral("cannot open the port") << ENOENT;
    // This path opens without trouble and fails only when treated as a terminal, hence a step of
    // its own in the message.
    QTest::newRow("not a terminal") << Failure::NotATerminal << QStringLiteral("not a serial port") << ENOTTY;
    QTest::newRow("no permission") << Failure::NoPermission << QStringLiteral("cannot open the port") << EACCES;
    QTest::newRow("held by another program")
        << Failure::Busy << QStringLiteral("the port is in use by another program") << EBUSY;
    // The step is empty because it contains a temporary path, which failedStarts() fills in.
    QTest::newRow("no log folder") << Failure::NoLogFolder << QString() << ENOENT;
}

void DriverFaults::failedStarts()
{
    QFETCH(Failure, failure);
    QFETCH(QString, step);
    QFETCH(int, error);
    Simulator sim({QStringLiteral("--rate"), QStringLiteral("50")});
    QVERIFY(sim.started());
    QTemporaryDir logs;
    QString device = sim.device();
    QString logFolder = logs.path();
    QStringList options;
    // Lives outside the switch so that the other program keeps the port while the probe tries it.
    std::unique_ptr<Probe> holder;
    // Separate from the log folder, so that opening it to other users leaves that folder as it
    // was. It must last until the probe is done with the library copied into it.
    QTemporaryDir shared;
    switch (failure) {
    case Failure::Missing:
        device = logs.filePath(QStringLiteral("ttyUSB9"));
        break;
    case Failure::NotATerminal:
        device = QStringLiteral("/dev/null");
        break;
    case Failure::NoPermission:
        if (geteuid() == 0) {
            // Root opens anything: try as a user who is not in the
            // terminal's group, like an operator outside "dialout". That
            // user must still be able to load the library, wherever the
            // build tree lies (a private home folder, say).
            const QString library = shared.filePath(QStringLiteral("Tarvik_SP.so"));
            const auto readable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                  QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                  QFileDevice::ExeOther;
            QVERIFY(shared.isValid());
            // A QTemporaryDir is made for its owner alone; without this the other user could not
            // reach the library inside.
            QVERIFY(QFile::setPermissions(shared.path(), readable));
            QVERIFY(QFile::copy(QStringLiteral(TARVIK_SP_LIBRARY), library));
            QVERIFY(QFile::setPermissions(library, readable));
            options = QStringList{QStringLiteral("--lib"), library, QStringLiteral("--user"), QStringLiteral("nobody")};
        } else {
            device = logs.filePath(QStringLiteral("locked"));
            QFile file(device);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Takes every permission away, so opening the file fails with EACCES before it matters
            // that it is no terminal.
            QVERIFY(file.setPermissions(QFileDevice::Permissions()));
        }
        break;
    case Failure::Busy:
        // A second probe on the same device and log folder. Its run succeeds and takes the port,
        // and its log is the one counted further down.
        holder = std::make_unique<Probe>(probeEnvironment(device, logFolder));
        QCOMPARE(holder->call(QStringLiteral("run")).result, 1);
        break;
    case Failure::NoLogFolder:
        // Never created, so the port and the instrument are fine and the start fails only when it
        // comes to the log.
        logFolder = logs.filePath(QStringLiteral("gone"));
        step = QStringLiteral("cannot create a scan log in ") + logFolder;
        break;
    }

    Probe probe(probeEnvironment(device, logFolder), options);
    const CallResult run = probe.call(QStringLiteral("run"));
    QCOMPARE(run.result, 0);
    QVERIFY2(run.ms < 2000, qPrintable(QString::number(run.ms)));
    const QString errors = probe.errors();
    // One failure gives one line, however many steps were tried.
    QCOMPARE(errors.count(QLatin1Char('\n')), 1);
    // For a missing device this reads "Tarvik_SP: COM1 (<path>): cannot open the port: " and the
    // system's text. Only the start is compared, as a permission error is followed by a hint.
    const QString expected = QStringLiteral("Tarvik_SP: COM1 (%1): %2: %3").arg(device, step, systemText(error));
    QVERIFY2(errors.startsWith(expected), qPrintable(errors));
    // The hint about the group must come with a permission error and with no other, where it would
    // mislead.
    QCOMPARE(errors.contains(QLatin1String("\"dialout\" group")), error == EACCES);
    // Only the holder's log, if any: a failed start leaves none.
    QCOMPARE(scanLogs(logs.path()).size(), holder ? 1 : 0);
    QCOMPARE(probe.call(QStringLiteral("stop")).result, 1);

    if (failure == Failure::NoLogFolder) {
        // The instrument had been started: it is stopped again.
        QVERIFY(sim.waitForLog(QStringLiteral("recv STOP")));
    }
    if (holder) {
        // Released by the holder's Stop, the port is there for the next.
        QCOMPARE(holder->call(QStringLiteral("stop")).result, 1);
        // The same probe that was refused before: its failed start must not keep it from starting
        // later.
        QCOMPARE(probe.call(QStringLiteral("run")).result, 1);
        QCOMPARE(probe.call(QStringLiteral("stop")).result, 1);
    }
}

void DriverFaults::lostPortEndsTheRunWithoutSpinning()
{
    // At 100 records a second the line is gone after about 0.3 seconds, in the middle of the run.
    Simulator sim(
        {QStringLiteral("--rate"), QStringLiteral("100"), QStringLiteral("--unplug-after"), QStringLiteral("30")});
    QVERIFY(sim.started());
    QTemporaryDir logs;
    Probe probe(probeEnvironment(sim.device(), logs.path()));
    const QString path = logs.filePath(QStringLiteral("ScanLog_1.txt"));

    QCOMPARE(probe.call(QStringLiteral("run")).result, 1);
    // The simulator ends mid-record and closes the line.
    QCOMPARE(sim.waitForExit(), 0);
    // The library writes the footer by itself once it notices the loss, as no Stop has been
    // called. Reading before that could catch the log half finished.
    QVERIFY(waitForFooter(path));

    ScanLogFile log;
    QVERIFY(log.read(path));
    QVERIFY2(log.footerValue(QStringLiteral("end")).startsWith(QLatin1String("port lost (")),
             qPrintable(log.footer.join(QLatin1Char('\n'))));
    QString why;
    QVERIFY2(log.recordsConsecutive(&why), qPrintable(why));
    QVERIFY(!log.records.isEmpty());
    QCOMPARE(log.seqs.first(), 1u);
    // An upper limit and not an exact count: the test does not demand that the last records sent
    // before the loss were received.
    QVERIFY(log.seqs.last() <= 30u);
    // The footer's own count must agree with the lines that are really in the file.
    QCOMPARE(log.footerValue(QStringLiteral("records")), QString::number(log.records.size()));
    QVERIFY(probe.waitForErrors(QStringLiteral("COM1 (%1): the port was lost, the run has ended").arg(sim.device())));

    // Nothing is left polling a dead line: a spinning thread would use
    // close to a second of CPU here.
    const double cpu = probe.cpuWhileIdle(1000);
    // The lower limit matters too: cpuWhileIdle returns -1 when it cannot measure, which would
    // pass as less than 0.2.
    QVERIFY2(cpu >= 0 && cpu < 0.2, qPrintable(QString::number(cpu)));

    // No run is active any more. (No new run here: the system may already
    // have given the device's name to another test's simulator.)
    QCOMPARE(probe.call(QStringLiteral("stop")).result, 1);
    QCOMPARE(probe.finish(), 0);
}

void DriverFaults::garbageIsCountedAndNeverLogged()
{
    Simulator sim({QStringLiteral("--rate"), QStringLiteral("100"), QStringLiteral("--garbage")});
    QVERIFY(sim.started());
    QTemporaryDir logs;
    Probe probe(probeEnvironment(sim.device(), logs.path()));
    const QString path = logs.filePath(QStringLiteral("ScanLog_1.txt"));

    QCOMPARE(probe.call(QStringLiteral("run")).result, 1);
    // Past a full round of the simulator's eight kinds of bad line.
    QVERIFY(waitForRecords(path, 40));
    QCOMPARE(probe.call(QStringLiteral("stop")).result, 1);

    ScanLogFile log;
    QVERIFY(log.read(path));
    QString why;
    QVERIFY2(log.recordsConsecutive(&why), qPrintable(why));
    QCOMPARE(log.seqs.first(), 1u);
    // Bad lines may leave no trace between the records; they are counted in the footer alone.
    QVERIFY(log.notes.isEmpty());
    // Checks the raw bytes, since decoding could hide a bad one. A byte of 0x80 or more fails
    // whether char is signed (it is negative) or not (it is above 0x7e).
    for (const char byte : log.raw)
        QVERIFY2(byte == '\n' || (byte >= 0x20 && byte <= 0x7e), qPrintable(QString::number(int(byte))));

    static const QRegularExpression sent(QStringLiteral(R"(^stopped after (\d+) records, (\d+) garbage lines$)"));
    QRegularExpressionMatch match;
    // Leaves the match of the first fitting line in match, which is used after the loop; without
    // such a line it stays unmatched and the check below fails.
    for (const QString &line : sim.log()) {
        if ((match = sent.match(line)).hasMatch())
            break;
    }
    QVERIFY(match.hasMatch());
    // What the simulator counted as sent must equal what was logged, so no good record was thrown
    // out along with the garbage.
    QCOMPARE(QString::number(log.records.size()), match.captured(1));
    static const QRegularExpression rejected(
        QStringLiteral(R"(^(\d+) \(over-long (\d+), non-printable (\d+), malformed (\d+)\)$)"));
    const auto counts = rejected.match(log.footerValue(QStringLiteral("rejected lines")));
    QVERIFY(counts.hasMatch());
    // The total rejected must be the number of garbage lines the simulator sent.
    QCOMPARE(counts.captured(1), match.captured(2));
    // Groups 2 to 4 are the three reasons for rejecting a line. Each must have occurred, or the
    // run did not test it.
    for (int kind = 2; kind <= 4; ++kind)
        QVERIFY(counts.captured(kind).toInt() > 0);
    // A rejected line is not a missing record, so the numbering of the good ones shows no gap.
    QCOMPARE(log.footerValue(QStringLiteral("sequence gaps")), QStringLiteral("0"));
}

void DriverFaults::killedProgramKeepsEveryRecordReceived()
{
    // The stall gives a fixed end: 20 records and then silence, with the run still active.
    Simulator sim(
        {QStringLiteral("--rate"), QStringLiteral("100"), QStringLiteral("--stall-after"), QStringLiteral("20")});
    QVERIFY(sim.started());
    QTemporaryDir logs;
    // Used for both probes, so the second one opens the same port and logs into the same folder.
    const QProcessEnvironment environment = probeEnvironment(sim.device(), logs.path());
    const QString path = logs.filePath(QStringLiteral("ScanLog_1.txt"));
    {
        Probe probe(environment);
        QCOMPARE(probe.call(QStringLiteral("run")).result, 1);
        QVERIFY(sim.waitForLog(QStringLiteral("stalled after 20 records")));
        // Nothing more comes: records held back in the program would never
        // show up in the file.
        QVERIFY(waitForRecords(path, 20));
        // Comes only after all 20 records are seen in the file, so what is read below does not
        // depend on when the kill strikes.
        probe.kill();
    }

    ScanLogFile log;
    QVERIFY(log.read(path));
    QVERIFY(!log.headerValue(QStringLiteral("instrument")).isEmpty());
    QCOMPARE(log.records.size(), 20);
    QString why;
    QVERIFY2(log.recordsConsecutive(&why), qPrintable(why));
    QCOMPARE(log.seqs.first(), 1u);
    // The footer is written when a run ends, and this one was cut off. A log without one is
    // therefore still readable up to its last record.
    QVERIFY(log.footer.isEmpty());

    // The dead program's hold on the port went with it; its log stays.
    const QByteArray left = log.raw;
    Probe next(environment);
    QCOMPARE(next.call(QStringLiteral("run")).result, 1);
    // The first log keeps its name, so the new run takes the next number. The simulator sends its
    // 20 records again for this run.
    QVERIFY(waitForRecords(logs.filePath(QStringLiteral("ScanLog_2.txt")), 20));
    QCOMPARE(next.call(QStringLiteral("stop")).result, 1);
    // Byte for byte the same as before the second run, so the older log was neither added to nor
    // finished afterwards.
    QCOMPARE(contents(path), left);
}

QTEST_GUILESS_MAIN(DriverFaults)
#include "tst_driver_faults.moc"
