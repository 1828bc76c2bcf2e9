// SPDX-License-Identifier: MIT
// The simulator on its own, spoken to over its pseudo-terminal directly:
// its options, its answers, its records, its behaviour between hosts, its
// link and what it refuses to replace, its memory with a host that does
// not read, and its ending on signals.
#include "tests/tarvik_sp/driver_harness.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

using namespace drivertest;

namespace {

// The host's end of the simulator's line, without the driver library.
class Host {
public:
    // Failure leaves fd_ at -1, which isOpen() reports; nothing is thrown. The flush drops bytes
    // already queued in either direction, so a test does not start on leftovers.
    explicit Host(const QString &device)
    {
        // Non-blocking, because fill() does its waiting in poll(). Close-on-exec keeps a process
        // started later from inheriting the descriptor and holding the line open after close().
        fd_ = ::open(device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios settings{};
        if (fd_ >= 0 && tcgetattr(fd_, &settings) == 0) {
            // Raw mode turns off echo, line buffering and CR LF translation, which would otherwise
            // alter the bytes the tests compare.
            cfmakeraw(&settings);
            tcsetattr(fd_, TCSANOW, &settings);
            tcflush(fd_, TCIOFLUSH);
        }
    }
    ~Host() { close(); }
    void close()
    {
        // The guard and the reset to -1 let the destructor run after an explicit close() without
        // closing a descriptor twice.
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool isOpen() const { return fd_ >= 0; }

    void send(const QByteArray &line) const
    {
        const QByteArray bytes = line + "\r\n";
        // A short write counts as a failure too. QCOMPARE returns from send() alone, so the
        // calling test records the failure and still runs on.
        QCOMPARE(::write(fd_, bytes.constData(), bytes.size()), bytes.size());
    }
    // The next line with its CR LF, or what came before the time ran out.
    QByteArray readLine(int timeoutMs = kWaitMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            // Looks in the buffer before waiting, since one read can bring several lines; the
            // later ones are handed out without touching the descriptor.
            const qsizetype end = buffer_.indexOf('\n');
            if (end >= 0) {
                QByteArray line = buffer_.left(end + 1);
                buffer_.remove(0, end + 1);
                return line;
            }
            // On a timeout, a hang-up or a read error the result is empty and a partial line stays
            // in buffer_. Loops that skip records rely on that empty result to end.
            if (deadline.hasExpired() || !fill(static_cast<int>(deadline.remainingTime())))
                return {};
        }
    }
    // The whole lines that arrive within ms; the start of a line that is
    // not complete yet stays for readLine().
    QByteArray readFor(int ms)
    {
        QDeadlineTimer deadline(ms);
        // In silence the last poll() uses up the remaining time; a closed or failing line ends the
        // loop sooner.
        while (!deadline.hasExpired() && fill(static_cast<int>(deadline.remainingTime()))) {
        }
        // With "S,1\r\nS,2" buffered, this returns "S,1\r\n" and keeps "S,2". Without any newline
        // lastIndexOf() gives -1, so the length is 0 and nothing is removed.
        QByteArray lines = buffer_.left(buffer_.lastIndexOf('\n') + 1);
        buffer_.remove(0, lines.size());
        return lines;
    }

private:
    // One wait and at most one read of 4096 bytes. False means timeout, error or end of file
    // alike, and callers treat them the same.
    bool fill(int timeoutMs)
    {
        pollfd pfd{fd_, POLLIN, 0};
        // A negative timeout would make poll() wait without limit, hence the floor at 0.
        if (poll(&pfd, 1, qMax(timeoutMs, 0)) <= 0)
            return false;
        char chunk[4096];
        const ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got <= 0)
            return false;
        buffer_.append(chunk, got);
        return true;
    }

