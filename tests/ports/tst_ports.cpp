// SPDX-License-Identifier: MIT
// The ports file's parser as a table of lines, its edits as a table of
// texts, and the order in which the environment, the user's file, the
// machine's file and the default decide.
#include "ports/edit.h"
#include "ports/ports.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace Qt::StringLiterals;
using tarvik::ports::Source;

namespace {

// The entries as "device@line", "" for a port the file leaves alone.
QStringList entriesOf(const tarvik::ports::ParsedFile &parsed)
{
    // The list has one element per port in port order, so COM1 is at index 0 and a port without a
    // line still holds its place.
    QStringList shown;
    for (const auto &entry : parsed.entries)
        shown << (entry ? QString::fromStdString(entry->device) + u'@' + QString::number(entry->line) : QString());
    return shown;
}

QStringList toList(const std::vector<std::string> &texts)
{
    QStringList list;
    for (const std::string &text : texts)
        list << QString::fromStdString(text);
    return list;
}

// The checks return from this helper alone: a failure is recorded, but the calling test carries
// on. WriteOnly truncates, so a second call replaces the old text, and the file is closed, thus
// flushed, when the helper returns.
void writeFile(const QString &path, const QByteArray &text)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(text), text.size());
}

// A fake environment for resolve() and userFile().
struct Environment {
    QMap<QByteArray, QByteArray> values;
    // The lambda holds this, so the Environment must outlive the returned function. The pointers
    // it hands out lead into the map and hold until that value is changed or removed.
    tarvik::ports::GetEnv getEnv() const
    {
        return [this](const char *name) -> const char * {
            const auto found = values.constFind(name);
            // An absent variable gives nullptr and one set to nothing gives "", so tests can tell
            // the two cases apart.
            return found == values.constEnd() ? nullptr : found->constData();
        };
    }
};

} // namespace

// Qt Test runs a slot once per row of the table that its _data slot fills; precedence() has no
// table and runs once.
class tst_Ports : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void edits_data();
    void edits();
    void precedence();
    void filesThatAreNotRead_data();
    void filesThatAreNotRead();
    void userFile_data();
    void userFile();
};

