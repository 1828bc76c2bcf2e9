// SPDX-License-Identifier: MIT
// The real driver library when things go wrong: a silent instrument, ports
// that cannot be opened, a line lost mid-run, a disk that fills, a scan-log
// folder deleted mid-run, an answer
// that comes late, an instrument that stalls, garbage on the line, and a
// program killed during a run; and what each tells the message handler.
#include "tests/tarvik_sp/driver_harness.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <memory>

#include <sys/mount.h>
#include <unistd.h>

using namespace drivertest;

namespace {

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

enum class Failure { Missing, NotATerminal, NoPermission, Busy, NoLogFolder, RelativeLogFolder };

// A small tmpfs of the test's own, mounted on a temporary folder (as root,
// which CI is), with a filler file taking some of its room.
class SmallDisk {
public:
    SmallDisk(int kib, int fillerKib)
    {
        mounted_ = mount("tmpfs", dir_.path().toLocal8Bit().constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                         QByteArray("size=" + QByteArray::number(kib) + "k,mode=0755").constData()) == 0;
        if (!mounted_)
            return;
        QFile filler(fillerPath());
        if (!filler.open(QIODevice::WriteOnly))
            return;
        // fillerKib < 0: all there is.
        const QByteArray block(1024, 'f');
        for (int i = 0; fillerKib < 0 || i < fillerKib; ++i) {
            if (filler.write(block) != block.size() || !filler.flush())
                break;
        }
    }
    ~SmallDisk()
    {
        if (mounted_)
            umount2(dir_.path().toLocal8Bit().constData(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    QString path() const { return dir_.path(); }
    bool free() { return QFile::remove(fillerPath()); }

private:
    QString fillerPath() const { return dir_.filePath(QStringLiteral("filler")); }

    QTemporaryDir dir_;
    bool mounted_ = false;
};

// The scan-log line of the kind-1 message, without its port.
const QString kLogFailed = QStringLiteral("cannot write the scan log ");

} // namespace

Q_DECLARE_METATYPE(Failure)

class DriverFaults : public QObject {
    Q_OBJECT

private slots:
    void stopWithoutARunSucceeds();
    void silentInstrumentFailsWithinThreeSeconds();
    void failedStarts_data();
    void failedStarts();
    void lostPortEndsTheRunWithoutSpinning();
    void fullDisk_data();
    void fullDisk();
    void scanLogFolderDeletedDuringARun();
    void lateAnswerIsNotTakenForTheNextCommands();
    void stallIsNotedAndSoIsItsEnd();
    void noMessagesAfterTeardownOrUnhook();
    void garbageIsCountedAndNeverLogged();
    void killedProgramKeepsEveryRecordReceived();
};

void DriverFaults::stopWithoutARunSucceeds()
{
    QTemporaryDir logs;
    Probe probe(probeEnvironment(logs.filePath(QStringLiteral("none")), logs.path()));
    QCOMPARE(probe.call(QStringLiteral("stop")).result, 1);
    QCOMPARE(probe.call(QStringLiteral("run")).result, 0);
    QCOMPARE(probe.call(QStringLiteral("stop")).result, 1);
    QCOMPARE(probe.finish(), 0);
}

void DriverFaults::silentInstrumentFailsWithinThreeSeconds()
{
    Simulator sim({QStringLiteral("--silent")});
    QVERIFY(sim.started());
    QTemporaryDir logs;
    Probe probe(probeEnvironment(sim.device(), logs.path()));

    const CallResult run = probe.call(QStringLiteral("run"));
    QCOMPARE(run.result, 0);
    QVERIFY2(run.ms < 3000, qPrintable(QString::number(run.ms)));
    QCOMPARE(
        probe.errors(),
        QStringLiteral("Tarvik_SP: COM1 (%1, from the environment variable TARVIK_SP_COM1): no answer to *IDN?: %2\n")
            .arg(sim.device(), systemText(ETIMEDOUT)));
    QVERIFY(scanLogs(logs.path()).isEmpty());
    // Asked again while waiting, in case the first was lost in a reset.
    QVERIFY(sim.waitForLog(QStringLiteral("recv *IDN?")));
    QVERIFY(sim.log().count(QStringLiteral("recv *IDN?")) >= 2);
    QCOMPARE(probe.call(QStringLiteral("stop")).result, 1);
    QCOMPARE(probe.finish(), 0);
}

void DriverFaults::failedStarts_data()
{
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("error");
    QTest::newRow("missing device") << Failure::Missing << QStringLiteral("cannot open the port") << ENOENT;
    QTest::newRow("not a terminal") << Failure::NotATerminal << QStringLiteral("not a serial port") << ENOTTY;
    QTest::newRow("no permission") << Failure::NoPermission << QStringLiteral("cannot open the port") << EACCES;
    QTest::newRow("held by another program")
        << Failure::Busy << QStringLiteral("the port is in use by another program") << EBUSY;
    QTest::newRow("no log folder") << Failure::NoLogFolder << QString() << ENOENT;
    QTest::newRow("relative log folder, named absolute") << Failure::RelativeLogFolder << QString() << ENOENT;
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
    std::unique_ptr<Probe> holder;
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
            QVERIFY(QFile::setPermissions(shared.path(), readable));
            QVERIFY(QFile::copy(QStringLiteral(TARVIK_SP_LIBRARY), library));
            QVERIFY(QFile::setPermissions(library, readable));
            options = QStringList{QStringLiteral("--lib"), library, QStringLiteral("--user"), QStringLiteral("nobody")};
        } else {
            device = logs.filePath(QStringLiteral("locked"));
            QFile file(device);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.setPermissions(QFileDevice::Permissions()));
        }
        break;
    case Failure::Busy:
        holder = std::make_unique<Probe>(probeEnvironment(device, logFolder));
        QCOMPARE(holder->call(QStringLiteral("run")).result, 1);
        break;
    case Failure::NoLogFolder:
        logFolder = logs.filePath(QStringLiteral("gone"));
        step = QStringLiteral("cannot create a scan log in ") + logFolder;
        break;
    case Failure::RelativeLogFolder:
        logFolder = QStringLiteral("gone");
        step = QStringLiteral("cannot create a scan log in ") + logs.filePath(QStringLiteral("gone"));
        break;
    }

