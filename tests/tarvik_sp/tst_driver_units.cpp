// SPDX-License-Identifier: MIT
// The library's code below its entry points, linked in directly: scan-log
// numbering, its text, files, full disks and flushes, time stamps, which
// device a COM port is, the texts of failed steps, reading on after a read,
// and notes to a broken standard error.
#include "tarvik_sp/messages.h"
#include "tarvik_sp/scan_log.h"
#include "tarvik_sp/scan_log_text.h"
#include "tarvik_sp/serial_port.h"
#include "tarvik_sp/status.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarvik::sp;

namespace {

// Raw lines for a log, as a batch without records.
LogBatch lines(std::string_view text)
{
    LogBatch batch;
    batch.addNote(std::string(text));
    return batch;
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sets or clears an environment variable for one scope.
class ScopedVariable {
public:
    ScopedVariable(const QByteArray &name, const char *value) : name_(name)
    {
        if (const char *old = std::getenv(name.constData())) {
            old_ = old;
            hadOld_ = true;
        }
        if (value)
            setenv(name.constData(), value, 1);
        else
            unsetenv(name.constData());
    }
    ~ScopedVariable()
    {
        if (hadOld_)
            setenv(name_.constData(), old_.constData(), 1);
        else
            unsetenv(name_.constData());
    }

private:
    QByteArray name_;
    QByteArray old_;
    bool hadOld_ = false;
};

// Stands in for fdatasync: counts the flushes, and holds each one until
// released while stalled, as a slow disk would.
class FlushGate {
public:
    explicit FlushGate(int result = 0) : result_(result) {}

    FlushPolicy policy(std::size_t bytes, std::chrono::milliseconds interval)
    {
        FlushPolicy policy;
        policy.bytes = bytes;
        policy.interval = interval;
        policy.sync = [this](int fd) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++entered_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !stalled_; });
            // The owner must not have closed it while this flush waited.
            if (fcntl(fd, F_GETFD) == -1)
                ++closedFds_;
            ++done_;
            return result_;
        };
        return policy;
    }
    void stall()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stalled_ = true;
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stalled_ = false;
        }
        changed_.notify_all();
    }
    // Whether count flushes have begun within the time.
    bool waitEntered(int count, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return entered_ >= count; });
    }
    int entered()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }
    int done()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }
    int closedFds()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return closedFds_;
    }

private:
    const int result_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    int done_ = 0;
    int closedFds_ = 0;
    bool stalled_ = false;
};

// Stands in for write(2) on a disk with room for so many bytes: the write
// that reaches the limit falls short, the next fails with ENOSPC (or
// writes nothing, with zeroWrites), until more room is made.
class SmallDiskWrites {
public:
    explicit SmallDiskWrites(qint64 room, bool zeroWrites = false) : room_(room), zeroWrites_(zeroWrites) {}

    WriteFunction function()
    {
        return [this](int fd, const void *data, std::size_t size) -> ssize_t {
            if (room_ <= 0) {
                if (zeroWrites_)
                    return 0;
                errno = ENOSPC;
                return -1;
            }
            const std::size_t now = std::min<std::size_t>(size, static_cast<std::size_t>(room_));
            const ssize_t written = ::write(fd, data, now);
            if (written > 0)
                room_ -= written;
            return written;
        };
    }
    void makeRoom(qint64 bytes) { room_ += bytes; }

private:
    qint64 room_;
    const bool zeroWrites_;
};

LogHeader sampleHeader()
{
    return LogHeader{"2025-03-01T14:05:09.042+01:00", "COM1", "/dev/ttyUSB0", "TARVIK,SP-4,00123,2.1", 16};
}

// Batches of three records each (seq 3b+1 to 3b+3), with a gap note before
// the second batch's first record.
LogBatch sampleBatch(int index)
{
    LogBatch batch;
    for (int i = 1; i <= 3; ++i) {
        const int seq = 3 * index + i;
        if (index == 1 && i == 1)
            batch.addGap(4, 4);
        batch.addRecord("T", std::to_string(seq) + ",0,1.0000,2.0000");
    }
    return batch;
}

} // namespace

