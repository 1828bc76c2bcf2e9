// SPDX-License-Identifier: MIT
// The console and the driver's messages, against the fake driver library on
// the offscreen platform: the handler set when the library is bound, a run
// that ends by itself told in the log, the messages kept and shown in HELP,
// and a library without the hook.
#include "console/MessageLog.h"
#include "console/frmMain.h"
#include "console/help/HelpMessages.h"
#include "console/help/frmHelp.h"
#include "console/session/DriverMessages.h"
#include "driver/Module1.h"
#include "tests/console/ConsoleFixture.h"

#include <QClipboard>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

const QString kStarted = u"STARTED\r\nAcquiring data and logging to disk file\r\n    click  'STOP'  to stop the run "_s;
const QString kFailed = u"\r\nFAILED TO START\r\n    click  'HELP'  button to find solutions "_s;
const QString kStoppedAndPrompt = u"\r\nSTOPPED\r\nclick the RUN button to start . . .  .  .   ."_s;

const char kLost[] = "COM1 (/dev/ttyUSB0): the port was lost, the run has ended (Input/output error)";
const char kDenied[] = "COM1 (/dev/ttyUSB0): cannot open the port: Permission denied";

const char kCompleteFake[] = TARVIK_FAKE_DRIVER_DIR "/Tarvik_SP.so";
const char kNoHookFake[] = TARVIK_FAKE_DRIVER_NO_HOOK_DIR "/Tarvik_SP.so";

// What a test's own handler received, from whichever thread.
std::mutex g_receivedMutex;
QStringList g_received;
void TARVIK_SP_CALL recordMessage(int kind, const char *text)
{
    std::lock_guard<std::mutex> lock(g_receivedMutex);
    g_received << QString::number(kind) + u' ' + QString::fromUtf8(text);
}

// HELP's sections.
QPlainTextEdit *messagesSection(frmHelp *help)
{
    return help->findChild<QPlainTextEdit *>(u"txtMessages"_s);
}
QPlainTextEdit *adviceSection(frmHelp *help)
{
    return help->findChild<QPlainTextEdit *>(u"txtHelp"_s);
}
QString messagesText(frmHelp *help)
{
    return messagesSection(help)->toPlainText();
}

// The time at the start of a HELP line of a message, to the second.
QDateTime timeOfLine(const QString &line)
{
    return QDateTime::fromString(line.left(19), u"yyyy-MM-dd HH:mm:ss"_s);
}

} // namespace

class tst_DriverMessages : public ConsoleFixture {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void runEndsByItself_data();
    void runEndsByItself();
    void failedStartReasonInHelp();
    void openHelpFollowsMessages();
    void keepsTheLatest_data();
    void keepsTheLatest();
    void pointers_data();
    void pointers();
    void bindingTheHook_data();
    void bindingTheHook();
    void messageAfterTheWindowIsGone();

private: // NOLINT(readability-redundant-access-specifiers): the ones above are slots
    bool indicatorShown()
    {
        return control("Label3")->isVisible() || control("Label4")->isVisible() || control("Line1")->isVisible();
    }
    frmHelp *openHelp();
};

void tst_DriverMessages::initTestCase()
{
    // Creating the console hands over no handler and loads nothing; the
    // first entry point called binds the library, and the handler is set
    // before that call goes on.
    frmMain window;
    window.showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(!Module1::isLibraryLoaded());
    QTest::mouseClick(window.findChild<QPushButton *>(u"btnStop"_s), Qt::LeftButton);
    QVERIFY(Module1::isLibraryLoaded());
    m_fake = loadFake(Module1::kLibraryName);
    QCOMPARE(m_fake.handlerSetBeforeFirstCall(), 1);
    QCOMPARE(QString::fromUtf8(m_fake.calls()), u"EX_Stop\n"_s);
}

void tst_DriverMessages::init()
{
    openWindow([](int) {});
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
}

void tst_DriverMessages::cleanup()
{
    closeWindow();
}

frmHelp *tst_DriverMessages::openHelp()
{
    QTest::mouseClick(control<QPushButton>("Command7"), Qt::LeftButton);
    frmHelp *help = m_window->helpWindow();
    if (help && !QTest::qWaitForWindowExposed(help))
        return nullptr;
    return help;
}

