// The library's code below its entry points, linked in directly: scan-log
// numbering, files and flushes, time stamps, and which device a COM port is.
#include "scan_log.h"
#include "serial_port.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <fcntl.h>

using namespace tarvik::sp;

#if defined(__SANITIZE_THREAD__)
#define TARVIK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVIK_THREAD_SANITIZER 1
#endif
#endif

#ifdef TARVIK_THREAD_SANITIZER
// Qt is not built for the sanitizer, and its futex-based QMutex is invisible
// to it: when QtTest's watchdog thread has finished before the main thread
// waits for it, the teardown of the watchdog and of its wait conditions
// looks unordered with the thread's last steps. Whether that happens depends
// on timing only; these tests, with threads of their own, meet it. The
// watchdog is QtTest's only thread, and the wait conditions are Qt's own:
// nothing of the library's is hidden.
extern "C" const char *__tsan_default_suppressions() // NOLINT(bugprone-reserved-identifier)
{
    return "called_from_lib:libQt6Test.so.6\n"
           "race:QWaitCondition::~QWaitCondition\n";
}
#endif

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

} // namespace

class DriverUnits : public QObject {
    Q_OBJECT

private slots:
    void scanLogNumbering_data();
    void scanLogNumbering();
    void scanLogReachesTheSystemAtOnce();
    void discardedScanLogIsGone();
    void scanLogInMissingFolder();
    void scanLogFlushes_data();
    void scanLogFlushes();
    void writesDoNotWaitForAFlush();
    void endingWaitsForTheFlushInProgress_data();
    void endingWaitsForTheFlushInProgress();
    void failedFlushIsReportedAtTheEnd();
    void isoTime_data();
    void isoTime();
    void portDevices_data();
    void portDevices();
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

void DriverUnits::portDevices_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value"); // null: not set
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("device");
    QTest::newRow("COM1 default") << 0 << QByteArray("TARVIK_SP_COM1") << QByteArray() << "COM1"
                                  << "/dev/ttyS0";
    QTest::newRow("COM5 default") << 4 << QByteArray("TARVIK_SP_COM5") << QByteArray() << "COM5"
                                  << "/dev/ttyS4";
    QTest::newRow("COM3 from its variable") << 2 << QByteArray("TARVIK_SP_COM3") << QByteArray("/dev/ttyUSB0") << "COM3"
                                            << "/dev/ttyUSB0";
    QTest::newRow("empty variable") << 1 << QByteArray("TARVIK_SP_COM2") << QByteArray("") << "COM2"
                                    << "/dev/ttyS1";
    QTest::newRow("another port's variable")
        << 0 << QByteArray("TARVIK_SP_COM2") << QByteArray("/dev/ttyUSB1") << "COM1"
        << "/dev/ttyS0";
}

void DriverUnits::portDevices()
{
    QFETCH(int, index);
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    ScopedVariable own(QStringLiteral("TARVIK_SP_COM%1").arg(index + 1).toLatin1(), nullptr);
    ScopedVariable set(variable, value.isNull() ? nullptr : value.constData());
    QTEST(QString::fromStdString(portName(index)), "name");
    QTEST(QString::fromStdString(portDevice(index)), "device");
}

QTEST_GUILESS_MAIN(DriverUnits)
#include "tst_driver_units.moc"
