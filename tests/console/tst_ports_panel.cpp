// SPDX-License-Identifier: MIT
// HELP's "Serial ports" section on the offscreen platform, with the ports
// file in a temporary XDG_CONFIG_HOME and a pseudo-terminal as the device:
// assignments written atomically with the file's other lines kept, removal,
// refused paths, the by-id name preferred, devices plugged in while HELP is
// shown and picked from its list, the reason in place of a list that could
// not be made, and the group named for a device this user may not open.
#include "console/help/PortProbe.h"
#include "console/help/PortsFile.h"
#include "console/help/PortsPanel.h"
#include "console/help/SerialDevices.h"
#include "console/help/frmHelp.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// The slave side of a fresh pseudo-terminal, open for as long as it lives.
class Pty {
public:
    Pty()
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master >= 0 && grantpt(m_master) == 0 && unlockpt(m_master) == 0)
            m_path = QString::fromLocal8Bit(ptsname(m_master));
    }
    ~Pty()
    {
        if (m_master >= 0)
            ::close(m_master);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    QString path() const { return m_path; }
    // The slave's name under /dev/pts, as a UUCP lock file names it.
    QString name() const { return QFileInfo(m_path).fileName(); }

private:
    int m_master = -1;
    QString m_path;
};

// This process's command name, as /proc gives it.
QString ownName()
{
    QFile comm(u"/proc/self/comm"_s);
    return comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll()).trimmed() : QString();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString &path, const QByteArray &text)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(text), text.size());
}

QStringList row(QTableWidget *table, int index)
{
    QStringList cells;
    for (int column = 0; column < table->columnCount(); ++column)
        cells << (table->item(index, column) ? table->item(index, column)->text() : QString());
    return cells;
}

} // namespace

class tst_PortsPanel : public QObject {
    Q_OBJECT

private slots:
    void init();
    void assignAndRemoveFromHelp();
    void racingWritersKeepBothChanges();
    void refusedPaths_data();
    void refusedPaths();
    void portsFileThatIsNoFile_data();
    void portsFileThatIsNoFile();
    void byIdNamePreferred();
    void pluggedDevicesAppearAndArePicked();
    void noDeviceListSaysWhy();
    void deniedDeviceNamesItsGroup();
    void helpNeverOpensADevice();
    void inUseSaysByWhom_data();
    void inUseSaysByWhom();

private: // NOLINT(readability-redundant-access-specifiers): the ones above are slots
    template <typename T> T *control(QWidget *window, const char *name)
    {
        auto *found = window->findChild<T *>(QLatin1String(name));
        if (!found)
            qFatal("no control %s", name);
        return found;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_file;
};

void tst_PortsPanel::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->filePath(u"config"_s)));
    for (int n = 1; n <= 5; ++n)
        qunsetenv(qPrintable(u"TARVIK_SP_COM%1"_s.arg(n)));
    m_file = m_dir->filePath(u"config/tarvik/ports.conf"_s);
}

