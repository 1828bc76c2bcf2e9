// SPDX-License-Identifier: MIT
// The driver bridge under Wine against the 32-bit stand-in library: the
// console's BridgeDriver drives tarvik-bridge32.exe through a table of
// cases (results, arguments, a missing library or entry point, the search
// for the library's own dependencies, a hang, a crash, the library's
// messages, COM ports through the prefix's registry and a port assigned
// between runs), then the bridge's end with the console's (also with a
// process the library started), and one console per prefix. The stand-in prints to, and reads from, its standard
// handles in every case.
#include "driver/BridgeDriver.h"
#include "driver/Module1.h"
#include "driver/WinePrefix.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

// The bridge's process, which only the tests look at.
struct BridgeDriverTestAccess {
    static pid_t bridgePid(const BridgeDriver &driver) { return driver.bridgePid(); }
};

namespace {

using std::chrono::seconds;

QMutex notesLock;
QStringList collectedNotes;

void collectNote(int kind, const char *text)
{
    QMutexLocker locker(&notesLock);
    collectedNotes << QStringLiteral("%1 %2").arg(kind).arg(QString::fromUtf8(text));
}
// The second form, as the console sets it: the reason goes last, so that
// the notes still begin with the kind and the text.
void collectReasonedNote(int kind, int reason, const char *text)
{
    QMutexLocker locker(&notesLock);
    collectedNotes << QStringLiteral("%1 %2 (reason %3)").arg(kind).arg(QString::fromUtf8(text)).arg(reason);
}

QStringList takeNotes()
{
    QMutexLocker locker(&notesLock);
    return std::exchange(collectedNotes, {});
}

BridgeDriver::Options options(const QString &library, const QString &prefix)
{
    BridgeDriver::Options o;
    o.bridgeExe = TARVIK_BRIDGE_EXE;
    o.library = library.toStdString();
    o.prefix = prefix.toStdString();
    o.callTimeout = seconds(5);
    o.runTimeout = seconds(5);
    return o;
}

// "EX_SetCOMport 4 -> 1": one call and the result it must give; "-> !"
// expects a binding error. The step "a note arrives" waits for one.
struct Step {
    QString entry;
    int argument = 0;
    QString expected;
};

Step parseStep(const QString &text)
{
    const QStringList sides = text.split(QStringLiteral(" -> "));
    const QStringList call = sides.value(0).split(u' ');
    return {call.value(0), call.value(1).toInt(), sides.value(1)};
}

unsigned char perform(BridgeDriver &driver, const Step &step)
{
    if (step.entry == QLatin1String("EX_Run"))
        return driver.run();
    if (step.entry == QLatin1String("EX_Stop"))
        return driver.stop();
    if (step.entry == QLatin1String("EX_SetCOMport"))
        return driver.setComPort(static_cast<unsigned char>(step.argument));
    if (step.entry == QLatin1String("EX_SetRemoteAverage"))
        return driver.setRemoteAverage(step.argument);
    qFatal("unknown step %s", qPrintable(step.entry));
}

// The live processes started with this Wine prefix, or with the one made
// beside it before it is renamed into place. A process is gone once all its
// threads are: a leader that has ended before the others shows as a
// zombie, but the rest still hold its files.
QStringList winePrefixProcesses(const QString &prefix)
{
    const QByteArray marker = "WINEPREFIX=" + prefix.toUtf8();
    const QByteArray making = marker + ".new";
    QStringList found;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (pid.toInt() <= 0)
            continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!environ.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> variables = environ.readAll().split('\0');
        if (!variables.contains(marker) && !variables.contains(making))
            continue;
        const QString name = QString::fromUtf8(stat.readAll()).section(u')', 0, 0) + u')';
        const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
        for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile taskStat(tasks + u'/' + task + QStringLiteral("/stat"));
            if (!taskStat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray status = taskStat.readAll();
            const qsizetype close = status.lastIndexOf(')');
            if (close >= 0 && status.mid(close + 2, 1) != "Z") {
                found << pid + u' ' + name;
                break;
            }
        }
    }
    return found;
}

