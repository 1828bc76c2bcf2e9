// SPDX-License-Identifier: MIT
// The parts of the bridge's binding that need no Wine: the library search
// in front of and through the console's own (which file, and whether it
// goes through the bridge), the rewriting of the Wine prefix's Ports key,
// which of the ports' mappings go into it, the prefix's copies of Wine's
// modules, the environment Wine's children get, and the queue that keeps
// the bridge's calls off the GUI thread with the back-end that uses it.
#include "driver/BridgeQueue.h"
#include "driver/ChildProcess.h"
#include "driver/DriverBindingError.h"
#include "driver/DriverLocation.h"
#include "driver/QueuedDriver.h"
#include "driver/WinePrefix.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutex>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Creates an empty file, or empties one that is there. The folder must exist already. QVERIFY
// returns from this helper alone when it fails: the test is marked as failed, but the caller
// carries on.
void touch(const QString &path)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

// "-" removes the variable while an empty string sets it to nothing, so a row can tell the two
// apart. The change lasts for the whole process, so search() sets all four variables for each row.
void setOrUnset(const char *name, const QString &value)
{
    if (value == QLatin1String("-"))
        qunsetenv(name);
    else
        qputenv(name, value.toUtf8());
}

// A back-end that notes each call as "<name> <argument> <thread>" ("gui" for
// the test's own thread, which a call made at once would be on, "queue"
// for another) and answers each with its own result; a name in
// failing raises a binding error instead.
class NotingBackend : public DriverBackend {
public:
    // The constructing thread is taken for the test's own, so this must be built on the test
    // thread. The list and the lock are held by reference and have to outlive the back-end.
    NotingBackend(QStringList &calls, QMutex &lock, QStringList failing)
        : calls_(calls), lock_(lock), failing_(std::move(failing)), gui_(std::this_thread::get_id())
    {}

    // 7 and 9 differ from the 1 a queued call reports and from each other, so a test can tell that
    // run and stop bring back the back-end's own answer. The port and average calls answer 0,
    // which makes a returned 1 the driver's doing.
    unsigned char run() override { return note(QStringLiteral("run"), 0, 7); }
    unsigned char stop() override { return note(QStringLiteral("stop"), 0, 9); }
    unsigned char setComPort(unsigned char port) override { return note(QStringLiteral("port"), port, 0); }
    unsigned char setRemoteAverage(int value) override { return note(QStringLiteral("average"), value, 0); }
    void setMessageHandlers(MessageHandlers handlers) override
    {
        // Only the first handler is looked at, and noted as 1 when set and 0 when null. The call
        // has no answer, so the result is dropped, but a binding error still gets out if
        // "handlers" is in failing.
        note(QStringLiteral("handlers"), handlers.first != nullptr ? 1 : 0, 0);
    }
    // Leaves no entry in calls, so a query of this kind cannot upset the list a test compares.
    bool isLoaded() const override { return true; }

private:
    // Notes the call before it decides whether to raise, so a failing call shows up in the list
    // too: with "run" in failing, "run 0 queue" is added and then the error is thrown.
    unsigned char note(const QString &name, int argument, unsigned char result)
    {
        const bool onGui = std::this_thread::get_id() == gui_;
        // The queue's thread writes the list and the test's thread reads it, so both take the
        // lock. The locker also lets go when the throw below leaves the function.
        QMutexLocker locker(&lock_);
        calls_ << QStringLiteral("%1 %2 %3").arg(name).arg(argument).arg(onGui ? "gui" : "queue");
        if (failing_.contains(name))
            throw DriverBindingError(name.toStdString() + " failed");
        return result;
    }

    QStringList &calls_;
    QMutex &lock_;
    QStringList failing_;
    // The thread the back-end was built on, which note() compares with the thread of each call.
    std::thread::id gui_;
};

// Does nothing: the tests need just a non-null address to pass as a handler.
void noteHandler(int, const char *) {}

} // namespace

