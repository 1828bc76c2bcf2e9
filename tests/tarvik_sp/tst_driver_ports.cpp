// SPDX-License-Identifier: MIT
// The real driver library's COM-port mapping, against the simulator: the
// environment over the user's ports file over the machine's over the
// default, the start-failure reason naming where the mapping came from, the
// files read again at each run, and malformed lines reported as notes.
#include "tests/tarvik_sp/driver_harness.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace drivertest;
using namespace Qt::StringLiterals;

namespace {

void writeFile(const QString &path, const QByteArray &text)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(text), text.size());
}

// What the library reads as the machine's file: the probe hands it the
// bench's file instead.
const QString kMachineFile = u"/etc/tarvik/ports.conf"_s;

// A probe whose user's and machine's ports files live in dir.
struct Bench {
    QTemporaryDir dir;
    QString userFile() const { return dir.filePath(u"config/tarvik/ports.conf"_s); }
    QString machineFile() const { return dir.filePath(u"etc/ports.conf"_s); }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = probeEnvironment(QString(), dir.path());
        environment.remove(u"TARVIK_SP_COM1"_s);
        environment.insert(u"XDG_CONFIG_HOME"_s, dir.filePath(u"config"_s));
        environment.insert(u"TARVIK_TEST_MACHINE_PORTS"_s, machineFile());
        return environment;
    }
};

} // namespace

class DriverPorts : public QObject {
    Q_OBJECT

private slots:
    void precedence_data();
    void precedence();
    void filesAreReadAtEachRun();
    void malformedLinesAreNotes();
};

void DriverPorts::precedence_data()
{
    // What each layer maps COM2 to: "sim", "missing" (a device that does not
    // exist) or "" (nothing). The layer that wins decides the run.
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("machine");
    QTest::addColumn<bool>("starts");
    QTest::addColumn<QString>("from"); // "@user" and "@machine" stand for the files

    QTest::newRow("the environment over both files") << "sim"
                                                     << "missing"
                                                     << "missing" << true << QString();
    QTest::newRow("the user's file over the machine's") << ""
                                                        << "sim"
                                                        << "missing" << true << QString();
    QTest::newRow("the machine's file") << ""
                                        << ""
                                        << "sim" << true << QString();
    QTest::newRow("a missing device from the environment")
        << "missing"
        << "sim"
        << "sim" << false << u"the environment variable TARVIK_SP_COM2"_s;
    QTest::newRow("a missing device from the user's file") << ""
                                                           << "missing"
                                                           << "sim" << false << u"@user line 2"_s;
    QTest::newRow("a missing device from the machine's file") << ""
                                                              << ""
                                                              << "missing" << false << u"@machine line 2"_s;
}

void DriverPorts::precedence()
{
    QFETCH(QString, environment);
    QFETCH(QString, user);
    QFETCH(QString, machine);
    QFETCH(bool, starts);
    QFETCH(QString, from);
    Simulator sim;
    QVERIFY(sim.started());
    Bench bench;
    const QString missing = bench.dir.filePath(u"missing-device"_s);
    const auto device = [&](const QString &what) { return what == u"sim"_s ? sim.device() : missing; };

    QProcessEnvironment variables = bench.environment();
    if (!environment.isEmpty())
        variables.insert(u"TARVIK_SP_COM2"_s, device(environment));
    if (!user.isEmpty())
        writeFile(bench.userFile(), "# mine\nCOM2 = " + QFile::encodeName(device(user)) + '\n');
    if (!machine.isEmpty())
        writeFile(bench.machineFile(), "COM1 = /dev/null\nCOM2 = " + QFile::encodeName(device(machine)) + '\n');

    Probe probe(variables);
    QVERIFY(probe.started());
    QCOMPARE(probe.call(u"port 1"_s).result, 1);
    QCOMPARE(probe.call(u"run"_s).result, starts ? 1 : 0);
    if (starts) {
        QCOMPARE(probe.call(u"stop"_s).result, 1);
        ScanLogFile log;
        QVERIFY(log.read(bench.dir.filePath(u"ScanLog_1.txt"_s)));
        QCOMPARE(log.headerValue(u"port"_s), u"COM2 (%1)"_s.arg(sim.device()));
    } else {
        from.replace(u"@user"_s, bench.userFile()).replace(u"@machine"_s, kMachineFile);
        const QString reason =
            u"COM2 (%1, from %2): cannot open the port: No such file or directory"_s.arg(missing, from);
        QVERIFY2(probe.waitForErrors(reason), qPrintable(probe.errors()));
    }
    QCOMPARE(probe.finish(), 0);
}