void tst_Ports::parse_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("notes");

    const QStringList none{"", "", "", "", ""};
    QTest::newRow("good lines, with and without spaces and tabs")
        << "COM1 = /dev/ttyUSB0\nCOM3=/dev/serial/by-id/usb-Maker_Adapter_A1B2-if00-port0\n\tCOM5\t=\t/dev/ttyACM0  \n"_ba
        << QStringList{"/dev/ttyUSB0@1", "", "/dev/serial/by-id/usb-Maker_Adapter_A1B2-if00-port0@2", "",
                       "/dev/ttyACM0@3"}
        << QStringList{};
    QTest::newRow("comments and blank lines count as lines")
        << "# the bench PC\n\n   \n  # indented comment\nCOM2 = /dev/ttyS9\n"_ba
        << QStringList{"", "/dev/ttyS9@5", "", "", ""} << QStringList{};
    // The device must come out without the carriage return, which would otherwise become part of
    // the path; the second line counts although nothing ends it.
    QTest::newRow("CRLF line ends, no final line end")
        << "COM1 = /dev/ttyUSB0\r\nCOM4 = /dev/ttyUSB1"_ba
        << QStringList{"/dev/ttyUSB0@1", "", "", "/dev/ttyUSB1@2", ""} << QStringList{};
    QTest::newRow("empty file") << QByteArray() << none << QStringList{};
    // The note names both lines, so the user can find the one in force as well as the one ignored.
    QTest::newRow("a duplicate: the first line wins")
        << "COM1 = /dev/ttyUSB0\nCOM1 = /dev/ttyUSB1\n"_ba << QStringList{"/dev/ttyUSB0@1", "", "", "", ""}
        << QStringList{u"f line 2: COM1 is already given on line 1; line ignored"_s};
    QTest::newRow("COM0 and COM6 are not ports")
        << "COM0 = /dev/ttyS0\nCOM6 = /dev/ttyS5\n"_ba << none
        << QStringList{u"f line 1: COM0 is not a port: the ports are COM1 to COM5; line ignored"_s,
                       u"f line 2: COM6 is not a port: the ports are COM1 to COM5; line ignored"_s};
    // Turning the digits into a number would take COM01 for port 1, and matching by prefix would
    // take COM12 for COM1; both must be refused by their full spelling.
    QTest::newRow("COM01 and COM12 are not ports either")
        << "COM01 = /dev/ttyS0\nCOM12 = /dev/ttyS1\n"_ba << none
        << QStringList{u"f line 1: COM01 is not a port: the ports are COM1 to COM5; line ignored"_s,
                       u"f line 2: COM12 is not a port: the ports are COM1 to COM5; line ignored"_s};
    QTest::newRow("a relative path") << "COM1 = ttyUSB0\n"_ba << none
                                     << QStringList{
                                            u"f line 1: the device 'ttyUSB0' is not an absolute path; line ignored"_s};
    // Three notes for three cases: a key that does not look like a port, one that differs by case
    // alone, and an empty one. COM0 in the row above gets another wording because it has the form
    // of a port.
    QTest::newRow("unknown keys, lower case among them")
        << "PORT1 = /dev/ttyS0\ncom2 = /dev/ttyS1\n = /dev/ttyS2\n"_ba << none
        << QStringList{u"f line 1: unknown key 'PORT1': the keys are COM1 to COM5; line ignored"_s,
                       u"f line 2: unknown key 'com2': the keys are COM1 to COM5; line ignored"_s,
                       u"f line 3: no key before '='; line ignored"_s};
    QTest::newRow("no '=' and no device") << "COM1 /dev/ttyUSB0\nCOM2 =\n"_ba << none
                                          << QStringList{u"f line 1: expected COM<n> = DEVICE; line ignored"_s,
                                                         u"f line 2: no device after COM2 =; line ignored"_s};
    // The whole line is refused; cutting it at the '#' would accept a device the user may not have
    // meant.
    QTest::newRow("a comment after the device is no silent part of its path")
        << "COM1 = /dev/ttyUSB0 # the desk adapter\n"_ba << none
        << QStringList{
               u"f line 1: more than one word after COM1 = (comments go on lines of their own); line ignored"_s};
    // A NUL would cut the path short where it is opened; the others would
    // break the lines it is written into.
    QTest::newRow("control characters in the device path")
        << "COM1 = /dev/ttyUSB0\0/x\nCOM2 = /dev/ttyUSB1\0\nCOM3 = /dev/\x1b[2Jtty\nCOM4 = /dev/tty\x7f\n"_ba << none
        << QStringList{u"f line 1: the device path holds a control character (0x00); line ignored"_s,
                       u"f line 2: the device path holds a control character (0x00); line ignored"_s,
                       u"f line 3: the device path holds a control character (0x1b); line ignored"_s,
                       u"f line 4: the device path holds a control character (0x7f); line ignored"_s};
    QTest::newRow("a malformed line does not take the port, nor stop the lines after it")
        << "COM1 = ttyUSB0\nCOM6 = /dev/ttyS5\nCOM1 = /dev/ttyUSB1\n"_ba
        << QStringList{"/dev/ttyUSB1@3", "", "", "", ""}
        << QStringList{u"f line 1: the device 'ttyUSB0' is not an absolute path; line ignored"_s,
                       u"f line 2: COM6 is not a port: the ports are COM1 to COM5; line ignored"_s};
}

void tst_Ports::parse()
{
    QFETCH(QByteArray, text);
    // toStdString() keeps the length, so the NUL bytes in the control character row reach the
    // parser instead of ending the text. "f" is the file name that the expected notes start with.
    const tarvik::ports::ParsedFile parsed = tarvik::ports::parse(text.toStdString(), "f");
    QTEST(entriesOf(parsed), "entries");
    QTEST(toList(parsed.notes), "notes");
}

void tst_Ports::edits_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<bool>("assign"); // else remove
    // Counted from zero, so 1 stands for COM2 and 0 for COM1.
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("assign into an empty file") << QByteArray() << true << 1 << "COM2 = /dev/x\n"_ba;
    // The last line has no line end; without adding one first, the new assignment would run on
    // into the COM1 line.
    QTest::newRow("assign appends, ending the last line first")
        << "# bench\nCOM1 = /dev/a"_ba << true << 1 << "# bench\nCOM1 = /dev/a\nCOM2 = /dev/x\n"_ba;
    // The new line takes over the CRLF of the line it replaces, and the comments around it keep
    // their bytes.
    QTest::newRow("assign rewrites the port's line in place, CRLF kept")
        << "# bench\r\nCOM2 = /dev/old\r\n# after\r\n"_ba << true << 1 << "# bench\r\nCOM2 = /dev/x\r\n# after\r\n"_ba;
    QTest::newRow("assign rewrites the line the drivers obey, not a malformed or duplicate one")
        << "COM2 = rel\nCOM2 = /dev/first\nCOM2 = /dev/second\n"_ba << true << 1
        << "COM2 = rel\nCOM2 = /dev/x\nCOM2 = /dev/second\n"_ba;
    QTest::newRow("remove takes out the port's line only")
        << "# bench\nCOM1 = /dev/a\nCOM2 = /dev/b\n"_ba << false << 0 << "# bench\nCOM2 = /dev/b\n"_ba;
    QTest::newRow("remove takes out the duplicates too, so that none takes the port's place")
        << "COM2 = rel\nCOM2 = /dev/first\n# c\nCOM1 = /dev/a\nCOM2=/dev/second\r\nCOM2 = /dev/third\n"_ba << false << 1
        << "COM2 = rel\n# c\nCOM1 = /dev/a\n"_ba;
    // Neither a commented-out COM1 nor COM12, which merely begins with the same letters, may be
    // taken for the COM1 line.
    QTest::newRow("remove of a port without a line changes nothing")
        << "# COM1 = /dev/a\nCOM12 = /dev/b\n"_ba << false << 0 << "# COM1 = /dev/a\nCOM12 = /dev/b\n"_ba;
}