// Qt Test runs the slots in the order declared here. A slot ending in _data fills a table, and the
// slot of the same name then runs once for each row of it.
class TestBridgeUnits : public QObject {
    Q_OBJECT

private slots:
    void search_data();
    void search();
    void portsKey_data();
    void portsKey();
    void assignedPorts_data();
    void assignedPorts();
    void sharedModules_data();
    void sharedModules();
    void childEnvironment();
    void queueKeepsOrderWithoutWaiting();
    void queueRaisesAnErrorAtTheNextCall();
    void queuedDriver_data();
    void queuedDriver();
};

void TestBridgeUnits::search_data()
{
    // In the values, "@" is the temporary folder; "-" unsets a variable.
    QTest::addColumn<QString>("driver");      // TARVIK_DRIVER
    QTest::addColumn<QString>("dataHome");    // XDG_DATA_HOME
    QTest::addColumn<QString>("home");        // HOME
    QTest::addColumn<QString>("libraryPath"); // LD_LIBRARY_PATH
    QTest::addColumn<QStringList>("files");   // made under the temporary folder
    QTest::addColumn<QString>("library");     // found
    QTest::addColumn<bool>("windows");
    QTest::addColumn<QString>("error"); // the start of the error, when nothing is found

    // Takes plain literals and streams them into the row in column order. Qt Test stores a const
    // char * as a QString, which matches the QString columns; the order here must follow the
    // addColumn calls above.
    const auto row = [](const char *name, const char *driver, const char *dataHome, const char *home,
                        const char *libraryPath, const QStringList &files, const char *library, bool windows,
                        const char *error) {
        QTest::newRow(name) << driver << dataHome << home << libraryPath << files << library << windows << error;
    };
    // With both kinds in the user's folder, a row shows which one is preferred, or that
    // TARVIK_DRIVER wins over both.
    const QStringList both{"data/tarvik/Tarvik_SP.so", "data/tarvik/Tarvik_SP.dll"};
    // No test creates this file, so the path is expected back as given, without a check that it
    // exists. The upper-case ending also shows that .DLL counts as a Windows library just as .dll
    // does.
    row("TARVIK_DRIVER, a .dll, before the user's folder", "/opt/vendor/TARVIK_SP.DLL", "@/data", "@", "-", both,
        "/opt/vendor/TARVIK_SP.DLL", true, "");
    row("TARVIK_DRIVER, a .so", "/opt/Tarvik_SP.so", "@/data", "@", "-", both, "/opt/Tarvik_SP.so", false, "");
    // The two usable files in the user's folder must not be fallen back on: a bad override is an
    // error, not a reason to search on.
    row("a relative TARVIK_DRIVER is refused", "Tarvik_SP.dll", "@/data", "@", "-", both, "", false,
        "TARVIK_DRIVER must be an absolute path");
    row("an empty TARVIK_DRIVER counts as unset", "", "@/data", "@", "-", both, "@/data/tarvik/Tarvik_SP.so", false,
        "");
    row("the user's folder: the .so before the .dll", "-", "@/data", "@", "-", both, "@/data/tarvik/Tarvik_SP.so",
        false, "");
    row("the user's folder: a .dll alone", "-", "@/data", "@", "-", {"data/tarvik/Tarvik_SP.dll"},
        "@/data/tarvik/Tarvik_SP.dll", true, "");
    row("the user's folder by default under HOME", "-", "-", "@", "-", {".local/share/tarvik/Tarvik_SP.dll"},
        "@/.local/share/tarvik/Tarvik_SP.dll", true, "");
    // HOME is the temporary folder here, so the file lies in the default place under it. Were
    // "data" taken relative to the working folder, this file would not be found.
    row("a relative XDG_DATA_HOME is ignored", "-", "data", "@", "-", {".local/share/tarvik/Tarvik_SP.dll"},
        "@/.local/share/tarvik/Tarvik_SP.dll", true, "");
    row("the user's folder before the console's", "-", "@/data", "@", "@/lib1",
        {"lib1/Tarvik_SP.so", "data/tarvik/Tarvik_SP.dll"}, "@/data/tarvik/Tarvik_SP.dll", true, "");
    // Folder order counts for more than the kind of file. lib1 holds a .dll alone and lib2 holds
    // both, yet lib1's .dll is expected; a search for every .so first would have picked lib2's.
    row("then the console's folders, the .so before the .dll in each", "-", "@/data", "@", "@/lib1:@/lib2",
        {"lib1/Tarvik_SP.dll", "lib2/Tarvik_SP.so", "lib2/Tarvik_SP.dll"}, "@/lib1/Tarvik_SP.dll", true, "");
    row("in a console folder too, the .so before the .dll", "-", "@/data", "@", "@/lib1",
        {"lib1/Tarvik_SP.dll", "lib1/Tarvik_SP.so"}, "@/lib1/Tarvik_SP.so", false, "");
    // The expected text ends in a comma and a space because more folders follow those of the row.
    // Which ones depends on the machine, so the test compares just the start.
    row("nothing found: every folder searched is named", "-", "@/data", "@", "@/lib1", {}, "", false,
        R"(Cannot load the driver library "Tarvik_SP.so" or "Tarvik_SP.dll": not found in the folders searched: )"
        "@/data/tarvik, @/lib1, ");
}