class DriverUnits : public QObject {
    Q_OBJECT

private slots:
    void scanLogNumbering_data();
    void scanLogNumbering();
    void scanLogReachesTheSystemAtOnce();
    void discardedScanLogIsGone();
    void scanLogInMissingFolder();
    void scanLogNumbersRunOut();
    void scanLogText();
    void scanLogOnAFullDisk_data();
    void scanLogOnAFullDisk();
    void statusTexts_data();
    void statusTexts();
    void scanLogFlushes_data();
    void scanLogFlushes();
    void writesDoNotWaitForAFlush();
    void endingWaitsForTheFlushInProgress_data();
    void endingWaitsForTheFlushInProgress();
    void failedFlushIsReportedAtTheEnd();
    void removedScanLogIsReported();
    void isoTime_data();
    void isoTime();
    void readingOn_data();
    void readingOn();
    void brokenStandardErrorLosesOnlyTheNote();
};

void DriverUnits::scanLogNumbering_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QString>("created");
    QTest::newRow("empty folder") << QStringList{} << QStringList{} << "ScanLog_1.txt";
    QTest::newRow("after the highest") << QStringList{"ScanLog_1.txt", "ScanLog_2.txt"} << QStringList{}
                                       << "ScanLog_3.txt";
    QTest::newRow("holes are not filled") << QStringList{"ScanLog_7.txt"} << QStringList{} << "ScanLog_8.txt";
    QTest::newRow("numbers, not text order")
        << QStringList{"ScanLog_9.txt", "ScanLog_10.txt"} << QStringList{} << "ScanLog_11.txt";
    QTest::newRow("leading zeros") << QStringList{"ScanLog_007.txt"} << QStringList{} << "ScanLog_8.txt";
    QTest::newRow("other names do not count")
        << QStringList{"ScanLog_3.txt",   "ScanLog_x.txt",   "ScanLog_50.txt.bak", "scanlog_60.txt", "ScanLog_.txt",
                       "ScanLog_-70.txt", "ScanLog_80.txt~", "ScanLog_+90.txt",    "ScanLog_1 .txt"}
        << QStringList{} << "ScanLog_4.txt";
    // Numbers of any length, compared as numbers.
    QTest::newRow("past 18 digits") << QStringList{"ScanLog_999999999999999999.txt"} << QStringList{}
                                    << "ScanLog_1000000000000000000.txt";
    QTest::newRow("past 64 bits") << QStringList{"ScanLog_18446744073709551615.txt", "ScanLog_5.txt"} << QStringList{}
                                  << "ScanLog_18446744073709551616.txt";
    QTest::newRow("longer beats larger digits")
        << QStringList{"ScanLog_99.txt", "ScanLog_100.txt"} << QStringList{} << "ScanLog_101.txt";
    QTest::newRow("long leading zeros") << QStringList{"ScanLog_" + QString(40, '0') + "9.txt"} << QStringList{}
                                        << "ScanLog_10.txt";
    QTest::newRow("a folder of that name is taken")
        << QStringList{"ScanLog_2.txt"} << QStringList{"ScanLog_5.txt"} << "ScanLog_6.txt";
}

void DriverUnits::scanLogNumbering()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, folders);
    QFETCH(QString, created);
    QTemporaryDir dir;
    for (const QString &name : files) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(name.toUtf8());
    }
    for (const QString &name : folders)
        QVERIFY(QDir(dir.path()).mkdir(name));

    ScanLog log;
    QCOMPARE(log.create(dir.path().toStdString()).error, 0);
    QCOMPARE(QString::fromStdString(log.path()), dir.filePath(created));
    QCOMPARE(log.append(lines("new run\n")).error, 0);
    QCOMPARE(log.finish().error, 0);

    QCOMPARE(contents(dir.filePath(created)), QByteArray("new run\n"));
    for (const QString &name : files)
        QCOMPARE(contents(dir.filePath(name)), name.toUtf8());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot).size(),
             files.size() + folders.size() + 1);
}