// Wine's processes write to the standard error they inherit, and one that
// outlived the test would hold ctest's pipe open until its timeout, long
// after the test's end. They get a pipe of this process's own instead,
// whose text a thread copies to the real standard error. Returns that.
int relayStandardError()
{
    const int real = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int relay[2];
    if (real < 0 || pipe2(relay, O_CLOEXEC) != 0)
        return real;
    // dup2 leaves the new descriptor open across exec, for the children.
    if (dup2(relay[1], STDERR_FILENO) < 0) {
        close(relay[0]);
        close(relay[1]);
        return real;
    }
    close(relay[1]);
    std::thread([in = relay[0], real] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(in, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR))
                break;
            for (ssize_t done = 0; n > 0 && done < n;) {
                const ssize_t written = write(real, buffer + done, std::size_t(n - done));
                if (written < 0 && errno != EINTR)
                    break;
                done += std::max<ssize_t>(written, 0);
            }
        }
    }).detach();
    return real;
}

// The helper mode of this program: a stand-in for the console that starts
// a bridge, says so, and then waits to be killed ("wait"), waits to be
// killed inside a call that hangs ("hang"), or ends ("end").
int holdBridge(const char *how)
{
    BridgeDriver driver(
        options(QString::fromUtf8(std::getenv("HOLD_LIBRARY")), QString::fromUtf8(std::getenv("HOLD_PREFIX"))));
    const int result = driver.setComPort(0);
    std::printf("%d %d\n", result, int(BridgeDriverTestAccess::bridgePid(driver)));
    std::fflush(stdout);
    if (std::strcmp(how, "hang") == 0)
        driver.run();
    if (std::strcmp(how, "end") != 0)
        pause();
    return 0;
}

} // namespace

class TestBridge : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void calls_data();
    void calls();
    void endsWithTheConsole_data();
    void endsWithTheConsole();

private: // NOLINT(readability-redundant-access-specifiers): the ones above are slots
    QString standin(const QString &variant) const
    {
        return QStringLiteral(TARVIK_STANDIN_DIR "/%1/Tarvik_SP.dll").arg(variant);
    }

    QTemporaryDir m_tmp;
    QString m_prefix;
};

void TestBridge::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    m_prefix = m_tmp.filePath(QStringLiteral("wine"));
    // The working folder holds a helper DLL of the name the needs_helper
    // stand-in imports: it must never be the one loaded.
    const QString planted = m_tmp.filePath(QStringLiteral("work"));
    QVERIFY(QDir().mkpath(planted));
    QVERIFY(QFile::copy(QStringLiteral(TARVIK_STANDIN_DIR "/planted/standin_helper.dll"),
                        planted + QStringLiteral("/standin_helper.dll")));
    QVERIFY(QDir::setCurrent(planted));
    // An owner's folder may hold spaces and letters beyond ASCII.
    const QString owner = m_tmp.filePath(QStringLiteral("Données de l'opérateur"));
    QVERIFY(QDir().mkpath(owner));
    QVERIFY(QFile::copy(standin(QStringLiteral("complete")), owner + QStringLiteral("/Tarvik_SP.dll")));
    // Text where a library should be.
    QVERIFY(QDir().mkpath(m_tmp.filePath(QStringLiteral("no_library"))));
    QFile notALibrary(m_tmp.filePath(QStringLiteral("no_library/Tarvik_SP.dll")));
    QVERIFY(notALibrary.open(QIODevice::WriteOnly));
    QVERIFY(notALibrary.write("COM1 = /dev/ttyUSB0\n") > 0);
    notALibrary.close();
    // needs_helper with its genuine helper beside it.
    const QString beside = m_tmp.filePath(QStringLiteral("with_helper"));
    QVERIFY(QDir().mkpath(beside));
    QVERIFY(QFile::copy(standin(QStringLiteral("needs_helper")), beside + QStringLiteral("/Tarvik_SP.dll")));
    QVERIFY(QFile::copy(QStringLiteral(TARVIK_STANDIN_DIR "/helper/standin_helper.dll"),
                        beside + QStringLiteral("/standin_helper.dll")));
}