void TestBridgeUnits::search()
{
    QFETCH(QString, driver);
    QFETCH(QString, dataHome);
    QFETCH(QString, home);
    QFETCH(QString, libraryPath);
    QFETCH(QStringList, files);
    QFETCH(QString, library);
    QFETCH(bool, windows);
    QFETCH(QString, error);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    for (const QString &file : files) {
        // Makes the parent folders first, as opening a file for writing does not create them. For
        // "data/tarvik/Tarvik_SP.so" that is data/tarvik under the temporary folder.
        QVERIFY(QDir(tmp.path()).mkpath(QFileInfo(file).path()));
        touch(tmp.filePath(file));
    }
    // This value goes in as written, since no row uses "@" in it. The next three have "@" replaced
    // in a copy, because replace() changes the string it is called on.
    setOrUnset("TARVIK_DRIVER", driver);
    setOrUnset("XDG_DATA_HOME", QString(dataHome).replace(u'@', tmp.path()));
    setOrUnset("HOME", QString(home).replace(u'@', tmp.path()));
    setOrUnset("LD_LIBRARY_PATH", QString(libraryPath).replace(u'@', tmp.path()));

    const DriverLocation::Found found = DriverLocation::find();
    // When nothing is found the row's library is empty, so this also checks that a failed search
    // returns no path.
    QCOMPARE(QString::fromStdString(found.library), QString(library).replace(u'@', tmp.path()));
    QCOMPARE(found.windows, windows);
    // An empty expected error is a prefix of any text, so this check alone would let an unexpected
    // error through; the last comparison closes that gap.
    QVERIFY2(QString::fromStdString(found.error).startsWith(QString(error).replace(u'@', tmp.path())),
             found.error.c_str());
    // Error and success exclude each other: there must be an error text exactly when the row
    // expects one.
    QCOMPARE(found.error.empty(), error.isEmpty());
}