    int fd_ = -1;
    QByteArray buffer_;
};

// The first line of a simulator's output, its device.
QString deviceOf(QProcess &sim)
{
    QDeadlineTimer deadline(kWaitMs);
    // Data can arrive in pieces, so the test is for a whole line and not for any output. A process
    // that has ended stops the wait early.
    while (!sim.canReadLine() && !deadline.hasExpired() && sim.state() != QProcess::NotRunning)
        sim.waitForReadyRead(100);
    return QString::fromLocal8Bit(sim.readLine()).trimmed();
}

// Resident memory in KiB from the kernel's own report, or -1 if the process or the entry is not
// there. A line "VmRSS:   5120 kB" gives 5120.
qint64 residentKibOf(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// User plus system time used so far, turned from clock ticks into seconds: 30 and 10 ticks at 100
// per second give 0.4. It is -1 if the file cannot be opened.
double cpuSecondsOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // Fields 14 and 15, counted after the command name's closing bracket.
    const QByteArray text = stat.readAll();
    // The command name may itself hold spaces or brackets, so the split starts after the last
    // bracket. Index 0 is then field 3, which puts fields 14 and 15 at 11 and 12.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// "S,7,120,0.5000,0.2500" gives the two values. An empty record, as after a timeout, gives an
// empty list.
QStringList valuesOf(const QByteArray &record)
{
    // S,<seq>,<ms>,<values>: the values alone, without the clock.
    return QString::fromLatin1(record.trimmed()).split(QLatin1Char(',')).mid(3);
}

} // namespace

// Qt Test runs each private slot as a test, once per row where a slot of the same name with _data
// exists. The class has no members, so tests share no state: each starts its own simulator process
// and stops or drops it at the end.
class SimulatorTest : public QObject {
    Q_OBJECT

private slots:
    void helpNamesEveryOption();
    void badOptions_data();
    void badOptions();
    void answers_data();
    void answers();
    void runStreamsUntilStop();
    void channelsAndRate();
    void maxRateGoesAsFastAsTheLineTakes();
    void waveformIsSeeded();
    void silentAnswersNothing();
    void resetOnOpenRestartsTheInstrument();
    void laterHostIsServedAndNoneCostsNothing();
    void signalsEndItCleanly_data();
    void signalsEndItCleanly();
    void linkReplacesOnlyAStaleLink_data();
    void linkReplacesOnlyAStaleLink();
    void hostThatNeverReadsCannotGrowIt();
};

void SimulatorTest::helpNamesEveryOption()
{
    QProcess sim;
    sim.start(simulatorProgram(), {QStringLiteral("--help")});
    QVERIFY(sim.waitForFinished(kWaitMs));
    QCOMPARE(sim.exitCode(), 0);
    const QString help = QString::fromLocal8Bit(sim.readAllStandardOutput());
    // The option's name is passed as the failure message, so a missing one is named in the test
    // output.
    for (const char *option : {"--rate", "--channels", "--link", "--log", "--silent", "--refuse-stop", "--unplug-after",
                               "--garbage", "--max-rate", "--stall-after", "--gap-every", "--max-avg", "--seed",
                               "--wave", "--reset-on-open", "--boot-ms", "--help"})
        QVERIFY2(help.contains(QLatin1String(option)), option);
}

void SimulatorTest::badOptions_data()
{
    // Each row is a complete command line that must be refused before any device is announced.
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("unknown option") << QStringList{"--bogus"};
    QTest::newRow("rate zero") << QStringList{"--rate", "0"};
    QTest::newRow("rate not a number") << QStringList{"--rate", "fast"};
    QTest::newRow("too many channels") << QStringList{"--channels", "65"};
    QTest::newRow("value missing") << QStringList{"--unplug-after"};
    QTest::newRow("negative count") << QStringList{"--refuse-stop", "-1"};
    QTest::newRow("unknown wave") << QStringList{"--wave", "square"};
    QTest::newRow("boot longer than 10 s") << QStringList{"--reset-on-open", "--boot-ms", "10001"};
}

void SimulatorTest::badOptions()
{
    QFETCH(QStringList, arguments);
    QProcess sim;
    sim.start(simulatorProgram(), arguments);
    QVERIFY(sim.waitForFinished(kWaitMs));
    // Status 2 stands for a bad command line; a link path that is already taken ends with 1
    // instead.
    QCOMPARE(sim.exitCode(), 2);
    // Callers take the first line of standard output as the device name, so the complaint must go
    // to standard error alone.
    QVERIFY(sim.readAllStandardOutput().isEmpty());
    QVERIFY(sim.readAllStandardError().startsWith("tarvik-sim: "));
}

void SimulatorTest::answers_data()
{
    // Commands are given without CR LF, which send() adds, while answers include it because
    // readLine() keeps it.
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("identity") << QByteArray("*IDN?") << QByteArray("TARVIK,SP-SIM4,SIM10001,1.0\r\n");
    QTest::newRow("averaging") << QByteArray("AVG 64") << QByteArray("OK AVG 64\r\n");
    QTest::newRow("averaging out of range") << QByteArray("AVG 0") << QByteArray("ERR AVG 0 range\r\n");
    QTest::newRow("averaging not a number") << QByteArray("AVG many") << QByteArray("ERR AVG many syntax\r\n");
    QTest::newRow("stop while stopped") << QByteArray("STOP") << QByteArray("OK STOP\r\n");
    QTest::newRow("unknown command") << QByteArray("RESET") << QByteArray("ERR RESET unknown command\r\n");
    QTest::newRow("long unknown command echoed in part")
        << QByteArray(100, 'Q') << "ERR " + QByteArray(64, 'Q') + " unknown command\r\n";
    QTest::newRow("binary") << QByteArray("\x01\x02") << QByteArray("ERR bad line\r\n");
    QTest::newRow("over-long") << QByteArray(2000, 'A') << QByteArray("ERR bad line\r\n");
}

void SimulatorTest::answers()
{
    QFETCH(QByteArray, command);
    // A new simulator for each row, so a setting made by one command cannot colour the answer to
    // the next.
    Simulator sim;
    QVERIFY(sim.started());
    Host host(sim.device());
    QVERIFY(host.isOpen());
    host.send(command);
    // Byte for byte: the CR LF arrives as sent, neither translated nor echoed.
    QTEST(host.readLine(), "answer");
    // One command gets exactly one line; a second answer or a stray record would show up here.
    QVERIFY(host.readFor(100).isEmpty());
}

void SimulatorTest::runStreamsUntilStop()
{
    Simulator sim({QStringLiteral("--rate"), QStringLiteral("100")});
    QVERIFY(sim.started());
    Host host(sim.device());
    host.send("RUN");
    QCOMPARE(host.readLine(), QByteArray("OK RUN\r\n"));
    // Sequence number, clock in milliseconds, then four values with four decimals each, for the
    // default four channels. The CR LF is part of the match.
    static const QRegularExpression record(QStringLiteral(R"(^S,(\d+),(\d+)(,-?\d+\.\d{4}){4}\r\n$)"));
    quint64 lastMs = 0;
    for (int seq = 1; seq <= 10; ++seq) {
        const QByteArray line = host.readLine();
        const auto match = record.match(QString::fromLatin1(line));
        QVERIFY2(match.hasMatch(), line.constData());
        QCOMPARE(match.captured(1).toInt(), seq);
        // Two records may share a millisecond, but the clock must not run backwards.
        QVERIFY(match.captured(2).toULongLong() >= lastMs);
        lastMs = match.captured(2).toULongLong();
    }
    host.send("STOP");
    // Records on their way come first, then the answer, then nothing.
    QByteArray line;
    // Counts the records sent between the tenth one read and the STOP taking effect. With 3 of
    // them the log must say 13, which shows that none was lost on the line.
    int more = 0;
    while ((line = host.readLine()).startsWith("S,"))
        ++more;
    QCOMPARE(line, QByteArray("OK STOP\r\n"));
    QVERIFY(host.readFor(300).isEmpty());
    QVERIFY(sim.log().contains(QStringLiteral("stopped after %1 records, 0 garbage lines").arg(10 + more)));

    // A new RUN counts from 1 again.
    host.send("RUN");
    QCOMPARE(host.readLine(), QByteArray("OK RUN\r\n"));
    QVERIFY(host.readLine().startsWith("S,1,"));
}

void SimulatorTest::channelsAndRate()
{
    Simulator sim({QStringLiteral("--channels"), QStringLiteral("7"), QStringLiteral("--rate"), QStringLiteral("20")});
    QVERIFY(sim.started());
    Host host(sim.device());
    host.send("*IDN?");
    QVERIFY(host.readLine().startsWith("TARVIK,SP-SIM7,"));
    host.send("RUN");
    QCOMPARE(host.readLine(), QByteArray("OK RUN\r\n"));
    // The first record plus ten more span ten intervals, so the start-up delay before the first
    // record is not measured.
    const QByteArray first = host.readLine();
    QByteArray last;
    for (int i = 0; i < 10; ++i)
        last = host.readLine();
    QCOMPARE(valuesOf(last).size(), 7);
    // 10 intervals at 20 per second, on the instrument's own clock.
    const qint64 span = QString::fromLatin1(last).section(QLatin1Char(','), 2, 2).toLongLong() -
                        QString::fromLatin1(first).section(QLatin1Char(','), 2, 2).toLongLong();
    // Ten intervals of 50 ms make 500 ms. The lower bound allows a little jitter, the upper one a
    // heavily loaded machine.
    QVERIFY2(span >= 450 && span <= 1500, qPrintable(QString::number(span)));
}

void SimulatorTest::maxRateGoesAsFastAsTheLineTakes()
{
    Simulator sim({QStringLiteral("--max-rate")});
    QVERIFY(sim.started());
    Host host(sim.device());
    host.send("RUN");
    QCOMPARE(host.readLine(), QByteArray("OK RUN\r\n"));
    const QByteArray burst = host.readFor(500);
    // At the default 10 per second this would be 5 records.
    QVERIFY2(burst.count('\n') > 500, qPrintable(QString::number(burst.count('\n'))));
    host.send("STOP");
    QByteArray line;
    // Records already queued come ahead of the answer and have to be read off first. A timeout
    // yields an empty line, which ends the loop and fails the comparison.
    while ((line = host.readLine()).startsWith("S,")) {
    }
    QCOMPARE(line, QByteArray("OK STOP\r\n"));
}

void SimulatorTest::waveformIsSeeded()
{
    // Runs a whole simulator per seed and returns the values of its first five records. The clock
    // is left out by valuesOf(), as it may differ between runs.
    const auto firstValues = [](const QString &seed) {
        Simulator sim({QStringLiteral("--seed"), seed, QStringLiteral("--rate"), QStringLiteral("100")});
        Host host(sim.device());
        host.send("RUN");
        // Takes the "OK RUN" line off, so that the loop sees records alone.
        host.readLine();
        QStringList values;
        for (int i = 0; i < 5; ++i)
            values << valuesOf(host.readLine());
        return values;
    };
    const QStringList one = firstValues(QStringLiteral("1"));
    // Five records of four channels. The size check also keeps two failed runs, both with empty
    // lists, from passing as equal.
    QCOMPARE(one.size(), 20);
    QCOMPARE(firstValues(QStringLiteral("1")), one);
    QVERIFY(firstValues(QStringLiteral("2")) != one);
}

void SimulatorTest::silentAnswersNothing()
{
    Simulator sim({QStringLiteral("--silent")});
    QVERIFY(sim.started());
    Host host(sim.device());
    host.send("*IDN?");
    host.send("RUN");
    QVERIFY(host.readFor(500).isEmpty());
    // The log shows that the command did arrive, so the quiet line is the simulator's doing and
    // not a broken connection.
    QVERIFY(sim.log().contains(QStringLiteral("recv RUN")));
}

void SimulatorTest::resetOnOpenRestartsTheInstrument()
{
    Simulator sim({QStringLiteral("--reset-on-open"), QStringLiteral("--boot-ms"), QStringLiteral("500"),
                   QStringLiteral("--rate"), QStringLiteral("100")});
    QVERIFY(sim.started());
    const QByteArray identity("TARVIK,SP-SIM4,SIM10001,1.0\r\n");
    {
        // The inner scope closes the host at its end, which is what the simulator must notice
        // before the second half.
        Host host(sim.device());
        // Sent into the restart's silence: lost.
        host.send("*IDN?");
        host.send("RUN");
        // This identity is announced by the restart itself, not sent in reply. An answer to the
        // early "*IDN?" would be a second such line and fail the silence check below.
        QCOMPARE(host.readLine(), identity);
        QVERIFY(sim.waitForLog(QStringLiteral("lost "), true));
        QVERIFY2(host.readFor(300).isEmpty(), "an answer to a command sent while restarting");
        host.send("RUN");
        QCOMPARE(host.readLine(), QByteArray("OK RUN\r\n"));
        QVERIFY(host.readLine().startsWith("S,1,"));
        // Leaves the run going, as a program that is killed.
    }
    // Waits until the simulator has seen the first host go, so that the next open is a separate
    // arrival and causes its own restart.
    QVERIFY(sim.waitForLog(QStringLiteral("host left")));
    Host next(sim.device());
    // This host has sent nothing, so the line can only come from the restart.
    QCOMPARE(next.readLine(), identity);
    // The restart ended the run.
    QVERIFY2(next.readFor(300).isEmpty(), "records after a restart");
    // One restart for each of the two opens.
    QCOMPARE(sim.log().count(QStringLiteral("restarted, silent for 500 ms")), 2);
}

void SimulatorTest::laterHostIsServedAndNoneCostsNothing()
{
    Simulator sim({QStringLiteral("--rate"), QStringLiteral("100")});
    QVERIFY(sim.started());
    {
        Host host(sim.device());
        host.send("RUN");
        QCOMPARE(host.readLine(), QByteArray("OK RUN\r\n"));
        QVERIFY(host.readLine().startsWith("S,1,"));
        // Leaves without STOP, as a program that is killed.
    }
    QVERIFY(sim.waitForLog(QStringLiteral("host left")));
    // Nobody has the device open: the simulator waits without spinning.
    const double before = cpuSecondsOf(sim.pid());
    QThread::msleep(1000);
    const double used = cpuSecondsOf(sim.pid()) - before;
    // A busy loop would use close to 1 s of processor time in this second; 0.2 s leaves room for
    // ordinary wake-ups. The first check rejects the -1 of a failed reading.
    QVERIFY2(before >= 0 && used < 0.2, qPrintable(QString::number(used)));

    Host next(sim.device());
    next.send("*IDN?");
    // Records of the run that went on may come before the answer.
    QByteArray line;
    while ((line = next.readLine()).startsWith("S,")) {
    }
    QVERIFY(line.startsWith("TARVIK,"));
    next.send("RUN");
    // RUN arrives while the old run may still be going, so its records are skipped up to the
    // answer. Numbering must then start over at 1 without a STOP in between.
    while ((line = next.readLine()).startsWith("S,")) {
    }
    QCOMPARE(line, QByteArray("OK RUN\r\n"));
    QVERIFY(next.readLine().startsWith("S,1,"));
}

void SimulatorTest::signalsEndItCleanly_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

void SimulatorTest::signalsEndItCleanly()
{
    QFETCH(int, signalNumber);
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyTarvik"));
    QProcess sim;
    sim.start(simulatorProgram(), {QStringLiteral("--link"), link});
    QVERIFY(sim.waitForStarted(kWaitMs));
    QDeadlineTimer deadline(kWaitMs);
    while (!sim.canReadLine() && !deadline.hasExpired())
        sim.waitForReadyRead(100);
    const QString device = QString::fromLocal8Bit(sim.readLine()).trimmed();
    QVERIFY(device.startsWith(QLatin1String("/dev/")));
    // The link must already be in place when the device name is printed, since a script may use it
    // at once.
    QCOMPARE(QFileInfo(link).symLinkTarget(), device);
    {
        // Running, with a host on the line.
        Host host(device);
        host.send("RUN");
        QCOMPARE(host.readLine(), QByteArray("OK RUN\r\n"));
        ::kill(static_cast<pid_t>(sim.processId()), signalNumber);
        // The host is still open and records are flowing, so the signal has to end an active run
        // and not just an idle wait.
        QVERIFY(sim.waitForFinished(kWaitMs));
    }
    // A signal left to its default action would be reported as CrashExit; a normal exit shows that
    // the simulator handled it.
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
    // exists() follows the link and is false for a dangling one, so isSymLink() is needed to show
    // that the link itself is gone.
    QVERIFY(!QFileInfo::exists(link) && !QFileInfo(link).isSymLink());
}

// What lies at the link path before the simulator starts. Declaring it as a metatype lets it be a
// column of test data.
enum class AtLink { File, Folder, ForeignLink, LiveLink, StaleLink };
Q_DECLARE_METATYPE(AtLink)

void SimulatorTest::linkReplacesOnlyAStaleLink_data()
{
    QTest::addColumn<AtLink>("existing");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("a regular file") << AtLink::File << false;
    QTest::newRow("a folder") << AtLink::Folder << false;
    QTest::newRow("a link elsewhere") << AtLink::ForeignLink << false;
    QTest::newRow("a link to a live pseudo-terminal") << AtLink::LiveLink << false;
    QTest::newRow("a stale link to a pseudo-terminal") << AtLink::StaleLink << true;
}

void SimulatorTest::linkReplacesOnlyAStaleLink()
{
    QFETCH(AtLink, existing);
    QFETCH(bool, replaced);
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyTarvik"));
    const QByteArray precious = "an operator's file\n";
    // Declared outside the switch so that it lives through the whole test and its device stays in
    // use.
    Simulator other; // a pseudo-terminal that is in use
    QVERIFY(other.started());
    QString target;
    switch (existing) {
    case AtLink::File: {
        QFile file(link);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(precious);
        break;
    }
    case AtLink::Folder:
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("ttyTarvik")));
        break;
    case AtLink::ForeignLink:
        // Nothing is created under this name, so the link dangles. It must still be kept: a
        // missing target alone does not make a link replaceable.
        target = dir.filePath(QStringLiteral("elsewhere"));
        break;
    case AtLink::LiveLink:
        target = other.device();
        break;
    case AtLink::StaleLink:
        // A number no pseudo-terminal has.
        target = QStringLiteral("/dev/pts/999999");
        break;
    }
    // The target is empty for the file and folder rows, where the path is already occupied.
    if (!target.isEmpty())
        QVERIFY(QFile::link(target, link));

    QProcess sim;
    sim.start(simulatorProgram(), {QStringLiteral("--link"), link});
    QVERIFY(sim.waitForStarted(kWaitMs));
    if (!replaced) {
        QVERIFY(sim.waitForFinished(kWaitMs));
        QCOMPARE(sim.exitCode(), 1);
        QVERIFY(sim.readAllStandardOutput().isEmpty());
        const QString errors = QString::fromLocal8Bit(sim.readAllStandardError());
        QVERIFY2(errors.startsWith(QStringLiteral("tarvik-sim: --link ") + link), qPrintable(errors));
        // Left as it was.
        if (existing == AtLink::File) {
            QFile file(link);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), precious);
        } else if (existing == AtLink::Folder) {
            QVERIFY(QFileInfo(link).isDir());
        } else {
            // symLinkTarget() reads the link itself, so this works for the dangling link as well.
            QCOMPARE(QFileInfo(link).symLinkTarget(), target);
        }
        return;
    }
    const QString device = deviceOf(sim);
    QVERIFY(device.startsWith(QLatin1String("/dev/pts/")));
    QCOMPARE(QFileInfo(link).symLinkTarget(), device);
    ::kill(static_cast<pid_t>(sim.processId()), SIGTERM);
    QVERIFY(sim.waitForFinished(kWaitMs));
    QCOMPARE(sim.exitCode(), 0);
    QVERIFY(!QFileInfo(link).isSymLink());
}