void tst_Ports::edits()
{
    QFETCH(QByteArray, before);
    QFETCH(bool, assign);
    QFETCH(int, index);
    const std::string text = before.toStdString();
    // The assigning rows share the device /dev/x, which is why their expected texts contain it.
    const std::string after =
        assign ? tarvik::ports::withAssignment(text, index, "/dev/x") : tarvik::ports::withoutAssignment(text, index);
    QTEST(QByteArray::fromStdString(after), "after");
}

void tst_Ports::precedence()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString machine = dir.filePath(u"etc/ports.conf"_s);
    const QString user = dir.filePath(u"home/ports.conf"_s);
    writeFile(machine, "COM1 = /dev/machine1\nCOM2 = /dev/machine2\nCOM3 = /dev/machine3\nCOM9 = /dev/x\n");
    writeFile(user, "# mine\nCOM2 = /dev/user2\nCOM3 = /dev/user3\nCOM3 = /dev/again\n");
    Environment environment;
    // COM3 is set in both files as well, so the variable must beat them; COM2 is set but empty, so
    // the user's file decides it; COM5 is in neither file.
    environment.values = {{"TARVIK_SP_COM3", "/dev/env3"}, {"TARVIK_SP_COM2", ""}, {"TARVIK_SP_COM5", "/dev/env5"}};

    const tarvik::ports::Mappings mappings =
        tarvik::ports::resolve(environment.getEnv(), user.toStdString(), machine.toStdString());

    struct Expected {
        const char *device;
        Source source;
        QString described;
    };
    // In port order, since the loop below uses the index for both arrays. COM4 is set nowhere and
    // falls to the default.
    const Expected expected[] = {
        {"/dev/machine1", Source::MachineFile, machine + u" line 1"_s},
        {"/dev/user2", Source::UserFile, user + u" line 2"_s}, // an empty variable does not count
        {"/dev/env3", Source::Environment, u"the environment variable TARVIK_SP_COM3"_s},
        {"/dev/ttyS3", Source::Default, u"the default"_s},
        {"/dev/env5", Source::Environment, u"the environment variable TARVIK_SP_COM5"_s},
    };
    for (int index = 0; index < tarvik::ports::kPortCount; ++index) {
        const tarvik::ports::Mapping &mapping = mappings.ports[static_cast<std::size_t>(index)];
        QCOMPARE(QString::fromStdString(mapping.device), QString::fromLatin1(expected[index].device));
        QCOMPARE(mapping.source, expected[index].source);
        QCOMPARE(QString::fromStdString(tarvik::ports::describe(mapping)), expected[index].described);
    }
    // The machine file's notes come before the user's, although the user's file ranks higher. The
    // duplicate COM3 is still noted even though the environment decides that port.
    QCOMPARE(toList(mappings.notes),
             (QStringList{machine + u" line 4: COM9 is not a port: the ports are COM1 to COM5; line ignored"_s,
                          user + u" line 4: COM3 is already given on line 3; line ignored"_s}));

    // A control character in a variable: ignored as a malformed line is.
    environment.values.insert("TARVIK_SP_COM5", "/dev/env5\n# end: stopped");
    // getEnv() reads the same map, so the changed variable is seen here without building a new
    // Environment.
    const tarvik::ports::Mappings controlled =
        tarvik::ports::resolve(environment.getEnv(), user.toStdString(), machine.toStdString());
    // Index 4 is COM5. With its variable refused and no line in either file, the default is what
    // remains.
    QCOMPARE(controlled.ports[4].source, Source::Default);
    // Notes on variables follow those of the files, so the new one is last; 0x0a is the line feed
    // within the value.
    QCOMPARE(toList(controlled.notes).last(),
             u"the environment variable TARVIK_SP_COM5 holds a control character (0x0a); ignored"_s);

    // The files are read at each call: a change shows at the next one.
    writeFile(user, "COM4 = /dev/user4\n");
    const tarvik::ports::Mappings again =
        tarvik::ports::resolve(environment.getEnv(), user.toStdString(), machine.toStdString());
    // The rewritten user file no longer names COM2, so the machine file's line decides it again; a
    // kept copy of the old file would still give /dev/user2.
    QCOMPARE(QString::fromStdString(again.ports[1].device), u"/dev/machine2"_s);
    QCOMPARE(QString::fromStdString(again.ports[3].device), u"/dev/user4"_s);
}