void TestBridgeUnits::portsKey_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QStringList>("devices"); // COM1 to COM5, empty for unmapped
    QTest::addColumn<QString>("after");       // the text up to the rewritten key
    QTest::addColumn<QStringList>("values");  // the rewritten key's values

    // Each "\\\\" in these literals is two backslashes in the text, as the registry file itself
    // doubles them. This part ends with a blank line, which matters for where the new key goes.
    const QString head = "WINE REGISTRY Version 2\n;; All keys relative to REGISTRY\\\\Machine\n\n#arch=win32\n\n"
                         "[Software\\\\Wine] 1797918637\n#time=1dd91d85e68de5c\n\"Version\"=\"8\"\n\n";
    // Ends with a single line break, unlike the head, so the rows that end with this part expect
    // one more "\n" before the new key.
    const QString tail = "[System\\\\Select] 1797918641\n#time=1dd91d860c4a9b0\n\"Current\"=dword:00000001\n";
    // COM7 is outside the five ports that are written. It has to vanish with the old key, which
    // shows that the key is replaced as a whole and not merged.
    const QString oldPorts =
        "[Software\\\\Wine\\\\Ports] 1797918637\n#time=1dd91d85e68de5c\n\"COM1\"=\"/dev/ttyS0\"\n\"COM7\"=\"x\"\n\n";
    // Its name begins with that of the Ports key, so a match that ignored the closing bracket
    // would remove this key as well.
    const QString similarKey = "[Software\\\\Wine\\\\PortsOther] 1\n\"COM1\"=\"kept\"\n\n";

    // The old key sits in the middle, but the new one is expected at the end, after the other keys
    // in their old order and a blank line. Ports without a device are written as empty values, not
    // left out.
    QTest::newRow("an old key is replaced, the rest kept")
        << head + oldPorts + similarKey + tail << QStringList{"", "", "/dev/ttyUSB0", "", ""}
        << head + similarKey + tail + "\n"
        << QStringList{R"("COM1"="")", R"("COM2"="")", R"("COM3"="/dev/ttyUSB0")", R"("COM4"="")", R"("COM5"="")"};
    // The space in the first path needs no escaping and comes through unchanged.
    QTest::newRow("no key yet: appended")
        << head + tail << QStringList{"/tmp/sim link", "", "", "", "/dev/ttyACM0"} << head + tail + "\n"
        << QStringList{R"("COM1"="/tmp/sim link")", R"("COM2"="")", R"("COM3"="")", R"("COM4"="")",
                       R"("COM5"="/dev/ttyACM0")"};
    // The first device is /dev/a"b\c and is written as /dev/a\"b\\c. The second, written as it
    // stands, would end its line and start a value for COM9; it is dropped, and COM2 stays empty.
    // The head already ends with a blank line, so no line break is added here.
    QTest::newRow("quotes and backslashes escaped; a line break or non-ASCII leaves a port unmapped")
        << head << QStringList{"/dev/a\"b\\c", "/dev/x\n\"COM9\"=\"/dev/ttyS0", "/dev/\xc3\xa9", "", ""} << head
        << QStringList{R"("COM1"="/dev/a\"b\\c")", R"("COM2"="")", R"("COM3"="")", R"("COM4"="")", R"("COM5"="")"};
}

void TestBridgeUnits::portsKey()
{
    QFETCH(QString, before);
    QFETCH(QStringList, devices);
    QFETCH(QString, after);
    QFETCH(QStringList, values);

    WinePrefix::PortMap ports;
    // Ports count from 1, so devices[2] becomes COM3. An empty entry is left out of the map, and
    // withPorts has to supply the empty value for it.
    for (int i = 0; i < devices.size(); ++i)
        if (!devices[i].isEmpty())
            ports[i + 1] = devices[i].toStdString();
    const QString text = QString::fromStdString(WinePrefix::withPorts(before.toStdString(), ports));

    // The space after the bracket ties the match to a key line with its time. Everything before
    // this point must equal the expected text exactly, so a change to any other key would show.
    const qsizetype key = text.indexOf(QLatin1String(R"([Software\\Wine\\Ports] )"));
    QVERIFY(key >= 0);
    QCOMPARE(text.left(key), after);
    QStringList lines = text.mid(key).split(u'\n', Qt::SkipEmptyParts);
    // Exactly one Ports key may remain; an old one left in place would make this two.
    QCOMPARE(text.count(QLatin1String(R"([Software\\Wine\\Ports])")), 1);
    lines.removeFirst(); // the key and its time
    // The whole list is compared, so a leftover COM7, or a #time line in the new key, would fail
    // the row.
    QCOMPARE(lines, values);
}

void TestBridgeUnits::assignedPorts_data()
{
    QTest::addColumn<QString>("environment"); // TARVIK_SP_COM1
    QTest::addColumn<QString>("userFile");
    QTest::addColumn<QString>("machineFile");
    QTest::addColumn<QStringList>("mapped"); // COM1 to COM5 in Wine's key, empty for unmapped

    // COM1 comes from the environment and COM3 from the machine's file. COM2 is in both files, and
    // the user's /dev/ttyUSB0 wins over /dev/ttyACM9. COM4 and COM5 are named nowhere and stay
    // unmapped.
    QTest::newRow("the environment and both files, never the default")
        << "/dev/pts/7"
        << "COM2 = /dev/ttyUSB0\n"
        << "COM2 = /dev/ttyACM9\nCOM3 = /dev/ttyS0\n"
        << QStringList{"/dev/pts/7", "/dev/ttyUSB0", "/dev/ttyS0", "", ""};
    // The environment value reaches the resolver as an empty string, not as a null pointer, and
    // must count as no assignment.
    QTest::newRow("nothing assigned: nothing mapped") << ""
                                                      << ""
                                                      << "" << QStringList{"", "", "", "", ""};
}