    // Opened before the probe becomes another user, if it does.
    const QString messages = shared.filePath(QStringLiteral("messages"));
    options.prepend(messages);
    options.prepend(QStringLiteral("--messages"));
    Probe probe(probeEnvironment(device, logFolder), options, logs.path());
    QVERIFY(probe.setHook(true));
    const CallResult run = probe.call(QStringLiteral("run"));
    QCOMPARE(run.result, 0);
    QVERIFY2(run.ms < 2000, qPrintable(QString::number(run.ms)));
    const QString errors = probe.errors();
    QCOMPARE(errors.count(QLatin1Char('\n')), 1);
    const QString expected =
        QStringLiteral("Tarvik_SP: COM1 (%1, from the environment variable TARVIK_SP_COM1): %2: %3")
            .arg(device, step, systemText(error));
    QVERIFY2(errors.startsWith(expected), qPrintable(errors));
    // The hint about the serial ports' group only for a port's EACCES.
    QCOMPARE(errors.contains(QLatin1String("\"dialout\" group")), error == EACCES);
    // The handler gets the same line, once, as a note.
    QFile file(messages);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()), QStringLiteral("0 ") + errors);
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
        QCOMPARE(probe.call(QStringLiteral("run")).result, 1);
        QCOMPARE(probe.call(QStringLiteral("stop")).result, 1);
    }
}