void TestBridge::calls_data()
{
    QTest::addColumn<QString>("library"); // a stand-in variant, or a path under the temporary folder
    QTest::addColumn<QString>("script");  // TARVIK_FAKE_RESULTS
    QTest::addColumn<QString>("com1");    // "sim": COM1 is the simulator's --link; "later": at the step
                                          // "COM1 becomes the simulator"
    QTest::addColumn<bool>("messages");   // the stand-in sends a message from EX_Run
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("calls"); // as the stand-in recorded them; "*" ends a prefix
    QTest::addColumn<QStringList>("notes"); // through the message handler, each a prefix
    QTest::addColumn<QString>("error");     // the binding error the last step raises

    const QStringList none;
    QTest::newRow("results 0 and 1, and the whole byte")
        << "complete"
        << "EX_Run=0,1;EX_Stop=1,0;EX_SetRemoteAverage=255"
        << "" << false
        << QStringList{"EX_Run -> 0", "EX_Run -> 1", "EX_Stop -> 1", "EX_Stop -> 0", "EX_SetRemoteAverage 7 -> 255"}
        << QStringList{"EX_Run", "EX_Run", "EX_Stop", "EX_Stop", "EX_SetRemoteAverage 7"} << none << "";
    QTest::newRow("the byte and the int arguments arrive intact")
        << "complete"
        << ""
        << "" << false
        << QStringList{"EX_SetCOMport 4 -> 1", "EX_SetCOMport 255 -> 1", "EX_SetRemoteAverage -123456 -> 1",
                       "EX_SetRemoteAverage 2147483647 -> 1"}
        << QStringList{"EX_SetCOMport 4", "EX_SetCOMport 255", "EX_SetRemoteAverage -123456",
                       "EX_SetRemoteAverage 2147483647"}
        << none << "";
    QTest::newRow("a library in a folder with spaces and accents")
        << "Données de l'opérateur/Tarvik_SP.dll"
        << ""
        << "" << false << QStringList{"EX_Run -> 1"} << QStringList{"EX_Run"} << none << "";
    QTest::newRow("a missing library") << "missing/Tarvik_SP.dll"
                                       << ""
                                       << "" << false << QStringList{"EX_Run -> !"} << none << none
                                       << "missing/Tarvik_SP.dll\": Module not found.";
    // The system's text has an insert for the file, which must not stay "%1".
    QTest::newRow("a file that is no Windows library")
        << "no_library/Tarvik_SP.dll"
        << ""
        << "" << false << QStringList{"EX_Run -> !"} << none << none
        << QString::fromStdString(
               "\": Bad EXE format for " +
               WinePrefix::windowsPath(m_tmp.filePath(QStringLiteral("no_library/Tarvik_SP.dll")).toStdString()) +
               ". (error 193)");
    QTest::newRow("a missing entry point")
        << "run_only"
        << ""
        << "" << false << QStringList{"EX_Run -> 1", "EX_Stop -> !"} << QStringList{"EX_Run"} << none
        << "has no entry point \"EX_Stop\": Procedure not found.";
    QTest::newRow("a dependency in the working folder is not loaded")
        << "needs_helper"
        << ""
        << "" << false << QStringList{"EX_Run -> !"} << none << none << "Module not found.";
    QTest::newRow("a dependency beside the library is loaded")
        << "with_helper/Tarvik_SP.dll"
        << ""
        << "" << false << QStringList{"EX_Run -> 1"} << QStringList{"EX_Run"} << none << "";
    QTest::newRow("a hang is cut off, and the next call repeats the port first")
        << "complete"
        << "EX_Run=hang"
        << "" << false << QStringList{"EX_SetCOMport 3 -> 1", "EX_Run -> 0", "EX_Stop -> 1"}
        << QStringList{"EX_SetCOMport 3", "EX_Run", "EX_SetCOMport 3", "EX_Stop"}
        << QStringList{"0 the driver library did not answer EX_Run within 5 s"} << "";
    QTest::newRow("a crash gives 0, and the next call works")
        << "complete"
        << "EX_Stop=crash"
        << "" << false << QStringList{"EX_Run -> 1", "EX_Stop -> 0", "EX_Run -> 1"}
        << QStringList{"EX_Run", "EX_Stop", "EX_Run"} << QStringList{"1 the driver bridge ended during EX_Stop"} << "";
    QTest::newRow("a bridge that ends during a run tells that the run has ended")
        << "complete"
        << "EX_Run=1+crash"
        << "" << false << QStringList{"EX_Run -> 1", "a note arrives", "EX_Stop -> 1"}
        << QStringList{"EX_Run", "EX_Stop"} << QStringList{"1 the driver bridge ended by itself"} << "";
    QTest::newRow("the library's messages reach the handler")
        << "complete"
        << ""
        << "" << true << QStringList{"EX_Run -> 1"} << QStringList{"EX_Run"}
        << QStringList{"0 stand-in: run requested (reason 1)"} << "";
    QTest::newRow("COM1 through Wine's Ports key reaches the simulator")
        << "complete"
        << ""
        << "sim" << false << QStringList{"EX_SetCOMport 0 -> 1", "EX_Run -> 1"}
        << QStringList{"EX_SetCOMport 0", "serial TARVIK,*", "EX_Run"} << none << "";
    QTest::newRow("a port assigned between runs reaches the library at the next run")
        << "complete"
        << ""
        << "later" << false
        << QStringList{"EX_SetCOMport 0 -> 1", "EX_Run -> 1", "EX_Stop -> 1", "COM1 becomes the simulator",
                       "EX_Run -> 1"}
        << QStringList{"EX_SetCOMport 0", R"(serial cannot open \\.\COM1*)",
                       "EX_Run",          "EX_Stop",
                       "EX_SetCOMport 0", "serial TARVIK,*",
                       "EX_Run"}
        << none << "";
    QTest::newRow("an unmapped port opens no device of the machine's")
        << "complete"
        << ""
        << "sim" << false << QStringList{"EX_SetCOMport 1 -> 1", "EX_Run -> 1"}
        << QStringList{"EX_SetCOMport 1", R"(serial cannot open \\.\COM2*)", "EX_Run"} << none << "";
}