void TestBridgeUnits::assignedPorts()
{
    QFETCH(QString, environment);
    QFETCH(QString, userFile);
    QFETCH(QString, machineFile);
    QFETCH(QStringList, mapped);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Reports a failed open or a short write as false. The file is closed when the lambda returns,
    // so its text is on disk before the resolver reads it.
    const auto write = [&tmp](const QString &name, const QString &text) {
        QFile file(tmp.filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) == text.toUtf8().size();
    };
    QVERIFY(write(QStringLiteral("user.conf"), userFile));
    QVERIFY(write(QStringLiteral("machine.conf"), machineFile));
    // Owns the bytes that getEnv hands out as a bare pointer, so it has to live until resolve()
    // has returned.
    const QByteArray com1 = environment.toUtf8();
    // Answers for COM1 alone and gives null for any other name, which keeps the machine's real
    // settings out of the result. The string_view makes this a comparison of text, not of
    // pointers.
    const auto getEnv = [&com1](const char *name) -> const char * {
        return std::string_view(name) == "TARVIK_SP_COM1" ? com1.constData() : nullptr;
    };

    const WinePrefix::PortMap ports = WinePrefix::assignedPorts(
        tarvik::ports::resolve(getEnv, tmp.filePath(QStringLiteral("user.conf")).toStdString(),
                               tmp.filePath(QStringLiteral("machine.conf")).toStdString()));
    QStringList got;
    // Turns the map back into a list of five, with a null string where a port is missing. QString
    // treats null and empty as equal, so these match the "" entries of the row.
    for (int port = 1; port <= tarvik::ports::kPortCount; ++port)
        got << (ports.count(port) != 0 ? QString::fromStdString(ports.at(port)) : QString());
    QCOMPARE(got, mapped);
}

void TestBridgeUnits::sharedModules_data()
{
    QTest::addColumn<QString>("file"); // under the prefix's drive_c/windows
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("module"); // the module folder's file of that name; "-": none
    QTest::addColumn<bool>("linked");

    QTest::newRow("a copy in system32") << "system32/kernel32.dll" << QByteArray("MZ kernel") << "MZ kernel" << true;
    // The module folder is flat, so a file two folders down is matched by its bare name,
    // comctl32.dll.
    QTest::newRow("a copy deeper down") << "winsxs/x86_a_1/comctl32.dll" << QByteArray("MZ comctl") << "MZ comctl"
                                        << true;
    // Both contents are 9 bytes long, so a comparison by name and size would link them wrongly.
    QTest::newRow("same size, other bytes") << "system32/user32.dll" << QByteArray("MZ user32") << "MZ userXX" << false;
    // The file's 8 bytes are also the start of the module's 15. A comparison that stopped at the
    // end of the shorter one would take them for equal.
    QTest::newRow("other size") << "system32/gdi32.dll" << QByteArray("MZ gdi32") << "MZ gdi32 longer" << false;
    QTest::newRow("no module of its name") << "system32/own.dll" << QByteArray("MZ own") << "-" << false;
    // 200000 equal bytes make the comparison go round more than once, and the full size must be
    // counted as freed.
    QTest::newRow("a copy longer than one read")
        << "system32/big.dll" << QByteArray(200000, 'x') << QString(200000, u'x') << true;
}