void DriverUnits::scanLogReachesTheSystemAtOnce()
{
    QTemporaryDir dir;
    ScanLog first;
    QCOMPARE(first.create(dir.path().toStdString()).error, 0);
    QCOMPARE(first.append(lines("# header\n")).error, 0);
    QCOMPARE(first.append(lines("record 1\n")).error, 0);
    // Read through a descriptor of its own before anything is closed or
    // flushed: nothing waits in the writer's memory.
    QCOMPARE(contents(QString::fromStdString(first.path())), QByteArray("# header\nrecord 1\n"));

    // A second log while the first is open takes the next number.
    ScanLog second;
    QCOMPARE(second.create(dir.path().toStdString()).error, 0);
    QCOMPARE(QFileInfo(QString::fromStdString(second.path())).fileName(), QStringLiteral("ScanLog_2.txt"));
    QCOMPARE(first.finish().error, 0);
    QCOMPARE(second.finish().error, 0);
    QVERIFY(!first.isOpen());
}

void DriverUnits::discardedScanLogIsGone()
{
    QTemporaryDir dir;
    ScanLog log;
    QCOMPARE(log.create(dir.path().toStdString()).error, 0);
    QCOMPARE(log.append(lines("# header\n")).error, 0);
    log.discard();
    QVERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty());
    QCOMPARE(log.append(lines("late\n")).error, EBADF);
}