void DriverPorts::filesAreReadAtEachRun()
{
    Simulator sim;
    QVERIFY(sim.started());
    Bench bench;
    Probe probe(bench.environment());
    QVERIFY(probe.started());
    QCOMPARE(probe.call(u"port 2"_s).result, 1);
    // Nothing maps COM3 yet: the default, which the reason says.
    QCOMPARE(probe.call(u"run"_s).result, 0);
    QVERIFY2(probe.waitForErrors(u"COM3 (/dev/ttyS2, from the default): "_s), qPrintable(probe.errors()));

    // An assignment made meanwhile, as HELP makes it, counts at the next run.
    writeFile(bench.userFile(), "COM3 = " + QFile::encodeName(sim.device()) + '\n');
    QCOMPARE(probe.call(u"run"_s).result, 1);
    QCOMPARE(probe.call(u"stop"_s).result, 1);
    ScanLogFile log;
    QVERIFY(log.read(bench.dir.filePath(u"ScanLog_1.txt"_s)));
    QCOMPARE(log.headerValue(u"port"_s), u"COM3 (%1)"_s.arg(sim.device()));
    QCOMPARE(probe.finish(), 0);
}

void DriverPorts::malformedLinesAreNotes()
{
    Simulator sim;
    QVERIFY(sim.started());
    Bench bench;
    writeFile(bench.userFile(),
              "COM1 = " + QFile::encodeName(sim.device()) + "\nCOM6 = /dev/ttyS5\nCOM1 = /dev/ttyS9\n");
    writeFile(bench.machineFile(), "PORT2 = /dev/ttyS1\n");
    const QString messages = bench.dir.filePath(u"messages"_s);
    Probe probe(bench.environment(), {u"--messages"_s, messages});
    QVERIFY(probe.started());
    QVERIFY(probe.setHook(true));
    // Ignored, and the good line still counts.
    QCOMPARE(probe.call(u"run"_s).result, 1);
    QCOMPARE(probe.call(u"stop"_s).result, 1);
    const QStringList notes{
        u"Tarvik_SP: "_s + kMachineFile + u" line 1: unknown key 'PORT2': the keys are COM1 to COM5; line ignored"_s,
        u"Tarvik_SP: "_s + bench.userFile() +
            u" line 2: COM6 is not a port: the ports are COM1 to COM5; line ignored"_s,
        u"Tarvik_SP: "_s + bench.userFile() + u" line 3: COM1 is already given on line 1; line ignored"_s};
    // Then the run's own note, naming its scan log.
    const QRegularExpression scanLog(u"^Tarvik_SP: COM1 \\(.*\\): logging to /.*/ScanLog_1\\.txt$"_s);
    QStringList errors = probe.errors().split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(errors.size(), 4);
    QVERIFY2(scanLog.match(errors.takeLast()).hasMatch(), qPrintable(probe.errors()));
    QCOMPARE(errors, notes);
    // The handler gets each with its reason: the ports file's, the scan log's.
    QFile handled(messages);
    QVERIFY(handled.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(handled.readAll()).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines.mid(0, 3), QStringList{u"0 14 "_s + notes.join(u"\n0 14 "_s)}.first().split(u'\n'));
    QVERIFY2(lines[3].startsWith(u"0 13 "_s) && scanLog.match(lines[3].mid(5)).hasMatch(), qPrintable(lines[3]));
    QCOMPARE(probe.finish(), 0);
}

QTEST_GUILESS_MAIN(DriverPorts)
#include "tst_driver_ports.moc"