void tst_PortsPanel::assignAndRemoveFromHelp()
{
    Pty pty;
    QVERIFY(!pty.path().isEmpty());
    // The simulator's --link: a symlink to the pty, which is what must be
    // written, as the pty's own name changes from run to run.
    const QString link = m_dir->filePath(u"sim-link"_s);
    QVERIFY(QFile::link(pty.path(), link));
    const QByteArray original = "# the bench PC\nCOM1 = /dev/ttyS7\n\nCOM6 = /dev/ttyS5\n"_ba;
    writeFile(m_file, original);
    // A second name for the old file: an in-place rewrite would change it too.
    const QString oldName = m_dir->filePath(u"old-ports.conf"_s);
    QCOMPARE(::link(qPrintable(m_file), qPrintable(oldName)), 0);

    frmHelp help;
    help.showHelp();
    QVERIFY(QTest::qWaitForWindowExposed(&help));
    auto *panel = help.findChild<PortsPanel *>();
    QVERIFY(panel);
    QCOMPARE(panel->title(), u"Serial ports"_s);
    QVERIFY(panel->geometry().bottom() < help.findChild<QPlainTextEdit *>()->geometry().top());
    auto *ports = control<QTableWidget>(&help, "tblPorts");
    auto *notes = control<QLabel>(&help, "lblNotes");
    QCOMPARE(row(ports, 0).mid(0, 4), (QStringList{u"COM1"_s, u"/dev/ttyS7"_s, m_file + u" line 2"_s, u"no"_s}));
    QVERIFY(notes->isVisible());
    QCOMPARE(notes->text(), m_file + u" line 4: COM6 is not a port: the ports are COM1 to COM5; line ignored"_s);

    QTest::keyClicks(control<QLineEdit>(&help, "edtDevice"), link);
    control<QComboBox>(&help, "cboPort")->setCurrentIndex(1);
    QTest::mouseClick(control<QPushButton>(&help, "btnAssign"), Qt::LeftButton);

    QCOMPARE(readFile(m_file), original + "COM2 = " + QFile::encodeName(link) + '\n');
    QCOMPARE(readFile(oldName), original);
    QCOMPARE(QDir(QFileInfo(m_file).path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{u"ports.conf"_s, u"ports.conf.lock"_s}));
    QCOMPARE(row(ports, 1), (QStringList{u"COM2"_s, link, m_file + u" line 5"_s, u"yes"_s, u"yes"_s, u"no"_s}));
    QVERIFY(control<QLabel>(&help, "lblStatus")->text().contains(u"COM2 is now "_s + link));

    {
        // Held the way the driver holds a port, here by this process.
        const int fd = ::open(qPrintable(pty.path()), O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QCOMPARE(flock(fd, LOCK_EX | LOCK_NB), 0);
        panel->refresh();
        ::close(fd);
        QCOMPARE(row(ports, 1).at(5), u"yes: %1 (pid %2, this console)"_s.arg(ownName()).arg(getpid()));
    }

    // The environment wins, and HELP says so rather than pretend.
    qputenv("TARVIK_SP_COM2", "/dev/ttyS9");
    QTest::mouseClick(control<QPushButton>(&help, "btnAssign"), Qt::LeftButton);
    QVERIFY(control<QLabel>(&help, "lblStatus")->text().contains(u"TARVIK_SP_COM2 in the environment still wins"_s));
    QCOMPARE(row(ports, 1).mid(1, 2), (QStringList{u"/dev/ttyS9"_s, u"the environment variable TARVIK_SP_COM2"_s}));
    qunsetenv("TARVIK_SP_COM2");

    QTest::mouseClick(control<QPushButton>(&help, "btnRemove"), Qt::LeftButton);
    QCOMPARE(readFile(m_file), original);
    QCOMPARE(row(ports, 1).mid(0, 3), (QStringList{u"COM2"_s, u"/dev/ttyS1"_s, u"the default"_s}));
    QTest::mouseClick(control<QPushButton>(&help, "btnRemove"), Qt::LeftButton);
    QCOMPARE(readFile(m_file), original);
    QVERIFY(control<QLabel>(&help, "lblStatus")->text().contains(u"COM2 has no assignment"_s));
}

void tst_PortsPanel::racingWritersKeepBothChanges()
{
    // Two writers started at the same instant, each assigning its own port,
    // over and over: without the lock one of the two changes is often lost.
    constexpr int kRounds = 100;
    int lost = 0;
    for (int round = 0; round < kRounds; ++round) {
        // A fresh file each round: the writers find it as HELP does.
        const QString config = m_dir->filePath(u"race/%1"_s.arg(round));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
        const QString path = config + u"/tarvik/ports.conf"_s;
        std::atomic<int> ready{0};
        QString errors[2];
        bool written[2] = {false, false};
        const auto writer = [&](int index) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            const PortsFile::Outcome outcome = PortsFile::assign(index, u"/dev/ttyUSB%1"_s.arg(index));
            errors[index] = outcome.error;
            written[index] = outcome.error.isEmpty();
        };
        std::thread first(writer, 0);
        std::thread second(writer, 1);
        first.join();
        second.join();
        QVERIFY2(written[0] && written[1], qPrintable(errors[0] + errors[1]));
        const QByteArray text = readFile(path);
        if (!text.contains("COM1 = /dev/ttyUSB0\n") || !text.contains("COM2 = /dev/ttyUSB1\n"))
            ++lost;
    }
    QCOMPARE(lost, 0);
}