void tst_DriverMessages::runEndsByItself_data()
{
    QTest::addColumn<bool>("fromOwnThread");
    // The Run handler blocks waiting for events: the message must wake it.
    QTest::newRow("while Run waits, from a thread of the library") << true;
    // Handled at once, it would be overwritten by the STARTED text.
    QTest::newRow("from inside EX_Run, on the GUI thread") << false;
}

void tst_DriverMessages::runEndsByItself()
{
    QFETCH(bool, fromOwnThread);
    const QString ended = kStarted + u"\r\nRUN ENDED: "_s + QString::fromLatin1(kLost);

    // What the console shows once it has handled the message; then the
    // operator clicks Stop.
    QString logThen;
    int caretThen = -1;
    bool indicatorThen = true;
    bool runningThen = false;
    QStringList callsThen;
    const auto stepper = connect(m_window->driverMessages(), &DriverMessages::received, this, [&] {
        logThen = log()->text();
        caretThen = log()->selStart();
        indicatorThen = indicatorShown();
        runningThen = m_window->isRunning();
        callsThen = calls();
        // The operator clicks Stop once the busy panel is gone.
        onceWaiting([this] { clickStop(); });
    });

    std::thread sender;
    if (fromOwnThread) {
        onceWaiting([&] {
            QCOMPARE(log()->text(), kStarted);
            QVERIFY(indicatorShown());
            sender = std::thread([this] { m_fake.send(1, kLost, 1); });
        });
    } else {
        g_runHook = [this] { m_fake.send(1, kLost, 0); };
    }
    clickRun();
    if (sender.joinable())
        sender.join();
    disconnect(stepper);

    QCOMPARE(logThen, ended);
    QCOMPARE(caretThen, ended.size());
    QVERIFY(!indicatorThen);
    // The flag stays until the operator's Stop succeeds.
    QVERIFY(runningThen);
    QCOMPARE(callsThen, QStringList{u"EX_Run"_s});

    QCOMPARE(log()->text(), ended + kStoppedAndPrompt);
    QCOMPARE(log()->selStart(), log()->text().size());
    QVERIFY(!m_window->isRunning());
    QVERIFY(!indicatorShown());
    QCOMPARE(calls(), (QStringList{u"EX_Run"_s, u"EX_Stop"_s}));

    // HELP keeps it too.
    frmHelp *help = openHelp();
    QVERIFY(help);
    QVERIFY2(messagesText(help).contains(u" run ended "_s + QString::fromLatin1(kLost) + u'\n'),
             qPrintable(messagesText(help)));
}

void tst_DriverMessages::failedStartReasonInHelp()
{
    m_fake.queue("EX_Run", 0);
    g_runHook = [this] { m_fake.send(0, kDenied, 1); };
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1000);
    QString helpText;
    QString copied;
    bool messagesHadFocus = false;
    bool adviceBelow = false;
    onceWaiting([&] {
        // The operator opens HELP once the reason has arrived.
        QTRY_VERIFY(!m_window->driverMessages()->latest().isEmpty());
        // A note goes to HELP only: the log and the wait are as without it.
        QCOMPARE(log()->text(), kFailed);
        QVERIFY(m_window->isRunning());
        if (frmHelp *help = openHelp()) {
            helpText = messagesText(help);
            adviceBelow = adviceSection(help)->toPlainText() == frmHelp::kHelpText &&
                          adviceSection(help)->y() > messagesSection(help)->geometry().bottom();
            QWidget *focus = QApplication::focusWidget();
            messagesHadFocus = focus != nullptr && focus == messagesSection(help);
            if (messagesHadFocus) {
                QGuiApplication::clipboard()->clear();
                QTest::keyClick(focus, Qt::Key_A, Qt::ControlModifier);
                QTest::keyClick(focus, Qt::Key_C, Qt::ControlModifier);
                copied = QGuiApplication::clipboard()->text();
            }
        }
        clickStop();
    });
    clickRun();
    const QDateTime after = QDateTime::currentDateTime();

    QVERIFY2(helpText.startsWith(HelpMessages::kHeading + u'\n'), qPrintable(helpText));
    const QStringList lines = helpText.split(u'\n');
    const qsizetype at =
        lines.indexOf(QRegularExpression(u"^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d note +"_s +
                                         QRegularExpression::escape(QString::fromLatin1(kDenied)) + u"$"_s));
    QVERIFY2(at >= 0, qPrintable(helpText));
    const QDateTime sent = timeOfLine(lines[at]);
    QVERIFY2(sent >= before && sent <= after, qPrintable(lines[at]));
    QCOMPARE(lines[at + 1].trimmed(), u"see \"3. Permissions\" below"_s);
    // The advice it points at follows, whole.
    QVERIFY(adviceBelow);

    // HELP opens with the messages ready to be copied.
    QVERIFY(messagesHadFocus);
    QCOMPARE(copied, helpText);
}