void TestBridge::calls()
{
    QFETCH(QString, library);
    QFETCH(QString, script);
    QFETCH(QString, com1);
    QFETCH(bool, messages);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, notes);
    QFETCH(QString, error);

    const QString log = m_tmp.filePath(QStringLiteral("calls.log"));
    QFile::remove(log);
    qputenv("TARVIK_FAKE_LOG", QByteArray::fromStdString(WinePrefix::windowsPath(log.toStdString())));
    qputenv("TARVIK_FAKE_RESULTS", script.toUtf8());
    qputenv("TARVIK_FAKE_SERIAL", com1.isEmpty() ? "" : "1");
    qputenv("TARVIK_FAKE_MESSAGE", messages ? "1" : "");

    QProcess simulator;
    BridgeDriver::Options o = options(library.contains(u'/') ? m_tmp.filePath(library) : standin(library), m_prefix);
    // What the operator has assigned, asked again at each run.
    WinePrefix::PortMap assigned;
    const QString link = m_tmp.filePath(QStringLiteral("sim-com1"));
    if (!com1.isEmpty()) {
        simulator.setProgram(QStringLiteral(TARVIK_SIM_PATH));
        simulator.setArguments({QStringLiteral("--link"), link});
        simulator.start();
        QVERIFY(simulator.waitForStarted());
        QVERIFY(simulator.waitForReadyRead(10000));
        if (com1 == QLatin1String("sim"))
            assigned[1] = link.toStdString();
    }
    o.ports = assigned;
    o.resolvePorts = [&assigned] { return assigned; };

    takeNotes();
    {
        BridgeDriver driver(o);
        driver.setMessageHandlers({&collectNote, &collectReasonedNote});
        for (const QString &text : steps) {
            if (text == QLatin1String("COM1 becomes the simulator")) {
                assigned[1] = link.toStdString();
                continue;
            }
            if (text == QLatin1String("a note arrives")) {
                QTRY_VERIFY_WITH_TIMEOUT(
                    [] {
                        QMutexLocker locker(&notesLock);
                        return !collectedNotes.isEmpty();
                    }(),
                    10000);
                continue;
            }
            const Step step = parseStep(text);
            if (step.expected == QLatin1String("!")) {
                try {
                    perform(driver, step);
                    QFAIL(qPrintable(text + QStringLiteral(": no binding error")));
                } catch (const DriverBindingError &failure) {
                    QVERIFY2(QString::fromUtf8(failure.what()).contains(error), failure.what());
                }
                continue;
            }
            QCOMPARE(int(perform(driver, step)), step.expected.toInt());
        }
    }
    // The prefix's server holds the simulator's terminal: hanging it up
    // before the server has gone would only make the server report it. Its
    // end after the bridge's is a few process ends and signals: seconds on a
    // loaded machine (over 10 s once on two loaded cores).
    QTRY_VERIFY_WITH_TIMEOUT(winePrefixProcesses(m_prefix).isEmpty(), 30000);
    if (simulator.state() == QProcess::Running) {
        simulator.terminate();
        simulator.waitForFinished();
    }

    QFile file(log);
    const QStringList recorded = file.open(QIODevice::ReadOnly)
                                     ? QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)
                                     : QStringList();
    QVERIFY2(!recorded.contains(QStringLiteral("planted helper loaded")), "the planted helper was loaded");
    QCOMPARE(recorded.size(), calls.size());
    for (int i = 0; i < calls.size(); ++i) {
        const bool prefix = calls[i].endsWith(u'*');
        QVERIFY2(prefix ? recorded[i].startsWith(calls[i].chopped(1)) : recorded[i] == calls[i],
                 qPrintable(QStringLiteral("call %1: %2, expected %3").arg(i).arg(recorded[i], calls[i])));
    }
    const QStringList received = takeNotes();
    QCOMPARE(received.size(), notes.size());
    for (int i = 0; i < notes.size(); ++i)
        QVERIFY2(received[i].startsWith(notes[i]), qPrintable(received[i]));
}