void TestBridgeUnits::sharedModules()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(QString, module);
    QFETCH(bool, linked);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString modules = tmp.filePath(QStringLiteral("modules"));
    const QString path = tmp.filePath(QStringLiteral("prefix/drive_c/windows/") + file);
    QVERIFY(QDir().mkpath(modules));
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    {
        // The inner block closes the file, so its bytes are written out before shareModules
        // compares them.
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(content);
    }
    // The name the module must have to be considered: the file's own, without its folders under
    // drive_c/windows.
    const QString moduleFile = modules + u'/' + QFileInfo(path).fileName();
    if (module != QLatin1String("-")) {
        QFile out(moduleFile);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(module.toLatin1());
    }

    // Takes the prefix itself, not its windows folder, and returns how many bytes the links saved.
    const long long freed =
        WinePrefix::shareModules(tmp.filePath(QStringLiteral("prefix")).toStdString(), modules.toStdString());
    const QFileInfo info(path);
    QCOMPARE(info.isSymLink(), linked);
    // A linked file counts with its full size, such as 9 for "MZ kernel"; a file left alone counts
    // as 0.
    QCOMPARE(freed, linked ? content.size() : 0);
    if (linked)
        QCOMPARE(info.symLinkTarget(), moduleFile);
    // Linked or not, the file reads as it did.
    QFile in(path);
    // Opening follows a symbolic link, so for a linked row this reads the module in its place.
    QVERIFY(in.open(QIODevice::ReadOnly));
    QCOMPARE(in.readAll(), content);
}

void TestBridgeUnits::childEnvironment()
{
    // Wine must not see the display when it makes the prefix: a bare name
    // removes the variable, the rest of the console's environment stays.
    qputenv("TARVIK_UNIT_KEPT", "kept");
    // Set here so that there is surely a variable to remove; on a machine without a display the
    // last check would otherwise prove nothing.
    qputenv("DISPLAY", ":99");
    int output[2];
    QVERIFY(pipe(output) == 0);
    const pid_t pid = ChildProcess::spawn("/usr/bin/env", {"env"}, {"DISPLAY", "TARVIK_UNIT_SET=set"}, -1, output[1]);
    // The parent's copy of the write end must go before the loop below. While it is open, read()
    // would not report the end of the data even after the child has exited, and the test would
    // hang.
    close(output[1]);
    QVERIFY(pid > 0);
    QByteArray text;
    char buffer[4096];
    // Reads until the child's end of the pipe is closed. This comes before waitFor because a child
    // with more output than the pipe can hold would block until somebody reads it.
    for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, n);
    close(output[0]);
    QCOMPARE(ChildProcess::waitFor(pid, std::chrono::seconds(10)), 0);
    const QList<QByteArray> lines = text.split('\n');
    QVERIFY(lines.contains("TARVIK_UNIT_KEPT=kept"));
    QVERIFY(lines.contains("TARVIK_UNIT_SET=set"));
    for (const QByteArray &line : lines)
        QVERIFY2(!line.startsWith("DISPLAY="), line.constData());
}

void TestBridgeUnits::queueKeepsOrderWithoutWaiting()
{
    QMutex lock;
    QStringList done;
    // Builds a call that sleeps, notes its name and returns its result. The parameters are copied
    // into the inner lambda, as they are gone when it runs; lock and done stay references. The
    // sleep comes before the lock, so a waiting task does not block the test's own look at the
    // list.
    const auto task = [&](const QString &name, int ms, unsigned char result) {
        return [&, name, ms, result] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            QMutexLocker locker(&lock);
            done << name;
            return result;
        };
    };
    // Declared after lock and done, so it is destroyed before them and no task can be left with a
    // dangling reference.
    BridgeQueue queue;
    QElapsedTimer posting;
    posting.start();
    // A slow start of the bridge, then two calls that need no answer.
    queue.post(task(QStringLiteral("start"), 300, 1));
    queue.post(task(QStringLiteral("EX_SetCOMport"), 0, 1));
    queue.post(task(QStringLiteral("EX_SetRemoteAverage"), 0, 1));
    // The first task alone takes 300 ms, so a post that waited for it could not stay below 50.
    QVERIFY2(posting.elapsed() < 50, qPrintable(QString::number(posting.elapsed())));
    {
        // Nothing can be done yet, as the first task is still asleep and the others must not
        // overtake it.
        QMutexLocker locker(&lock);
        QVERIFY(done.isEmpty());
    }
    // The call that needs an answer comes after all of them, with its own.
    QCOMPARE(int(queue.wait(task(QStringLiteral("EX_Run"), 0, 7))), 7);
    QMutexLocker locker(&lock);
    // The two quick calls would finish before "start" if they ran side by side; this order shows
    // that they ran one after the other.
    QCOMPARE(done, (QStringList{"start", "EX_SetCOMport", "EX_SetRemoteAverage", "EX_Run"}));
}