void DriverUnits::scanLogInMissingFolder()
{
    QTemporaryDir dir;
    ScanLog log;
    QCOMPARE(log.create(dir.filePath(QStringLiteral("gone")).toStdString()).error, ENOENT);
    QVERIFY(!log.isOpen());
    QVERIFY(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

void DriverUnits::scanLogNumbersRunOut()
{
    QTemporaryDir dir;
    const long longest = pathconf(dir.path().toLocal8Bit().constData(), _PC_NAME_MAX);
    QVERIFY(longest > 20);
    // The longest name there may be, with a number of nines only.
    const QString highest = QStringLiteral("ScanLog_") + QString(int(longest) - 12, QLatin1Char('9')) + ".txt";
    QFile file(dir.filePath(highest));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    ScanLog log;
    const Status status = log.create(dir.path().toStdString());
    QCOMPARE(status.error, ENAMETOOLONG);
    QCOMPARE(QString::fromStdString(status.text()),
             QStringLiteral("cannot create a scan log in %1: its numbers have run out, the next one would make a "
                            "name of %2 bytes: %3")
                 .arg(dir.path())
                 .arg(longest + 1)
                 .arg(QString::fromLocal8Bit(std::strerror(ENAMETOOLONG))));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{highest});
}

void DriverUnits::scanLogText()
{
    QCOMPARE(QString::fromStdString(formatHeader(sampleHeader())),
             QStringLiteral("# Tarvik scan log\n"
                            "# started: 2025-03-01T14:05:09.042+01:00\n"
                            "# port: COM1 (/dev/ttyUSB0)\n"
                            "# instrument: TARVIK,SP-4,00123,2.1\n"
                            "# averaging: 16\n"
                            "# columns: received,seq,instrument_ms,values...\n"));
    LogHeader unset = sampleHeader();
    unset.average = 0;
    QVERIFY(QString::fromStdString(formatHeader(unset)).contains(QLatin1String("\n# averaging: instrument default\n")));

    LogFooter footer;
    footer.ended = "E";
    footer.records = 4;
    footer.gaps = 1;
    footer.rejectedOverlong = 1;
    footer.rejectedMalformed = 2;
    const QString counts = QStringLiteral("# records: 4\n# rejected lines: 3 (over-long 1, non-printable 0, "
                                          "malformed 2)\n# sequence gaps: 1\n");
    const QList<std::pair<RunEnd, QString>> ends{{RunEnd::Stopped, "stopped"},
                                                 {RunEnd::WithoutStop, "ended without Stop"},
                                                 {RunEnd::PortLost, "port lost (why)"},
                                                 {RunEnd::LogFailed, "scan log not writable (why)"}};
    for (const auto &[end, text] : ends) {
        footer.end = end;
        footer.reason = "why";
        QCOMPARE(QString::fromStdString(formatFooter(footer)), "# ended: E\n# end: " + text + "\n" + counts);
    }

    QCOMPARE(QString::fromStdString(formatGapNote(3, 5)), QStringLiteral("# gap: expected seq 3, received 5\n"));
    QCOMPARE(QString::fromStdString(formatAveragingNote(32, "T")), QStringLiteral("# averaging: 32 from T\n"));
    QCOMPARE(QString::fromStdString(formatStallNote("T")), QStringLiteral("# stall: no records since T\n"));
    QCOMPARE(QString::fromStdString(formatResumeNote("T")), QStringLiteral("# stall over: records again from T\n"));

    // A batch knows what it holds, and so does a count of its lines.
    const LogBatch batch = sampleBatch(1);
    QCOMPARE(QString::fromStdString(std::string(batch.text())),
             QStringLiteral("# gap: expected seq 4, received 4\nT,4,0,1.0000,2.0000\nT,5,0,1.0000,2.0000\n"
                            "T,6,0,1.0000,2.0000\n"));
    QCOMPARE(batch.records(), 3u);
    QCOMPARE(batch.gaps(), 1u);
    std::uint64_t records = 0;
    std::uint64_t gaps = 0;
    countLines(std::string(batch.text()) + formatAveragingNote(2, "T") + "T,7,0,1.0", records, gaps);
    QCOMPARE(records, 3u); // the last line has no LF yet
    QCOMPARE(gaps, 1u);
    // Cut back, a file ends with its last whole record: a note after it
    // stands for what did not make it.
    const std::string notes = formatGapNote(7, 9) + "T,9,0,1";
    QCOMPARE(endOfWholeRecords(std::string(batch.text()) + notes), batch.text().size());
    QCOMPARE(endOfWholeRecords(notes), std::size_t{0});

    // The line of column names names as many values as the batch's records
    // hold, and is no record itself: cut back to it, a file keeps none.
    QCOMPARE(QString::fromStdString(formatColumnNames(1)), QStringLiteral("received,seq,instrument_ms,v1\n"));
    QCOMPARE(QString::fromStdString(formatColumnNames(4)), QStringLiteral("received,seq,instrument_ms,v1,v2,v3,v4\n"));
    QCOMPARE(batch.valuesPerRecord(), 2);
    QCOMPARE(LogBatch().valuesPerRecord(), 0);
    countLines(formatColumnNames(2).append(batch.text()), records, gaps);
    QCOMPARE(records, 3u);
    QCOMPARE(endOfWholeRecords(formatColumnNames(2) + notes), std::size_t{0});

    // A batch outgrows its first room, and a cleared one keeps its room
    // but none of its text or counts.
    LogBatch reused;
    std::string expected;
    for (int seq = 1; seq <= 300; ++seq) {
        const std::string fields = std::to_string(seq) + ",0,1.0000,2.0000";
        reused.addRecord("2025-03-01T14:05:09.042+01:00", fields);
        expected += "2025-03-01T14:05:09.042+01:00," + fields + "\n";
        if (seq == 150) {
            reused.addGap(151, 153);
            expected += formatGapNote(151, 153);
        }
    }
    QCOMPARE(QString::fromStdString(std::string(reused.text())), QString::fromStdString(expected));
    QCOMPARE(reused.records(), 300u);
    QCOMPARE(reused.gaps(), 1u);
    reused.clear();
    QVERIFY(reused.empty());
    reused.addRecord("U", "7,0,3.0");
    QCOMPARE(QString::fromStdString(std::string(reused.text())), QStringLiteral("U,7,0,3.0\n"));
    QCOMPARE(reused.records(), 1u);
    QCOMPARE(reused.gaps(), 0u);
    QCOMPARE(reused.valuesPerRecord(), 1);
}

namespace tarvik::sp {
// The counts the footer is written from, read while the log takes no more
// lines and before any footer is written.
struct ScanLogTestAccess {
    static std::uint64_t records(const ScanLog &log) { return log.records_; }
    static std::uint64_t gaps(const ScanLog &log) { return log.gaps_; }
};
} // namespace tarvik::sp

void DriverUnits::scanLogOnAFullDisk_data()
{
    // What comes before the first record: the header and the line of column
    // names, which the first batch brings.
    const qint64 columns = qint64(formatColumnNames(2).size());
    const qint64 header = qint64(formatHeader(sampleHeader()).size()) + columns;
    const qint64 batch0 = qint64(sampleBatch(0).text().size());
    const qint64 record = batch0 / 3;
    QTest::addColumn<qint64>("room");
    QTest::addColumn<bool>("zeroWrites");
    QTest::addColumn<qint64>("roomAfterwards"); // made once the first write has failed
    QTest::addColumn<int>("recordsKept");
    QTest::addColumn<int>("gapsKept");
    QTest::addColumn<bool>("footer");
    QTest::newRow("the column names without a record") << header - columns / 2 << false << qint64(0) << 0 << 0 << false;
    QTest::newRow("room for the column names only") << header << false << qint64(0) << 0 << 0 << false;
    QTest::newRow("short write inside a record")
        << header + record + record / 2 << false << qint64(0) << 1 << 0 << false;
    QTest::newRow("failure at a line's end") << header + 2 * record << false << qint64(0) << 2 << 0 << false;
    QTest::newRow("a gap note without its record") << header + batch0 + 40 << false << qint64(0) << 3 << 0 << false;
    QTest::newRow("a write of nothing") << header + record << true << qint64(0) << 1 << 0 << false;
    QTest::newRow("room again for the footer") << header + record + 5 << false << qint64(1 << 20) << 1 << 0 << true;
    QTest::newRow("room for part of the footer") << header + record + 5 << false << qint64(60) << 1 << 0 << false;
}

void DriverUnits::scanLogOnAFullDisk()
{
    QFETCH(qint64, room);
    QFETCH(bool, zeroWrites);
    QFETCH(qint64, roomAfterwards);
    QFETCH(int, recordsKept);
    QFETCH(int, gapsKept);
    QFETCH(bool, footer);
    QTemporaryDir dir;
    SmallDiskWrites disk(room, zeroWrites);
    ScanLog log(FlushPolicy{}, disk.function());
    QVERIFY(log.create(dir.path().toStdString()).ok());
    QVERIFY(log.writeHeader(sampleHeader()).ok());

    Status failed;
    std::string expected = formatHeader(sampleHeader());
    for (int i = 0; i < 3 && failed.ok(); ++i) {
        failed = log.append(sampleBatch(i));
        if (failed.ok())
            expected += sampleBatch(i).text();
    }
    QCOMPARE(failed.error, ENOSPC);
    QCOMPARE(QString::fromStdString(failed.text()),
             QStringLiteral("cannot write the scan log %1: %2")
                 .arg(QString::fromStdString(log.path()), QString::fromLocal8Bit(std::strerror(ENOSPC))));
    // Once failed, the log takes no more lines, even with room again: what
    // it holds stays a run of whole lines in order.
    disk.makeRoom(roomAfterwards);
    QCOMPARE(log.append(sampleBatch(2)).error, ENOSPC);
    QCOMPARE(ScanLogTestAccess::records(log), quint64(recordsKept));
    QCOMPARE(ScanLogTestAccess::gaps(log), quint64(gapsKept));

    LogFooter end;
    end.ended = "E";
    end.end = RunEnd::LogFailed;
    end.reason = "No space left on device";
    QCOMPARE(log.writeFooter(end).ok(), footer);
    QVERIFY(log.finish().ok());

    const QByteArray file = contents(QString::fromStdString(log.path()));
    QVERIFY(file.endsWith('\n'));
    QList<QByteArray> lines = file.split('\n');
    lines.removeLast();
    int records = 0;
    int gaps = 0;
    for (const QByteArray &line : lines) {
        if (line.startsWith("T,")) {
            // Each record whole, in order, once.
            QCOMPARE(line, "T," + QByteArray::number(++records) + ",0,1.0000,2.0000");
        } else if (line.startsWith("# gap:")) {
            ++gaps;
        }
    }
    QCOMPARE(records, recordsKept);
    QCOMPARE(gaps, gapsKept);
    // The column names stay only with a record after them.
    const QByteArray columns = "\nreceived,seq,instrument_ms,v1,v2\n";
    QCOMPARE(file.count(columns), recordsKept > 0 ? 1 : 0);
    if (recordsKept > 0)
        QVERIFY(file.indexOf(columns) < file.indexOf("\nT,1,"));
    const qsizetype footerAt = file.indexOf("# ended:");
    QCOMPARE(footerAt >= 0, footer);
    if (footer) {
        end.records = quint64(recordsKept);
        end.gaps = quint64(gapsKept);
        QCOMPARE(file.mid(footerAt), QByteArray::fromStdString(formatFooter(end)));
    }
}

void DriverUnits::statusTexts_data()
{
    QTest::addColumn<bool>("port");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("hint");
    QTest::newRow("a port's EACCES") << true << int(EACCES) << true;
    QTest::newRow("a folder's EACCES") << false << int(EACCES) << false;
    QTest::newRow("a port's other error") << true << int(ENOENT) << false;
}

void DriverUnits::statusTexts()
{
    QFETCH(bool, port);
    QFETCH(int, error);
    QFETCH(bool, hint);
    const Status status = port ? Status::portFailure("step", error) : Status::failure("step", error);
    const QString text = QString::fromStdString(status.text());
    QVERIFY2(text.startsWith(QStringLiteral("step: ") + QString::fromLocal8Bit(std::strerror(error))),
             qPrintable(text));
    QCOMPARE(text.contains(QLatin1String("\"dialout\" group")), hint);
    QCOMPARE(QString::fromStdString(Status::failure("the instrument refused RUN").text()),
             QStringLiteral("the instrument refused RUN"));
}

void DriverUnits::scanLogFlushes_data()
{
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<QList<int>>("writes");
    QTest::addColumn<bool>("flushed");
    constexpr int kHour = 3600 * 1000;
    QTest::newRow("the size reached over writes") << 1000 << kHour << QList<int>{600, 400} << true;
    QTest::newRow("one byte short of the size") << 1000 << kHour << QList<int>{600, 399} << false;
    QTest::newRow("the interval up") << (1 << 30) << 50 << QList<int>{10} << true;
    QTest::newRow("nothing to flush") << (1 << 30) << 50 << QList<int>{} << false;
}

void DriverUnits::scanLogFlushes()
{
    QFETCH(int, bytes);
    QFETCH(int, intervalMs);
    QFETCH(QList<int>, writes);
    QFETCH(bool, flushed);
    QTemporaryDir dir;
    FlushGate gate;
    ScanLog log(gate.policy(static_cast<std::size_t>(bytes), std::chrono::milliseconds(intervalMs)));
    QCOMPARE(log.create(dir.path().toStdString()).error, 0);
    for (int size : writes)
        QCOMPARE(log.append(lines(std::string(static_cast<std::size_t>(size), 'x'))).error, 0);
    if (flushed) {
        QVERIFY(gate.waitEntered(1));
    } else {
        // Four intervals at the least: a flusher that flushes by the clock
        // alone, or one byte early, has done so by then.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        QCOMPARE(gate.entered(), 0);
    }
    QCOMPARE(log.finish().error, 0);
}

void DriverUnits::writesDoNotWaitForAFlush()
{
    QTemporaryDir dir;
    FlushGate gate;
    ScanLog log(gate.policy(4, std::chrono::hours(1)));
    QCOMPARE(log.create(dir.path().toStdString()).error, 0);
    gate.stall();
    QCOMPARE(log.append(lines("1234")).error, 0);
    QVERIFY(gate.waitEntered(1));
    // While the disk is busy with that flush, the writer goes on, past the
    // size again.
    auto writer = std::async(std::launch::async, [&log] {
        int error = 0;
        for (int i = 0; i < 100 && error == 0; ++i)
            error = log.append(lines("abcdefgh\n")).error;
        return error;
    });
    const bool returned = writer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    gate.release();
    QVERIFY(returned);
    QCOMPARE(writer.get(), 0);
    // The bytes written during the first flush get one of their own.
    QVERIFY(gate.waitEntered(2));
    QCOMPARE(log.finish().error, 0);
    QCOMPARE(contents(QString::fromStdString(log.path())), "1234" + QByteArray("abcdefgh\n").repeated(100));
}

void DriverUnits::endingWaitsForTheFlushInProgress_data()
{
    QTest::addColumn<bool>("discard");
    QTest::newRow("finish") << false;
    QTest::newRow("discard") << true;
}

void DriverUnits::endingWaitsForTheFlushInProgress()
{
    QFETCH(bool, discard);
    QTemporaryDir dir;
    FlushGate gate;
    ScanLog log(gate.policy(1, std::chrono::hours(1)));
    QCOMPARE(log.create(dir.path().toStdString()).error, 0);
    gate.stall();
    QCOMPARE(log.append(lines("record\n")).error, 0);
    QVERIFY(gate.waitEntered(1));
    auto ending = std::async(std::launch::async, [&log, discard] {
        if (discard) {
            log.discard();
            return 0;
        }
        return log.finish().error;
    });
    // Closing now would pull the descriptor from under the flush.
    QVERIFY(ending.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout);
    gate.release();
    QCOMPARE(ending.get(), 0);
    QCOMPARE(gate.done(), 1);
    QCOMPARE(gate.closedFds(), 0);
    QVERIFY(!log.isOpen());
}

void DriverUnits::failedFlushIsReportedAtTheEnd()
{
    QTemporaryDir dir;
    FlushGate gate(EIO);
    ScanLog log(gate.policy(1, std::chrono::hours(1)));
    QCOMPARE(log.create(dir.path().toStdString()).error, 0);
    QCOMPARE(log.append(lines("record\n")).error, 0);
    QVERIFY(gate.waitEntered(1));
    // The final fsync succeeds; the data the failed flush lost must still
    // make finish() fail.
    QCOMPARE(log.finish().error, EIO);

    // The same object's next file has flushed nothing, so nothing failed.
    QCOMPARE(log.create(dir.path().toStdString()).error, 0);
    QCOMPARE(log.finish().error, 0);
    QCOMPARE(gate.entered(), 1);
}

void DriverUnits::removedScanLogIsReported()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FlushGate gate;
    // Deleted before any flush looked: finish() says so.
    ScanLog log(gate.policy(std::size_t{1} << 30, std::chrono::hours(1)));
    QCOMPARE(log.create(dir.path().toStdString()).error, 0);
    QCOMPARE(log.append(lines("record\n")).error, 0);
    QCOMPARE(::unlink(log.path().c_str()), 0);
    const Status saved = log.finish();
    QCOMPARE(saved.error, kRemoved);
    QCOMPARE(QString::fromStdString(saved.text()),
             QStringLiteral("cannot save the scan log %1: the scan log was removed")
                 .arg(QString::fromStdString(log.path())));

    // Found by a flush during the run: the next write fails, and so does
    // every one after it.
    ScanLog flushed(gate.policy(1, std::chrono::hours(1)));
    QCOMPARE(flushed.create(dir.path().toStdString()).error, 0);
    QCOMPARE(::unlink(flushed.path().c_str()), 0);
    QCOMPARE(flushed.append(lines("record\n")).error, 0);
    QVERIFY(gate.waitEntered(1));
    QTRY_COMPARE(flushed.append(lines("record\n")).error, kRemoved);
    QCOMPARE(flushed.append(lines("record\n")).error, kRemoved);
    QCOMPARE(flushed.failure().error, kRemoved);
}