void tst_Ports::filesThatAreNotRead_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason"); // "" when the file is read

    const auto cap = static_cast<qsizetype>(tarvik::ports::kMaxFileSize);
    QTest::newRow("a folder") << u"folder"_s << u"Is a directory"_s;
    // Without a writer, a blocking open would wait for good.
    QTest::newRow("a FIFO") << u"fifo"_s << u"it is a FIFO, not a regular file"_s;
    // Endless: read to its end, it would fill the memory.
    QTest::newRow("a link to /dev/zero") << u"zero"_s << u"it is a character device, not a regular file"_s;
    // Together with the row below this pins the limit exactly: a file of the cap's size is read,
    // and one byte more is refused.
    QTest::newRow("one byte over the cap")
        << u"size:"_s + QString::number(cap + 1) << u"it is larger than 64 KiB, which no ports file is"_s;
    QTest::newRow("at the cap, read") << u"size:"_s + QString::number(cap) << QString();
}

void tst_Ports::filesThatAreNotRead()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(u"ports.conf"_s);
    // mkfifo() is a system call and needs the path in the file system's own encoding, not as a
    // QString.
    const QByteArray name = QFile::encodeName(path);
    if (kind == u"folder"_s) {
        QVERIFY(QDir(dir.path()).mkdir(u"ports.conf"_s));
    } else if (kind == u"fifo"_s) {
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    } else if (kind == u"zero"_s) {
        // The link itself has an ordinary name; what has to be judged is the file it leads to.
        QVERIFY(QFile::link(u"/dev/zero"_s, path));
    } else {
        // A mapping, then one long comment line up to the size.
        const qsizetype size = kind.mid(5).toLongLong();
        QByteArray text = "COM2 = /dev/ttyUSB7\n"_ba;
        // The mapping line takes 20 bytes and the final line end one, so a size of 65536 needs
        // 65515 '#' characters. The mapping comes first so that COM2 can show whether the file was
        // used.
        text += QByteArray(size - text.size() - 1, '#') + '\n';
        QCOMPARE(text.size(), size);
        writeFile(path, text);
    }

    // A missing machine file is the usual case and no error.
    const Environment environment;
    const tarvik::ports::Mappings mappings = tarvik::ports::resolve(
        environment.getEnv(), path.toStdString(), dir.filePath(u"missing/ports.conf"_s).toStdString());
    if (reason.isEmpty()) {
        // No notes at all, so the missing machine file was passed over silently as well.
        QCOMPARE(toList(mappings.notes), QStringList{});
        QCOMPARE(mappings.ports[1].device, std::string("/dev/ttyUSB7"));
        return;
    }
    // Comparing the whole list also shows that the missing machine file adds no note of its own.
    QCOMPARE(toList(mappings.notes), QStringList{u"cannot read "_s + path + u": "_s + reason});
    // The oversized file begins with a valid COM2 line, yet COM2 must be at its default too: a
    // refused file is dropped whole, not used up to the cap.
    for (int index = 0; index < tarvik::ports::kPortCount; ++index)
        QCOMPARE(mappings.ports[static_cast<std::size_t>(index)].source, Source::Default);
}

void tst_Ports::userFile_data()
{
    QTest::addColumn<QByteArray>("xdgConfigHome");
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<QString>("expected");

    QTest::newRow("XDG_CONFIG_HOME") << "/cfg"_ba
                                     << "/home/op"_ba << u"/cfg/tarvik/ports.conf"_s;
    // A null QByteArray marks the variable as unset; userFile() tells it from an empty one by
    // isNull().
    QTest::newRow("no XDG_CONFIG_HOME") << QByteArray() << "/home/op"_ba << u"/home/op/.config/tarvik/ports.conf"_s;
    // The expected path is the same as with no variable: a relative folder would depend on where
    // the program was started.
    QTest::newRow("a relative XDG_CONFIG_HOME is ignored") << "cfg"_ba
                                                           << "/home/op"_ba << u"/home/op/.config/tarvik/ports.conf"_s;
}

void tst_Ports::userFile()
{
    QFETCH(QByteArray, xdgConfigHome);
    QFETCH(QByteArray, home);
    Environment environment;
    // Leaving the key out makes getEnv() return nullptr, as for a variable that is not set;
    // inserting a null array would give "" instead.
    if (!xdgConfigHome.isNull())
        environment.values.insert("XDG_CONFIG_HOME", xdgConfigHome);
    environment.values.insert("HOME", home);
    QTEST(QString::fromStdString(tarvik::ports::userFile(environment.getEnv())), "expected");
}

// Runs the slots with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(tst_Ports)
#include "tst_ports.moc"