void DriverFaults::lostPortEndsTheRunWithoutSpinning()
{
    Simulator sim(
        {QStringLiteral("--rate"), QStringLiteral("100"), QStringLiteral("--unplug-after"), QStringLiteral("30")});
    QVERIFY(sim.started());
    RunFixture run(sim.device());

    QCOMPARE(run.probe.call(QStringLiteral("run")).result, 1);
    // The simulator ends mid-record and closes the line.
    QCOMPARE(sim.waitForExit(), 0);
    QVERIFY(waitForFooter(run.logPath()));

    ScanLogFile log;
    QVERIFY(log.read(run.logPath()));
    QString why;
    QVERIFY2(log.isWhole(QStringLiteral("port lost ("), &why), qPrintable(why));
    QVERIFY(!log.records.isEmpty());
    QCOMPARE(log.seqs.first(), 1u);
    QVERIFY(log.seqs.last() <= 30u);
    const QString lost = QStringLiteral("COM1 (%1): the port was lost, the run has ended").arg(sim.device());
    QVERIFY(run.probe.waitForErrors(lost));
    QVERIFY(run.waitForMessage(1, lost));

    // Nothing is left polling a dead line: a spinning thread would use
    // close to a second of CPU here.
    const double cpu = run.probe.cpuWhileIdle(1000);
    QVERIFY2(cpu >= 0 && cpu < 0.2, qPrintable(QString::number(cpu)));

    // No run is active any more. (No new run here: the system may already
    // have given the device's name to another test's simulator.)
    QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 1);
    QCOMPARE(run.probe.finish(), 0);
    // Once, and nothing else: the Stop after it has nothing to say.
    QCOMPARE(run.messages().size(), 1);
    QCOMPARE(run.messagesOfKind(1).size(), 1);
}

void DriverFaults::fullDisk_data()
{
    QTest::addColumn<int>("diskKib");      // 0: no disk of its own, the log folder of the fixture
    QTest::addColumn<int>("fillerKib");    // -1: the disk is full from the start
    QTest::addColumn<int>("fileLimitKib"); // 0: none; else the probe's RLIMIT_FSIZE
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("starts");
    // Records of 4 values at 2000 a second: some 100 KiB a second.
    QTest::newRow("file size limit reached during a run") << 0 << 0 << 64 << int(EFBIG) << true;
    // Mounting a small disk takes root, which CI has; a short write and a
    // failure at any byte are also tried anywhere in tst_driver_units,
    // through the log's write seam.
    if (geteuid() == 0) {
        QTest::newRow("tmpfs filled during a run, then freed") << 128 << 64 << 0 << int(ENOSPC) << true;
        QTest::newRow("tmpfs full from the start") << 64 << -1 << 0 << int(ENOSPC) << false;
    }
}