void DriverUnits::isoTime_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<long>("nanoseconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("UTC") << QByteArray("UTC0") << qint64(1) << 234000000L << "1970-01-01T00:00:01.234+00:00";
    QTest::newRow("east, half hour") << QByteArray("<+0530>-5:30") << qint64(0) << 5999999L
                                     << "1970-01-01T05:30:00.005+05:30";
    QTest::newRow("west") << QByteArray("<-03>3") << qint64(1700000000) << 999999999L
                          << "2023-11-14T19:13:20.999-03:00";
}

void DriverUnits::isoTime()
{
    QFETCH(QByteArray, zone);
    QFETCH(qint64, seconds);
    QFETCH(long, nanoseconds);
    ScopedVariable tz("TZ", zone.constData());
    tzset();
    timespec when{};
    when.tv_sec = static_cast<time_t>(seconds);
    when.tv_nsec = nanoseconds;
    const QString text = QString::fromStdString(tarvik::sp::isoTime(when));
    tzset();
    QTEST(text, "text");
}

void DriverUnits::readingOn_data()
{
    QTest::addColumn<int>("waiting");   // bytes in the pipe at first
    QTest::addColumn<int>("firstRead"); // what the read before took of them
    QTest::addColumn<int>("later");     // bytes written after that read
    QTest::addColumn<bool>("closed");   // the writer gone before reading on
    QTest::addColumn<int>("bufferSize");
    QTest::addColumn<int>("taken"); // bytes in the buffer afterwards
    QTest::addColumn<bool>("lost");

    const int full = static_cast<int>(kTerminalChunk);
    // A read short of a terminal's buffer emptied it: no read more.
    QTest::newRow("after a short read") << 3000 << 3000 << 1000 << false << 65536 << 3000 << false;
    QTest::newRow("after a short read, then the end") << 3000 << 3000 << 0 << true << 65536 << 3000 << false;
    QTest::newRow("until nothing is waiting") << 20000 << full << 0 << false << 65536 << 20000 << false;
    QTest::newRow("until the buffer is full") << 100000 << full << 0 << false << 65536 << 65536 << false;
    QTest::newRow("no room for another read") << 10000 << full << 0 << false << full + full - 1 << full << false;
    QTest::newRow("the end after the bytes") << 20000 << full << 0 << true << 65536 << 20000 << true;
    QTest::newRow("the end at once") << full << full << 0 << true << 65536 << full << true;
}

