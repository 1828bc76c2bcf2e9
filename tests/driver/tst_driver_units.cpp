// The library's code below its entry points, linked in directly: scan-log
// numbering and files, time stamps, and which device a COM port is.
#include "scan_log.h"
#include "serial_port.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <cerrno>
#include <cstdlib>

using namespace tarvik::sp;

namespace {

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

} // namespace

class DriverUnits : public QObject {
    Q_OBJECT

private slots:
    void scanLogNumbering_data();
    void scanLogNumbering();
    void scanLogReachesTheSystemAtOnce();
    void discardedScanLogIsGone();
    void scanLogInMissingFolder();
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
        << QStringList{"ScanLog_3.txt", "ScanLog_x.txt",   "ScanLog_50.txt.bak", "scanlog_60.txt",
                       "ScanLog_.txt",  "ScanLog_-70.txt", "ScanLog_80.txt~",    "ScanLog_9999999999999999999.txt"}
        << QStringList{} << "ScanLog_4.txt";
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
    QCOMPARE(log.create(dir.path().toStdString()), 0);
    QCOMPARE(QString::fromStdString(log.path()), dir.filePath(created));
    QCOMPARE(log.write("new run\n"), 0);
    QCOMPARE(log.finish(), 0);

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
    QCOMPARE(first.create(dir.path().toStdString()), 0);
    QCOMPARE(first.write("# header\n"), 0);
    QCOMPARE(first.write("record 1\n"), 0);
    // Read through a descriptor of its own before anything is closed or
    // flushed: nothing waits in the writer's memory.
    QCOMPARE(contents(QString::fromStdString(first.path())), QByteArray("# header\nrecord 1\n"));

    // A second log while the first is open takes the next number.
    ScanLog second;
    QCOMPARE(second.create(dir.path().toStdString()), 0);
    QCOMPARE(QFileInfo(QString::fromStdString(second.path())).fileName(), QStringLiteral("ScanLog_2.txt"));
    QCOMPARE(first.finish(), 0);
    QCOMPARE(second.finish(), 0);
    QVERIFY(!first.isOpen());
}

void DriverUnits::discardedScanLogIsGone()
{
    QTemporaryDir dir;
    ScanLog log;
    QCOMPARE(log.create(dir.path().toStdString()), 0);
    QCOMPARE(log.write("# header\n"), 0);
    log.discard();
    QVERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty());
    QCOMPARE(log.write("late\n"), EBADF);
}

void DriverUnits::scanLogInMissingFolder()
{
    QTemporaryDir dir;
    ScanLog log;
    QCOMPARE(log.create(dir.filePath(QStringLiteral("gone")).toStdString()), ENOENT);
    QVERIFY(!log.isOpen());
    QVERIFY(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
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