void DriverFaults::fullDisk()
{
    QFETCH(int, diskKib);
    QFETCH(int, fillerKib);
    QFETCH(int, fileLimitKib);
    QFETCH(int, error);
    QFETCH(bool, starts);
    std::unique_ptr<SmallDisk> disk;
    if (diskKib > 0) {
        disk = std::make_unique<SmallDisk>(diskKib, fillerKib);
        QVERIFY(disk->mounted());
    }
    Simulator sim({QStringLiteral("--rate"), QStringLiteral("2000")});
    QVERIFY(sim.started());
    QStringList options;
    if (fileLimitKib > 0)
        options << QStringLiteral("--file-size-limit") << QString::number(fileLimitKib * 1024);
    RunFixture run(sim.device(), disk ? disk->path() : QString(), options);

    QCOMPARE(run.probe.call(QStringLiteral("run")).result, starts ? 1 : 0);
    const QString reason = systemText(error);
    if (!starts) {
        // The header does not fit: the start fails, and leaves no file.
        const QStringList notes = run.messagesOfKind(0);
        QCOMPARE(notes.size(), 1);
        QVERIFY2(notes.first().startsWith(
                     QStringLiteral("Tarvik_SP: COM1 (%1, from the environment variable TARVIK_SP_COM1): cannot ")
                         .arg(sim.device())) &&
                     notes.first().contains(run.logFolder()) && notes.first().endsWith(reason),
                 qPrintable(notes.first()));
        QVERIFY(run.messagesOfKind(1).isEmpty());
        QVERIFY(scanLogs(run.logFolder()).isEmpty());
        QVERIFY(sim.waitForLog(QStringLiteral("recv STOP")));
        QCOMPARE(run.probe.finish(), 0);
        return;
    }

    // The run ends by itself at the first write that fails or falls short,
    // and says so once.
    QVERIFY(run.waitForMessage(1, kLogFailed));
    QCOMPARE(run.messagesOfKind(1), QStringList{QStringLiteral("Tarvik_SP: COM1 (%1): %2%3: %4; the run has ended")
                                                    .arg(sim.device(), kLogFailed, run.logPath(), reason)});
    QVERIFY(run.messagesOfKind(0).isEmpty());
    QVERIFY(run.probe.waitForErrors(kLogFailed));
    QCOMPARE(run.probe.errors().count(QLatin1Char('\n')), 1);
    // The instrument is stopped and the port released: nothing reads or
    // spins any more.
    QVERIFY(sim.waitForLog(QStringLiteral("recv STOP")));
    const double cpu = run.probe.cpuWhileIdle(500);
    QVERIFY2(cpu >= 0 && cpu < 0.1, qPrintable(QString::number(cpu)));
    QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 1);

    ScanLogFile log;
    QVERIFY(log.read(run.logPath()));
    QString why;
    // Whole records in order, each once; a footer only if it fitted.
    QVERIFY2(log.isWhole(QStringLiteral("scan log not writable (") + reason + QLatin1Char(')'), &why, true),
             qPrintable(why));
    QVERIFY(log.records.size() > 100);
    QCOMPARE(log.seqs.first(), 1u);

    if (disk) {
        // Freed, the disk takes the next run whole.
        QVERIFY(disk->free());
        QCOMPARE(run.probe.call(QStringLiteral("run")).result, 1);
        QVERIFY(waitForRecords(run.logPath(2), 10));
        QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 1);
        QVERIFY(log.read(run.logPath(2)));
        QVERIFY2(log.isWhole(QStringLiteral("stopped"), &why), qPrintable(why));
    }
    QCOMPARE(run.messagesOfKind(1).size(), 1);
    QCOMPARE(run.probe.finish(), 0);
}

void DriverFaults::scanLogFolderDeletedDuringARun()
{
    Simulator sim({QStringLiteral("--rate"), QStringLiteral("200")});
    QVERIFY(sim.started());
    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    const QString folder = parent.filePath(QStringLiteral("scans"));
    QVERIFY(QDir().mkpath(folder));
    RunFixture run(sim.device(), folder);

    QCOMPARE(run.probe.call(QStringLiteral("run")).result, 1);
    QVERIFY(waitForRecords(run.logPath(), 10));
    QVERIFY(QDir(folder).removeRecursively());

    // Noticed at the next flush (within a second), and told once, as a full
    // disk is: the writes would otherwise go on into a file nobody can reach.
    QVERIFY(run.waitForMessage(1, kLogFailed));
    QCOMPARE(run.messagesOfKind(1),
             QStringList{QStringLiteral("Tarvik_SP: COM1 (%1): %2%3: the scan log was removed; the run has ended")
                             .arg(sim.device(), kLogFailed, run.logPath())});
    QVERIFY(run.messagesOfKind(0).isEmpty());
    QVERIFY(sim.waitForLog(QStringLiteral("recv STOP")));
    QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 1);
    QCOMPARE(run.messagesOfKind(1).size(), 1);
    QCOMPARE(run.probe.finish(), 0);
}