void tst_PortsPanel::refusedPaths_data()
{
    QTest::addColumn<QString>("path"); // "@" stands for the temporary folder
    QTest::addColumn<QString>("reason");

    QTest::newRow("nothing typed") << QString() << u"Type a device path"_s;
    QTest::newRow("missing") << u"@/no-such-device"_s << u"does not exist"_s;
    QTest::newRow("a regular file") << u"@/config/tarvik/ports.conf"_s << u"is not a terminal device"_s;
    QTest::newRow("a character device that is no terminal") << u"/dev/null"_s << u"is not a terminal device"_s;
    QTest::newRow("relative") << u"ttyUSB0"_s << u"is not an absolute path"_s;
    QTest::newRow("with a space") << u"@/a b"_s << u"has a space in it"_s;
    // Cut at the NUL, the path would name the pseudo-terminal of the test.
    QTest::newRow("with a NUL") << u"/dev/ptmx\0x"_s << u"has a control character in it"_s;
}

void tst_PortsPanel::refusedPaths()
{
    QFETCH(QString, path);
    QFETCH(QString, reason);
    const QByteArray original = "# keep\n"_ba;
    writeFile(m_file, original);

    PortsPanel panel;
    panel.show();
    control<QLineEdit>(&panel, "edtDevice")->setText(path.replace(u'@', m_dir->path()));
    QTest::mouseClick(control<QPushButton>(&panel, "btnAssign"), Qt::LeftButton);
    QCOMPARE(readFile(m_file), original);
    const QString status = control<QLabel>(&panel, "lblStatus")->text();
    QVERIFY2(status.contains(reason), qPrintable(status));
}

void tst_PortsPanel::portsFileThatIsNoFile_data()
{
    QTest::addColumn<bool>("fifo"); // else a link to /dev/zero
    QTest::addColumn<QString>("reason");
    // A FIFO without a writer would freeze HELP in open(); /dev/zero would
    // fill the memory.
    QTest::newRow("a FIFO") << true << u"it is a FIFO, not a regular file"_s;
    QTest::newRow("a link to /dev/zero") << false << u"it is a character device, not a regular file"_s;
}

void tst_PortsPanel::portsFileThatIsNoFile()
{
    QFETCH(bool, fifo);
    QFETCH(QString, reason);
    Pty pty;
    QVERIFY(!pty.path().isEmpty());
    QVERIFY(QDir().mkpath(QFileInfo(m_file).path()));
    if (fifo)
        QCOMPARE(::mkfifo(qPrintable(m_file), 0600), 0);
    else
        QVERIFY(QFile::link(u"/dev/zero"_s, m_file));
    const QString refused = u"cannot read "_s + m_file + u": "_s + reason;

    PortsPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QCOMPARE(control<QLabel>(&panel, "lblNotes")->text(), refused);
    QCOMPARE(row(control<QTableWidget>(&panel, "tblPorts"), 0).mid(1, 2),
             (QStringList{u"/dev/ttyS0"_s, u"the default"_s}));

    control<QLineEdit>(&panel, "edtDevice")->setText(pty.path());
    for (const char *button : {"btnAssign", "btnRemove"}) {
        QTest::mouseClick(control<QPushButton>(&panel, button), Qt::LeftButton);
        QCOMPARE(control<QLabel>(&panel, "lblStatus")->text(), refused);
        // Left as it was, not replaced by a file.
        const QFileInfo info(m_file);
        QCOMPARE(info.isSymLink(), !fifo);
        QCOMPARE(info.isFile(), false);
    }
}