void tst_DriverMessages::openHelpFollowsMessages()
{
    frmHelp *help = openHelp();
    QVERIFY(help);
    QVERIFY(messagesText(help).contains(u"None since the program started."_s));

    QCOMPARE(m_fake.send(0, "COM2 (/dev/ttyS1): note alpha", 1), 1);
    QTRY_VERIFY(messagesText(help).contains(u"note alpha"_s));
    QCOMPARE(m_fake.send(0, "COM2 (/dev/ttyS1): note beta", 1), 1);
    QTRY_VERIFY(messagesText(help).contains(u"note beta"_s));

    const QString text = messagesText(help);
    QVERIFY(!text.contains(u"None since the program started."_s));
    QVERIFY2(text.indexOf(u"note beta"_s) < text.indexOf(u"note alpha"_s), qPrintable(text));
    // Notes leave the log alone.
    QCOMPARE(log()->text(), u"click the  Run  button to start . . ."_s);
}

void tst_DriverMessages::keepsTheLatest_data()
{
    QTest::addColumn<int>("sent");
    QTest::addColumn<int>("oldestKept");
    QTest::newRow("50: all") << 50 << 1;
    QTest::newRow("51: the first goes") << 51 << 2;
    QTest::newRow("120") << 120 << 71;
}

void tst_DriverMessages::keepsTheLatest()
{
    QFETCH(int, sent);
    QFETCH(int, oldestKept);
    const auto name = [](int n) { return u"message %1."_s.arg(n, 3, 10, QChar(u'0')); };
    for (int n = 1; n <= sent; ++n)
        QCOMPARE(m_fake.send(n % 2, name(n).toUtf8().constData(), 1), 1);
    DriverMessages *messages = m_window->driverMessages();
    QTRY_VERIFY(!messages->latest().isEmpty() && messages->latest().first().text == name(sent));

    const QList<DriverMessage> &latest = messages->latest();
    QCOMPARE(latest.size(), sent - oldestKept + 1);
    QCOMPARE(latest.last().text, name(oldestKept));
    QCOMPARE(latest.last().kind, oldestKept % 2);
    for (int i = 1; i < latest.size(); ++i)
        QVERIFY(latest[i - 1].time >= latest[i].time);

    frmHelp *help = openHelp();
    QVERIFY(help);
    QVERIFY(messagesText(help).contains(name(oldestKept)));
    QVERIFY(!messagesText(help).contains(name(oldestKept - 1)));
}