void DriverFaults::lateAnswerIsNotTakenForTheNextCommands()
{
    // AVG's answer comes after the 1 s the library waits; the instrument
    // then refuses STOP.
    ScriptedInstrument instrument({{"AVG 5", 1300, "OK AVG 5"}, {"STOP", 0, "ERR STOP"}});
    QVERIFY(instrument.started());
    RunFixture run(instrument.device());

    QCOMPARE(run.probe.call(QStringLiteral("run")).result, 1);
    QVERIFY(waitForRecords(run.logPath(), 3));
    QCOMPARE(run.probe.call(QStringLiteral("avg 5")).result, 0);
    // Sent while AVG's answer is still to come: "OK AVG 5" is not STOP's.
    QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 0);
    QVERIFY(run.waitForMessage(0, QStringLiteral("the instrument refused STOP, the run goes on")));
    QVERIFY(run.messagesOfKind(0).first().contains(QLatin1String("AVG 5 was not acknowledged")));

    // The run goes on, and the log notes the averaging the instrument took.
    ScanLogFile log;
    QVERIFY(log.read(run.logPath()));
    QVERIFY(log.footer.isEmpty());
    QVERIFY(waitForRecords(run.logPath(), log.records.size() + 5));
    QVERIFY(log.read(run.logPath()));
    QCOMPARE(log.notes.size(), 1);
    QVERIFY2(log.notes.first().startsWith(QLatin1String("# averaging: 5 from ")), qPrintable(log.notes.first()));
    QCOMPARE(instrument.received(), (QList<QByteArray>{"*IDN?", "RUN", "AVG 5", "STOP"}));

    QCOMPARE(run.probe.finish(), 0);
    QVERIFY(log.read(run.logPath()));
    QString why;
    QVERIFY2(log.isWhole(QStringLiteral("ended without Stop"), &why), qPrintable(why));
}

void DriverFaults::stallIsNotedAndSoIsItsEnd()
{
    ScriptedInstrument instrument;
    QVERIFY(instrument.started());
    RunFixture run(instrument.device());

    QCOMPARE(run.probe.call(QStringLiteral("run")).result, 1);
    QVERIFY(waitForRecords(run.logPath(), 5));
    instrument.pauseRecords(true);
    // Five seconds without a record, on a line that stays open.
    QVERIFY(run.waitForMessage(0, QStringLiteral("no records since "), 5000 + kWaitMs));
    ScanLogFile log;
    QVERIFY(log.read(run.logPath()));
    const QString lastBefore = log.records.last().section(QLatin1Char(','), 0, 0);
    const int before = int(log.records.size());
    QCOMPARE(log.notes, QStringList{QStringLiteral("# stall: no records since ") + lastBefore});

    instrument.pauseRecords(false);
    QVERIFY(run.waitForMessage(0, QStringLiteral("records again from ")));
    QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 1);

    QVERIFY(log.read(run.logPath()));
    QString why;
    QVERIFY2(log.isWhole(QStringLiteral("stopped"), &why), qPrintable(why));
    QCOMPARE(log.notes.size(), 2);
    const QString firstAfter = log.records.value(before).section(QLatin1Char(','), 0, 0);
    QCOMPARE(log.notes.last(), QStringLiteral("# stall over: records again from ") + firstAfter);
    // In the file, each note stands where it happened.
    QVERIFY(log.raw.indexOf(log.notes.first().toLatin1()) < log.raw.indexOf(log.records.value(before).toLatin1()));
    QCOMPARE(
        run.messages(),
        (QStringList{
            QStringLiteral("0 Tarvik_SP: COM1 (%1): no records since %2, the port is still open")
                .arg(instrument.device(), lastBefore),
            QStringLiteral("0 Tarvik_SP: COM1 (%1): records again from %2").arg(instrument.device(), firstAfter)}));
}