void tst_PortsPanel::byIdNamePreferred()
{
    Pty pty;
    Pty other;
    QVERIFY(!pty.path().isEmpty() && !other.path().isEmpty());
    const QString byId = m_dir->filePath(u"by-id"_s);
    QVERIFY(QDir().mkpath(byId));
    const QString name = byId + u"/usb-Maker_Adapter_A1B2C3-if00-port0"_s;
    QVERIFY(QFile::link(pty.path(), name));
    const QString viaLink = m_dir->filePath(u"another-link"_s);
    QVERIFY(QFile::link(pty.path(), viaLink));

    QCOMPARE(PortProbe::byIdName(pty.path(), byId), name);
    QCOMPARE(PortProbe::byIdName(viaLink, byId), name);
    QCOMPARE(PortProbe::byIdName(name, byId), name);
    QCOMPARE(PortProbe::byIdName(other.path(), byId), QString());
    QCOMPARE(PortProbe::byIdName(m_dir->filePath(u"missing"_s), byId), QString());
}

void tst_PortsPanel::pluggedDevicesAppearAndArePicked()
{
    Pty pty;
    QVERIFY(!pty.path().isEmpty());
    const QString byId = m_dir->filePath(u"usb-Maker_Adapter_A1B2C3-if00-port0"_s);
    QVERIFY(QFile::link(pty.path(), byId));
    QList<SerialDevices::Device> plugged;
    // The device folder as udev changes it: a node appears, then goes.
    QTemporaryDir dev;
    QVERIFY(dev.isValid());
    const QString node = dev.filePath(u"ttyUSB0"_s);
    auto *devices = new SerialDevices([&plugged] { return plugged; }, nullptr, {dev.path()});
    PortsPanel panel(nullptr, devices);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    auto *table = control<QTableWidget>(&panel, "tblDevices");
    QVERIFY(!table->isVisible());
    QVERIFY(control<QLabel>(&panel, "lblNoDevices")->isVisible());

    // Plugged in while HELP is shown: the list follows by itself, once the
    // folder changes, and not before.
    plugged = {{pty.path(), byId, u"USB-Serial Cable"_s, u"Maker"_s, u"A1B2C3"_s, u"0403"_s, u"6001"_s}};
    QTest::qWait(1500);
    QCOMPARE(table->rowCount(), 0);
    writeFile(node, {});
    QTRY_COMPARE(table->rowCount(), 1);
    QVERIFY(table->isVisible());
    QCOMPARE(row(table, 0),
             (QStringList{pty.path(), byId, u"USB-Serial Cable"_s, u"Maker"_s, u"A1B2C3"_s, u"0403"_s, u"6001"_s}));

    // Picking it fills in the by-id name, which is what gets written.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualItemRect(table->item(0, 2)).center());
    QCOMPARE(control<QLineEdit>(&panel, "edtDevice")->text(), byId);
    control<QComboBox>(&panel, "cboPort")->setCurrentIndex(2);
    QTest::mouseClick(control<QPushButton>(&panel, "btnAssign"), Qt::LeftButton);
    QCOMPARE(readFile(m_file), "COM3 = " + QFile::encodeName(byId) + '\n');

    plugged.clear();
    QVERIFY(QFile::remove(node));
    QTRY_COMPARE(table->rowCount(), 0);
    QVERIFY(control<QLabel>(&panel, "lblNoDevices")->isVisible());
}