void DriverUnits::readingOn()
{
    QFETCH(int, waiting);
    QFETCH(int, firstRead);
    QFETCH(int, later);
    QFETCH(bool, closed);
    QFETCH(int, bufferSize);
    QFETCH(int, taken);
    QFETCH(bool, lost);

    int fds[2];
    QCOMPARE(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    QVERIFY(fcntl(fds[1], F_SETPIPE_SZ, 256 * 1024) >= 256 * 1024);
    QByteArray sent(waiting + later, Qt::Uninitialized);
    for (int i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>('a' + i % 23);
    QCOMPARE(write(fds[1], sent.constData(), waiting), static_cast<ssize_t>(waiting));

    std::vector<char> buffer(static_cast<std::size_t>(bufferSize));
    QCOMPARE(read(fds[0], buffer.data(), static_cast<std::size_t>(firstRead)), static_cast<ssize_t>(firstRead));
    if (later > 0)
        QCOMPARE(write(fds[1], sent.constData() + waiting, later), static_cast<ssize_t>(later));
    if (closed) {
        close(fds[1]);
        fds[1] = -1;
    }
    const ReadResult result = readMore(fds[0], buffer.data(), buffer.size(), static_cast<std::size_t>(firstRead));
    close(fds[0]);
    if (fds[1] >= 0)
        close(fds[1]);

    QCOMPARE(result.size, static_cast<std::size_t>(taken));
    QCOMPARE(QByteArray(buffer.data(), taken), sent.left(taken));
    QCOMPARE(result.outcome, lost ? ReadResult::Outcome::Lost : ReadResult::Outcome::Data);
    if (lost)
        QCOMPARE(result.error, kHungUp);
}

void DriverUnits::brokenStandardErrorLosesOnlyTheNote()
{
    // In a child of its own, with SIGPIPE's default action (which ends the
    // process) and a standard error whose reader is gone, as after quitting
    // the pager the output was piped into.
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        int fds[2];
        if (pipe(fds) != 0 || dup2(fds[1], STDERR_FILENO) < 0)
            _exit(2);
        close(fds[0]);
        close(fds[1]);
        signal(SIGPIPE, SIG_DFL);
        postMessage(MessageKind::Note, Reason::Other, "Tarvik_SP: a note nobody reads");
        postMessage(MessageKind::RunEnded, Reason::Other, "Tarvik_SP: and another");
        // Nothing raised is left pending, to strike when it is unblocked.
        sigset_t pending;
        sigemptyset(&pending);
        _exit(sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 0 ? 0 : 3);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY2(!WIFSIGNALED(status), qPrintable(QStringLiteral("ended by signal %1").arg(WTERMSIG(status))));
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

QTEST_GUILESS_MAIN(DriverUnits)
#include "tst_driver_units.moc"