void SimulatorTest::hostThatNeverReadsCannotGrowIt()
{
    // Without --log, which would write two lines per command.
    QProcess sim;
    // Under AddressSanitizer, freed memory waits in its quarantine, up to
    // 256 MiB: that is the sanitizer's, not the simulator's.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Appended behind a colon, so that options already in the environment are kept.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":quarantine_size_mb=0"));
    sim.setProcessEnvironment(environment);
    sim.start(simulatorProgram(), {QStringLiteral("--rate"), QStringLiteral("1000")});
    QVERIFY(sim.waitForStarted(kWaitMs));
    const QString device = deviceOf(sim);
    Host host(device);
    QVERIFY(host.isOpen());
    host.send("RUN");
    // 32 MiB of commands, each answered by a line four times its size:
    // unbounded, that would be well over 100 MiB of answers waiting.
    const QByteArray commands = QByteArray("*IDN?\r\n").repeated(qsizetype{64} * 1024);
    // A second descriptor, this one blocking: when the line is full, write() waits until the
    // simulator has read more. The loop therefore finishes only if commands are still taken while
    // answers go unread.
    int fd = ::open(device.toLocal8Bit().constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    for (int i = 0; i < 75; ++i) {
        qsizetype done = 0;
        while (done < commands.size()) {
            // write() may take part of the block, so the rest is sent from where it stopped.
            const ssize_t written = ::write(fd, commands.constData() + done, size_t(commands.size() - done));
            QVERIFY(written > 0);
            done += written;
        }
    }
    ::close(fd);
    const qint64 resident = residentKibOf(sim.processId());
    // The limit is 32 MiB, given in KiB. About 4.9 million answers of 29 bytes would need some 136
    // MiB if they were all kept.
    QVERIFY2(resident > 0 && resident < qint64{32} * 1024, qPrintable(QString::number(resident)));

    // Still an instrument: once the host reads, it answers.
    host.readFor(300);
    host.send("STOP");
    QByteArray line;
    // Skips leftover records and identities up to the answer; an empty line means the time ran out
    // and ends the loop.
    while (!(line = host.readLine()).isEmpty() && line != "OK STOP\r\n") {
    }
    QCOMPARE(line, QByteArray("OK STOP\r\n"));
    ::kill(static_cast<pid_t>(sim.processId()), SIGTERM);
    QVERIFY(sim.waitForFinished(kWaitMs));
    QCOMPARE(sim.exitCode(), 0);
}

// Runs without a display, as the tests need no windows.
QTEST_GUILESS_MAIN(SimulatorTest)
#include "tst_simulator.moc"