void tst_DriverMessages::pointers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("section");
    QTest::newRow("port, permission") << u"COM1 (/dev/ttyUSB0): cannot open the port: Permission denied"_s
                                      << u"3. Permissions"_s;
    QTest::newRow("port, permission, with the hint")
        << u"COM1 (/dev/ttyUSB0): cannot open the port: Permission denied (serial ports are for members of the "
           "\"dialout\" group: add the user to it)"_s
        << u"3. Permissions"_s;
    QTest::newRow("busy port") << u"COM2 (/dev/ttyS1): the port is in use by another program: Device or resource busy"_s
                               << u"4. A port that is busy"_s;
    QTest::newRow("no answer") << u"COM1 (/dev/ttyUSB0): no answer to *IDN?: Connection timed out"_s
                               << u"1. The instrument"_s;
    QTest::newRow("port lost") << QString::fromLatin1(kLost) << u"1. The instrument"_s;
    QTest::newRow("stall") << u"COM1 (/dev/ttyUSB0): no records since 2026-12-22T06:00:01.250, the port is still open"_s
                           << u"1. The instrument"_s;
    QTest::newRow("no such device") << u"COM3 (/dev/ttyUSB7): cannot open the port: No such file or directory"_s
                                    << u"2. The COM port"_s;
    // A folder's permission is no matter of the dialout group, even with
    // the port's hint.
    QTest::newRow("scan-log folder, permission")
        << u"COM1 (/dev/ttyS0): cannot create a scan log in /home/op/scans: Permission denied (serial ports are for "
           "members of the \"dialout\" group: add the user to it)"_s
        << u"Where the scan data goes"_s;
    QTest::newRow("refused by the instrument")
        << u"COM1 (/dev/ttyS0): the instrument refused RUN (busy)"_s << QString();
    QTest::newRow("unrelated") << u"something else entirely"_s << QString();
}

void tst_DriverMessages::pointers()
{
    QFETCH(QString, text);
    QFETCH(QString, section);
    QCOMPARE(HelpMessages::sectionFor(text), section);
    // It points at a heading that HELP's advice has.
    if (!section.isEmpty())
        QVERIFY2(frmHelp::kHelpText.split(u'\n').contains(section), qPrintable(section));
}

void tst_DriverMessages::bindingTheHook_data()
{
    QTest::addColumn<QString>("library");
    QTest::addColumn<bool>("setBeforeLoad");
    QTest::addColumn<bool>("hasHook");
    QTest::newRow("with the hook, handler set before the load") << QString::fromLatin1(kCompleteFake) << true << true;
    QTest::newRow("with the hook, handler set after the load") << QString::fromLatin1(kCompleteFake) << false << true;
    QTest::newRow("without the hook, handler set before the load") << QString::fromLatin1(kNoHookFake) << true << false;
    QTest::newRow("without the hook, handler set after the load") << QString::fromLatin1(kNoHookFake) << false << false;
}

void tst_DriverMessages::bindingTheHook()
{
    QFETCH(QString, library);
    QFETCH(bool, setBeforeLoad);
    QFETCH(bool, hasHook);
    g_received.clear();

    DriverLibrary driver(library.toStdString());
    if (setBeforeLoad)
        driver.setMessageHandler(&recordMessage);
    // A library without the hook binds and works as one without messages.
    QCOMPARE(driver.run(), (unsigned char)1);
    QCOMPARE(driver.stop(), (unsigned char)1);
    if (!setBeforeLoad)
        driver.setMessageHandler(&recordMessage);
    QCOMPARE(driver.hasMessageHook(), hasHook);

    const Fake fake = loadFake(library.toUtf8().constData());
    QCOMPARE(fake.send(1, "probe", 1), hasHook ? 1 : 0);
    QCOMPARE(g_received, hasHook ? QStringList{u"1 probe"_s} : QStringList{});
    // The complete fake is the console's library too: give it back its
    // handler, which takes the place of the test's at once.
    driver.setMessageHandler(DriverMessages::handler());
    g_received.clear();
    fake.send(0, "back", 1);
    QVERIFY(g_received.isEmpty());
}

void tst_DriverMessages::messageAfterTheWindowIsGone()
{
    // The library's threads go on after the console window is gone; their
    // messages then reach no one (not a window destroyed, not the next one).
    m_window.reset();
    QCOMPARE(m_fake.send(0, "late", 1), 1);
    m_window = std::make_unique<frmMain>();
    QCoreApplication::processEvents();
    QVERIFY(m_window->driverMessages()->latest().isEmpty());
    QCOMPARE(m_fake.send(0, "in time", 1), 1);
    QTRY_COMPARE(m_window->driverMessages()->latest().size(), 1);
    QCOMPARE(m_window->driverMessages()->latest().first().text, u"in time"_s);
}

QTEST_MAIN(tst_DriverMessages)
#include "tst_driver_messages.moc"