void TestBridge::endsWithTheConsole_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("the console is killed") << "wait";
    QTest::newRow("the console is killed while a call hangs") << "hang";
    QTest::newRow("the console ends") << "end";
    QTest::newRow("the console is killed while a process the library started runs") << "child";
}

void TestBridge::endsWithTheConsole()
{
    QFETCH(QString, how);
    const QString log = m_tmp.filePath(QStringLiteral("calls.log"));
    QFile::remove(log);
    qputenv("TARVIK_FAKE_LOG", QByteArray::fromStdString(WinePrefix::windowsPath(log.toStdString())));
    qputenv("TARVIK_FAKE_RESULTS", "EX_Run=hang");
    QProcess console;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (how == QLatin1String("child"))
        environment.insert(
            QStringLiteral("TARVIK_FAKE_CHILD"),
            QString::fromStdString(WinePrefix::windowsPath(TARVIK_STANDIN_DIR "/sleeper/standin_sleeper.exe")));
    environment.insert(QStringLiteral("HOLD_LIBRARY"), standin(QStringLiteral("complete")));
    environment.insert(QStringLiteral("HOLD_PREFIX"), m_prefix);
    console.setProcessEnvironment(environment);
    console.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold-bridge"), how});
    QVERIFY(console.waitForReadyRead(60000));
    const QStringList started = QString::fromUtf8(console.readLine()).trimmed().split(u' ');
    QCOMPARE(started.value(0), QStringLiteral("1"));
    QVERIFY(started.value(1).toInt() > 0);
    QVERIFY2(!winePrefixProcesses(m_prefix).isEmpty(), "the bridge did not run in the prefix");
    if (how == QLatin1String("wait")) {
        // A second console on the same prefix would share the first one's
        // Wine server.
        BridgeDriver second(options(standin(QStringLiteral("complete")), m_prefix));
        try {
            second.run();
            QFAIL("a second console started a bridge in the same prefix");
        } catch (const DriverBindingError &failure) {
            QVERIFY2(QString::fromUtf8(failure.what()).endsWith(QLatin1String("is in use by another console")),
                     failure.what());
        }
    }
    if (how == QLatin1String("hang")) {
        // The bridge reads no input while the library has the call: only
        // the parent-death signal ends it with the console.
        QTRY_VERIFY_WITH_TIMEOUT(
            QFile::exists(log) &&
                [&log] {
                    QFile file(log);
                    return file.open(QIODevice::ReadOnly) && file.readAll().contains("EX_Run");
                }(),
            10000);
    }
    if (how == QLatin1String("child")) {
        // The library's process runs under the prefix's Wine server, which
        // is no child of the console's.
        QTRY_VERIFY_WITH_TIMEOUT(winePrefixProcesses(m_prefix).join(u' ').contains(QLatin1String("standin_sleep")),
                                 10000);
    }
    if (how != QLatin1String("end"))
        kill(pid_t(console.processId()), SIGKILL);
    QVERIFY(console.waitForFinished(10000));
    // The watchdog ends the server once the console has gone, and the
    // server its processes: a few process starts and signals, seconds on a
    // heavily loaded machine. Only a process nothing ends stays for 30 s.
    QTRY_VERIFY2_WITH_TIMEOUT(winePrefixProcesses(m_prefix).isEmpty(),
                              qPrintable(winePrefixProcesses(m_prefix).join(QStringLiteral(", "))), 30000);
}

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "--hold-bridge") == 0)
        return holdBridge(argv[2]);
    const int realStderr = relayStandardError();
    QCoreApplication app(argc, argv);
    TestBridge test;
    const int result = QTest::qExec(&test, argc, argv);
    // What comes after the test (a sanitizer's report at exit) goes out
    // directly.
    if (realStderr >= 0)
        dup2(realStderr, STDERR_FILENO);
    return result;
}

#include "tst_bridge.moc"