void tst_PortsPanel::noDeviceListSaysWhy()
{
    Pty pty;
    QVERIFY(!pty.path().isEmpty());
    const QString reason = u"Cannot list the serial devices: cannot load /x/tarvik_serial_devices.so: gone"_s;
    SerialDevices::Scan scan{{}, reason};
    QTemporaryDir dev;
    QVERIFY(dev.isValid());
    const QString node = dev.filePath(u"ttyUSB0"_s);
    auto *devices = new SerialDevices([&scan] { return scan; }, nullptr, {dev.path()});
    PortsPanel panel(nullptr, devices);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    auto *line = control<QLabel>(&panel, "lblNoDevices");
    auto *table = control<QTableWidget>(&panel, "tblDevices");
    QVERIFY(line->isVisible());
    QCOMPARE(line->text(), reason);
    QVERIFY(!table->isVisible());

    // The rest of the section works as before.
    QCOMPARE(row(control<QTableWidget>(&panel, "tblPorts"), 0).first(), u"COM1"_s);
    control<QLineEdit>(&panel, "edtDevice")->setText(pty.path());
    control<QComboBox>(&panel, "cboPort")->setCurrentIndex(1);
    QTest::mouseClick(control<QPushButton>(&panel, "btnAssign"), Qt::LeftButton);
    QCOMPARE(readFile(m_file), "COM2 = " + QFile::encodeName(pty.path()) + '\n');

    // A later scan that works replaces the reason, and an empty one says so.
    scan = QList<SerialDevices::Device>{{pty.path(), QString(), u"Cable"_s, {}, {}, {}, {}}};
    writeFile(node, {});
    QTRY_COMPARE(table->rowCount(), 1);
    QVERIFY(table->isVisible());
    QVERIFY(!line->isVisible());
    scan = SerialDevices::Scan();
    QVERIFY(QFile::remove(node));
    QTRY_VERIFY(line->isVisible());
    QCOMPARE(line->text(), u"No serial devices found."_s);
}

void tst_PortsPanel::deniedDeviceNamesItsGroup()
{
    Pty pty;
    QVERIFY(!pty.path().isEmpty());
    const QByteArray path = QFile::encodeName(pty.path());
    PortProbe::State state;
    if (geteuid() == 0) {
        // Root opens anything: look as a user outside the device's group,
        // as an operator not yet in "dialout" is.
        const group *dialout = getgrnam("dialout");
        const passwd *nobody = getpwnam("nobody");
        QVERIFY(dialout && nobody);
        QCOMPARE(chown(path.constData(), static_cast<uid_t>(-1), dialout->gr_gid), 0);
        QCOMPARE(chmod(path.constData(), 0660), 0);
        int channel[2];
        QCOMPARE(pipe(channel), 0);
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            ::close(channel[0]);
            if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
                _exit(2);
            const PortProbe::State seen = PortProbe::probe(pty.path());
            const auto flag = [](bool on) { return on ? '1' : '0'; };
            const QByteArray report =
                QByteArray(1, flag(seen.exists)) + flag(seen.mayOpen) + flag(seen.busy) + seen.group.toUtf8();
            _exit(::write(channel[1], report.constData(), static_cast<size_t>(report.size())) == report.size() ? 0 : 3);
        }
        ::close(channel[1]);
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        char buffer[256];
        const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
        ::close(channel[0]);
        QVERIFY(got >= 3);
        state.exists = buffer[0] == '1';
        state.mayOpen = buffer[1] == '1';
        state.busy = buffer[2] == '1';
        state.group = QString::fromUtf8(buffer + 3, static_cast<int>(got - 3));
        QCOMPARE(state.group, u"dialout"_s);
    } else {
        // The owner's own bits apply to the owner alone: none for the owner
        // and read-write for the group locks the owner out.
        QCOMPARE(chmod(path.constData(), 0060), 0);
        state = PortProbe::probe(pty.path());
        struct stat st {};
        QCOMPARE(::stat(path.constData(), &st), 0);
        // A group no entry names (a package build's user of its own) is
        // named by its number.
        const group *owner = getgrgid(st.st_gid);
        QCOMPARE(state.group, owner ? QString::fromLocal8Bit(owner->gr_name) : QString::number(st.st_gid));
    }
    QVERIFY(state.exists);
    QVERIFY(!state.mayOpen);
    QVERIFY(!state.busy);
}