void TestBridgeUnits::queueRaisesAnErrorAtTheNextCall()
{
    BridgeQueue queue;
    bool later = false;
    // The return type is spelled out because a lambda that only throws would be taken to return
    // void. Nobody waits for this call, so the queue has to keep its error for later.
    queue.post([]() -> unsigned char { throw DriverBindingError("cannot load it"); });
    queue.post([&later] {
        later = true;
        return static_cast<unsigned char>(1);
    });
    try {
        queue.wait([] { return static_cast<unsigned char>(1); });
        // Reached only if wait() returned normally, which would mean that the error was lost.
        QFAIL("the error of a queued call was not raised");
    } catch (const DriverBindingError &error) {
        QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("cannot load it"));
    }
    // One failed call must not hold up those queued behind it.
    QVERIFY(later);
    // Raised once: the next call goes on.
    QCOMPARE(int(queue.wait([] { return static_cast<unsigned char>(3); })), 3);
    // A call's own error reaches its caller.
    QVERIFY_THROWS_EXCEPTION(DriverBindingError,
                             queue.wait([]() -> unsigned char { throw DriverBindingError("no entry point"); }));
}

void TestBridgeUnits::queuedDriver_data()
{
    // Each step is "<call> <argument> -> <result>", "!" for a binding error.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("failing"); // the back-end's calls that raise
    QTest::addColumn<QStringList>("reached"); // what the back-end saw, in order

    // The back-end answers 0 to port and average, so the 1 in these steps comes from the driver,
    // which does not wait for them. The 7 and 9 of run and stop are the back-end's own.
    QTest::newRow("calls without an answer return 1 and reach it in order, off the caller's thread")
        << QStringList{"handlers 1 -> -", "port 3 -> 1", "average 16 -> 1", "run 0 -> 7", "stop 0 -> 9"}
        << QStringList{}
        << QStringList{"handlers 1 queue", "port 3 queue", "average 16 queue", "run 0 queue", "stop 0 queue"};
    // The error belongs to run alone: the stop after it still reaches the back-end and returns its
    // 9.
    QTest::newRow("a waited call's own binding error reaches its caller")
        << QStringList{"run 0 -> !", "stop 0 -> 9"} << QStringList{"run"} << QStringList{"run 0 queue", "stop 0 queue"};
}

void TestBridgeUnits::queuedDriver()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, failing);
    QFETCH(QStringList, reached);

    QMutex lock;
    QStringList calls;
    {
        // The inner block destroys the driver before the list is compared, while the list and lock
        // its back-end refers to are still there.
        QueuedDriver driver(std::make_unique<NotingBackend>(calls, lock, failing));
        for (const QString &step : steps) {
            // "port 3 -> 1" splits into the call, its argument, the arrow and the expected result,
            // so the result is at index 3.
            const QStringList parts = step.split(u' ');
            const QString &name = parts.at(0);
            const int argument = parts.at(1).toInt();
            const QString &expected = parts.at(3);
            // Stays "-" for the handlers call, which returns nothing.
            QString result = QStringLiteral("-");
            try {
                if (name == QLatin1String("run"))
                    result = QString::number(driver.run());
                else if (name == QLatin1String("stop"))
                    result = QString::number(driver.stop());
                else if (name == QLatin1String("port"))
                    result = QString::number(driver.setComPort(static_cast<unsigned char>(argument)));
                else if (name == QLatin1String("average"))
                    result = QString::number(driver.setRemoteAverage(argument));
                else
                    driver.setMessageHandlers({argument != 0 ? &noteHandler : nullptr, nullptr});
            } catch (const DriverBindingError &) {
                // Caught for each step, so the steps after a failing one still run.
                result = QStringLiteral("!");
            }
            QVERIFY2(result == expected, qPrintable(step + QStringLiteral(": ") + result));
        }
    }
    QMutexLocker locker(&lock);
    // Compares names, arguments, threads and order in one go; a call made directly on the test's
    // thread would end in "gui".
    QCOMPARE(calls, reached);
}

// Runs the tests on a QCoreApplication, so they need no display. The .moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestBridgeUnits)
#include "tst_bridge_units.moc"