void DriverFaults::noMessagesAfterTeardownOrUnhook()
{
    Simulator sim(
        {QStringLiteral("--rate"), QStringLiteral("100"), QStringLiteral("--refuse-stop"), QStringLiteral("5")});
    QVERIFY(sim.started());
    RunFixture run(sim.device());

    QCOMPARE(run.probe.call(QStringLiteral("run")).result, 1);
    QCOMPARE(run.probe.call(QStringLiteral("stop")).result, 0);
    QVERIFY(run.waitForMessage(0, QStringLiteral("STOP was not acknowledged")));
    // A null handler: the next warning goes to standard error only.
    QVERIFY(run.probe.setHook(false));
    QCOMPARE(run.probe.call(QStringLiteral("avg 0")).result, 0);
    QVERIFY(run.probe.errors().contains(QLatin1String("averaging 0 is outside 1 to 1000")));
    QVERIFY(run.probe.setHook(true));
    // The program ends during the run: the library ends it, and calls no
    // handler while it is torn down.
    QCOMPARE(run.probe.finish(), 0);
    QCOMPARE(run.messages().size(), 1);
    ScanLogFile log;
    QVERIFY(log.read(run.logPath()));
    QString why;
    QVERIFY2(log.isWhole(QStringLiteral("ended without Stop"), &why), qPrintable(why));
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
    QVERIFY2(log.isWhole(QStringLiteral("stopped"), &why), qPrintable(why));
    QCOMPARE(log.seqs.first(), 1u);
    QVERIFY(log.notes.isEmpty());
    for (const char byte : log.raw)
        QVERIFY2(byte == '\n' || (byte >= 0x20 && byte <= 0x7e), qPrintable(QString::number(int(byte))));

    static const QRegularExpression sent(QStringLiteral(R"(^stopped after (\d+) records, (\d+) garbage lines$)"));
    QRegularExpressionMatch match;
    for (const QString &line : sim.log()) {
        if ((match = sent.match(line)).hasMatch())
            break;
    }
    QVERIFY(match.hasMatch());
    QCOMPARE(QString::number(log.records.size()), match.captured(1));
    static const QRegularExpression rejected(
        QStringLiteral(R"(^(\d+) \(over-long (\d+), non-printable (\d+), malformed (\d+)\)$)"));
    const auto counts = rejected.match(log.footerValue(QStringLiteral("rejected lines")));
    QVERIFY(counts.hasMatch());
    QCOMPARE(counts.captured(1), match.captured(2));
    for (int kind = 2; kind <= 4; ++kind)
        QVERIFY(counts.captured(kind).toInt() > 0);
    QCOMPARE(log.footerValue(QStringLiteral("sequence gaps")), QStringLiteral("0"));
}

void DriverFaults::killedProgramKeepsEveryRecordReceived()
{
    Simulator sim(
        {QStringLiteral("--rate"), QStringLiteral("100"), QStringLiteral("--stall-after"), QStringLiteral("20")});
    QVERIFY(sim.started());
    QTemporaryDir logs;
    const QProcessEnvironment environment = probeEnvironment(sim.device(), logs.path());
    const QString path = logs.filePath(QStringLiteral("ScanLog_1.txt"));
    {
        Probe probe(environment);
        QCOMPARE(probe.call(QStringLiteral("run")).result, 1);
        QVERIFY(sim.waitForLog(QStringLiteral("stalled after 20 records")));
        // Nothing more comes: records held back in the program would never
        // show up in the file.
        QVERIFY(waitForRecords(path, 20));
        probe.kill();
    }

    ScanLogFile log;
    QVERIFY(log.read(path));
    QVERIFY(!log.headerValue(QStringLiteral("instrument")).isEmpty());
    QCOMPARE(log.records.size(), 20);
    QString why;
    // No footer: the program was killed.
    QVERIFY2(log.isWhole(QString(), &why), qPrintable(why));
    QCOMPARE(log.seqs.first(), 1u);

    // The dead program's hold on the port went with it; its log stays.
    const QByteArray left = log.raw;
    Probe next(environment);
    QCOMPARE(next.call(QStringLiteral("run")).result, 1);
    QVERIFY(waitForRecords(logs.filePath(QStringLiteral("ScanLog_2.txt")), 20));
    QCOMPARE(next.call(QStringLiteral("stop")).result, 1);
    QCOMPARE(contents(path), left);
}

QTEST_GUILESS_MAIN(DriverFaults)
#include "tst_driver_faults.moc"