void tst_PortsPanel::helpNeverOpensADevice()
{
    // Opening a serial port raises DTR, which resets many boards: HELP,
    // shown, refreshed and asked to assign, must only look.
    Pty pty;
    QVERIFY(!pty.path().isEmpty());
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    QVERIFY(inotify_add_watch(watch, QFile::encodeName(pty.path()).constData(), IN_OPEN) >= 0);
    qputenv("TARVIK_SP_COM1", QFile::encodeName(pty.path()));
    {
        frmHelp help;
        help.showHelp();
        QVERIFY(QTest::qWaitForWindowExposed(&help));
        auto *ports = control<QTableWidget>(&help, "tblPorts");
        QCOMPARE(row(ports, 0).mid(1),
                 (QStringList{pty.path(), u"the environment variable TARVIK_SP_COM1"_s, u"yes"_s, u"yes"_s, u"no"_s}));
        help.findChild<PortsPanel *>()->refresh();
        QTest::keyClicks(control<QLineEdit>(&help, "edtDevice"), pty.path());
        QTest::mouseClick(control<QPushButton>(&help, "btnAssign"), Qt::LeftButton);
        QCOMPARE(readFile(m_file), "COM1 = " + QFile::encodeName(pty.path()) + '\n');
    }
    qunsetenv("TARVIK_SP_COM1");
    alignas(inotify_event) char buffer[4096];
    const ssize_t got = ::read(watch, buffer, sizeof buffer);
    const int error = errno;
    ::close(watch);
    QCOMPARE(got, ssize_t(-1));
    QCOMPARE(error, EAGAIN);
    // The watch itself sees an open: the test can fail.
    const int check = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(inotify_add_watch(check, QFile::encodeName(pty.path()).constData(), IN_OPEN) >= 0);
    const int fd = ::open(QFile::encodeName(pty.path()).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    ::close(fd);
    QVERIFY(::read(check, buffer, sizeof buffer) > 0);
    ::close(check);
}

void tst_PortsPanel::inUseSaysByWhom_data()
{
    QTest::addColumn<QString>("holding"); // how the pty slave is held
    QTest::addColumn<QString>("inUse");   // %1: this process's name, %2: its id
    QTest::newRow("by nobody") << u"none"_s << u"no"_s;
    QTest::newRow("open in this process") << u"open"_s << u"yes: %1 (pid %2, this console)"_s;
    QTest::newRow("a lock file, ten ASCII digits") << u"ascii lock"_s << u"yes: %1 (pid %2, this console)"_s;
    QTest::newRow("a lock file, a binary int") << u"binary lock"_s << u"yes: %1 (pid %2, this console)"_s;
    // " 1\0\x7f": read as text up to its first NUL it would be init's id;
    // as the binary int it is, no process has it.
    QTest::newRow("a lock file, a binary int that starts like digits") << u"binary digits"_s << u"no"_s;
    // Left behind by a program that has ended: no one holds the port.
    QTest::newRow("a stale lock file") << u"stale lock"_s << u"no"_s;
}

void tst_PortsPanel::inUseSaysByWhom()
{
    QFETCH(QString, holding);
    QFETCH(QString, inUse);
    Pty pty;
    QVERIFY(!pty.path().isEmpty());
    QTemporaryDir locks;
    QVERIFY(locks.isValid());
    const QString lock = locks.filePath(u"LCK.."_s + pty.name());
    int fd = -1;
    if (holding == u"open"_s) {
        fd = ::open(QFile::encodeName(pty.path()).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(fd >= 0);
    } else if (holding == u"ascii lock"_s) {
        writeFile(lock, QByteArray::number(getpid()).rightJustified(10, ' ') + '\n');
    } else if (holding == u"binary lock"_s) {
        const int pid = getpid();
        writeFile(lock, QByteArray(reinterpret_cast<const char *>(&pid), sizeof pid));
    } else if (holding == u"binary digits"_s) {
        writeFile(lock, QByteArray(" 1\0\x7f", 4));
    } else if (holding == u"stale lock"_s) {
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0)
            _exit(0);
        QCOMPARE(waitpid(child, nullptr, 0), child);
        writeFile(lock, QByteArray::number(child).rightJustified(10, ' ') + '\n');
    }
    PortProbe::Places places;
    places.lockFolders = {locks.path()};
    const PortProbe::State state = PortProbe::probe(pty.path(), places);
    if (fd >= 0)
        ::close(fd);
    QCOMPARE(PortProbe::inUseText(state), inUse.arg(ownName()).arg(getpid()));
    QCOMPARE(state.busy, inUse != u"no"_s);
}

QTEST_MAIN(tst_PortsPanel)
#include "tst_ports_panel.moc"
