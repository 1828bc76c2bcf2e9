// SPDX-License-Identifier: MIT
// The console and the driver's messages, against the fake driver library on
// the offscreen platform: the handler set when the library is bound, a run
// that ends by itself or stalls told in the log, the messages kept and shown
// in HELP with pointers by their reasons, and libraries with the first hook
// only or without either.
#include "console/MessageLog.h"
#include "console/frmMain.h"
#include "console/help/HelpMessages.h"
#include "console/help/frmHelp.h"
#include "console/session/DriverMessages.h"
#include "driver/DriverLibrary.h"
#include "driver/Module1.h"
#include "tests/console/ConsoleFixture.h"

#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QtTest>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using namespace Qt::StringLiterals;

// The binding's state that only the tests look at.
struct Module1BindingTestAccess {
    static bool isLibraryLoaded() { return Module1Binding::isLibraryLoaded(); }
};

struct DriverLibraryTestAccess {
    static bool hasMessageHook(const DriverLibrary &driver) { return driver.hasMessageHook(); }
};

namespace {

const QString kStarted = u"STARTED\r\nAcquiring data and logging to disk file\r\n    click  'STOP'  to stop the run "_s;
const QString kFailed = u"\r\nFAILED TO START\r\n    click  'HELP'  button to find solutions "_s;
const QString kStoppedAndPrompt = u"\r\nSTOPPED\r\nclick the RUN button to start . . .  .  .   ."_s;

const char kLost[] = "COM1 (/dev/ttyUSB0): the port was lost, the run has ended (Input/output error)";
const char kDenied[] = "COM1 (/dev/ttyUSB0): cannot open the port: Permission denied";

const char kCompleteFake[] = TARVIK_FAKE_DRIVER_DIR "/Tarvik_SP.so";
const char kFirstHookFake[] = TARVIK_FAKE_DRIVER_FIRST_HOOK_DIR "/Tarvik_SP.so";
const char kNoHookFake[] = TARVIK_FAKE_DRIVER_NO_HOOK_DIR "/Tarvik_SP.so";
const QString kStopPrompt = u"    click  'STOP'  to stop the run "_s;

// What a test's own handler received, from whichever thread.
std::mutex g_receivedMutex;
QStringList g_received;
void TARVIK_SP_CALL recordMessage(int kind, const char *text)
{
    std::lock_guard<std::mutex> lock(g_receivedMutex);
    g_received << QString::number(kind) + u' ' + QString::fromUtf8(text);
}
void TARVIK_SP_CALL recordMessage2(int kind, int reason, const char *text)
{
    std::lock_guard<std::mutex> lock(g_receivedMutex);
    g_received << QString::number(kind) + u' ' + QString::number(reason) + u' ' + QString::fromUtf8(text);
}

// HELP's sections.
QTextEdit *messagesSection(frmHelp *help)
{
    return help->findChild<QTextEdit *>(u"txtMessages"_s);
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
    void stallAndResume();
    void failedStartReasonInHelp();
    void openHelpFollowsMessages();
    void keepsTheLatest_data();
    void keepsTheLatest();
    void pointers_data();
    void pointers();
    void bindingTheHook_data();
    void bindingTheHook();
    void messageAfterTheWindowIsGone();
    void helpNamesTheScanLog();
    void helpClosesOnEscape();
    void helpPlacement_data();
    void helpPlacement();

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
    QVERIFY(!Module1BindingTestAccess::isLibraryLoaded());
    QTest::mouseClick(window.findChild<QPushButton *>(u"btnStop"_s), Qt::LeftButton);
    QVERIFY(Module1BindingTestAccess::isLibraryLoaded());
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
    QTest::addColumn<int>("reason");
    QTest::addColumn<QString>("endedLine");
    const QString lost = u"RUN ENDED: the port was lost"_s;
    // The Run handler blocks waiting for events: the message must wake it.
    QTest::newRow("while Run waits, from a thread of the library") << true << int(TARVIK_SP_REASON_PORT_LOST) << lost;
    // Handled at once, it would be overwritten by the STARTED text.
    QTest::newRow("from inside EX_Run, on the GUI thread") << false << int(TARVIK_SP_REASON_PORT_LOST) << lost;
    QTest::newRow("disk full") << true << int(TARVIK_SP_REASON_DISK_FULL) << u"RUN ENDED: the disk is full"_s;
    // A library that gives no reason: its text, as it is.
    QTest::newRow("no reason") << true << int(TARVIK_SP_REASON_OTHER) << u"RUN ENDED: "_s + QString::fromLatin1(kLost);
}

void tst_DriverMessages::runEndsByItself()
{
    QFETCH(bool, fromOwnThread);
    QFETCH(int, reason);
    QFETCH(QString, endedLine);
    QVERIFY(endedLine.size() - 11 <= 40 || reason == TARVIK_SP_REASON_OTHER);
    const QString ended = kStarted + u"\r\n"_s + endedLine + u"\r\n"_s + kStopPrompt;

    // What the console shows once it has handled the message; then the
    // operator clicks Stop.
    QString logThen;
    int caretThen = -1;
    int scrolledThen = -1;
    bool indicatorThen = true;
    bool runningThen = false;
    QStringList callsThen;
    const auto stepper = connect(m_window->driverMessages(), &DriverMessages::received, this, [&] {
        logThen = log()->text();
        caretThen = log()->selStart();
        scrolledThen = log()->horizontalScrollBar()->value();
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
            sender = std::thread([this, reason] { m_fake.send(1, reason, kLost, 1); });
        });
    } else {
        g_runHook = [this, reason] { m_fake.send(1, reason, kLost, 0); };
    }
    clickRun();
    if (sender.joinable())
        sender.join();
    disconnect(stepper);

    QCOMPARE(logThen, ended);
    QCOMPARE(caretThen, ended.size());
    // Both lines read from their start, also the library's long text.
    QCOMPARE(scrolledThen, 0);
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

void tst_DriverMessages::stallAndResume()
{
    const QString stalled = u"COM1 (/dev/ttyUSB0): no records since 2026-12-22T21:04:05.250, the port is still open"_s;
    const QString resumed = u"COM1 (/dev/ttyUSB0): records again from 2026-12-22T21:04:12.000"_s;
    QStringList logs;
    QList<bool> running, indicator, selector;
    onceWaiting([&] {
        const auto look = [&] {
            logs << log()->text();
            running << m_window->isRunning();
            indicator << indicatorShown();
            selector << control("ComboCOM")->isEnabled();
        };
        DriverMessages *messages = m_window->driverMessages();
        QCOMPARE(m_fake.send(2, TARVIK_SP_REASON_STALL, stalled.toUtf8().constData(), 1), 1);
        QTRY_COMPARE(messages->latest().size(), 1);
        look();
        QCOMPARE(m_fake.send(3, TARVIK_SP_REASON_STALL_OVER, resumed.toUtf8().constData(), 1), 1);
        QTRY_COMPARE(messages->latest().size(), 2);
        look();
        clickStop();
    });
    clickRun();

    const QString noData = kStarted + u"\r\nNO DATA: no records since 21:04:05"_s;
    QCOMPARE(logs, (QStringList{noData, noData + u"\r\nDATA AGAIN: records again from 21:04:12"_s}));
    // The run goes on: nothing of the run's state changes.
    QCOMPARE(running, (QList<bool>{true, true}));
    QCOMPARE(indicator, (QList<bool>{true, true}));
    QCOMPARE(selector, (QList<bool>{false, false}));
    QCOMPARE(calls(), (QStringList{u"EX_Run"_s, u"EX_Stop"_s}));
}

void tst_DriverMessages::failedStartReasonInHelp()
{
    m_fake.queue("EX_Run", 0);
    g_runHook = [this] { m_fake.send(0, TARVIK_SP_REASON_PERMISSION, kDenied, 1); };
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

    QCOMPARE(m_fake.send(0, TARVIK_SP_REASON_OTHER, "COM2 (/dev/ttyS1): note alpha", 1), 1);
    QTRY_VERIFY(messagesText(help).contains(u"note alpha"_s));
    QCOMPARE(m_fake.send(0, TARVIK_SP_REASON_OTHER, "COM2 (/dev/ttyS1): note beta", 1), 1);
    QTRY_VERIFY(messagesText(help).contains(u"note beta"_s));

    const QString text = messagesText(help);
    QVERIFY(!text.contains(u"None since the program started."_s));
    // A message's lines that wrap hang under its text, past its time and
    // kind; the heading's lines do not.
    const QTextDocument *document = messagesSection(help)->document();
    const QTextBlock message = document->findBlock(int(text.indexOf(u"note alpha"_s)));
    const qreal indent =
        messagesSection(help)->fontMetrics().horizontalAdvance(QString(HelpMessages::kIndentWidth, u' '));
    QVERIFY(indent > 0);
    QCOMPARE(message.blockFormat().leftMargin(), indent);
    QCOMPARE(message.blockFormat().textIndent(), -indent);
    QCOMPARE(document->firstBlock().blockFormat().leftMargin(), 0.0);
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
        QCOMPARE(m_fake.send(n % 2, TARVIK_SP_REASON_OTHER, name(n).toUtf8().constData(), 1), 1);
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
    QTest::addColumn<int>("reason");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("com1"); // TARVIK_SP_COM1, or empty for the default device
    QTest::addColumn<QStringList>("sections");
    const QString noAnswer =
        u"Tarvik_SP: COM1 (/dev/ttyS0, from the default): no answer to *IDN?: Connection timed out"_s;
    const QStringList instrument{u"1. The instrument"_s};
    QTest::newRow("permission") << int(TARVIK_SP_REASON_PERMISSION) << QString::fromLatin1(kDenied) << QByteArray()
                                << QStringList{u"3. Permissions"_s};
    QTest::newRow("busy port") << int(TARVIK_SP_REASON_PORT_BUSY) << u"COM2 (/dev/ttyS1): in use"_s << QByteArray()
                               << QStringList{u"4. A port that is busy"_s};
    QTest::newRow("no such device") << int(TARVIK_SP_REASON_NO_DEVICE) << u"COM3 (/dev/ttyUSB7): gone"_s << QByteArray()
                                    << QStringList{u"2. The COM port"_s};
    // The mapping is the likely cause on a port nobody assigned.
    QTest::newRow("no answer, default device")
        << int(TARVIK_SP_REASON_NO_ANSWER) << noAnswer << QByteArray() << QStringList{u"Serial ports"_s, instrument[0]};
    QTest::newRow("no answer, assigned device")
        << int(TARVIK_SP_REASON_NO_ANSWER) << noAnswer << QByteArray("/dev/ttyUSB3") << instrument;
    QTest::newRow("port lost") << int(TARVIK_SP_REASON_PORT_LOST) << QString::fromLatin1(kLost) << QByteArray()
                               << instrument;
    QTest::newRow("stall") << int(TARVIK_SP_REASON_STALL) << u"COM1 (/dev/ttyS0): no records"_s << QByteArray()
                           << instrument;
    // Whatever its text says: a folder's "Permission denied" is no matter
    // of the serial ports' group.
    QTest::newRow("scan-log folder") << int(TARVIK_SP_REASON_LOG_FOLDER)
                                     << u"cannot create a scan log in /home/op: Permission denied"_s << QByteArray()
                                     << QStringList{u"Where the scan data goes"_s};
    QTest::newRow("disk full") << int(TARVIK_SP_REASON_DISK_FULL) << u"x"_s << QByteArray()
                               << QStringList{u"Where the scan data goes"_s};
    // The text alone points nowhere any more.
    QTest::newRow("no reason") << int(TARVIK_SP_REASON_OTHER) << QString::fromLatin1(kDenied) << QByteArray()
                               << QStringList{};
    QTest::newRow("refused by the instrument")
        << int(TARVIK_SP_REASON_REFUSED) << u"COM1 (/dev/ttyS0): the instrument refused RUN (busy)"_s << QByteArray()
        << QStringList{};
}

void tst_DriverMessages::pointers()
{
    QFETCH(int, reason);
    QFETCH(QString, text);
    QFETCH(QByteArray, com1);
    QFETCH(QStringList, sections);
    // No ports file: an empty home folder, and none for the machine here.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toLocal8Bit());
    qunsetenv("XDG_CONFIG_HOME");
    if (com1.isEmpty())
        qunsetenv("TARVIK_SP_COM1");
    else
        qputenv("TARVIK_SP_COM1", com1);
    DriverMessage message;
    message.reason = reason;
    message.text = text;
    const QStringList pointers = HelpMessages::pointersFor(message);
    qunsetenv("TARVIK_SP_COM1");

    QStringList pointed;
    for (const QString &pointer : pointers) {
        const QRegularExpressionMatch match = QRegularExpression(u"^see \"(.+)\" (above|below)$"_s).match(pointer);
        QVERIFY2(match.hasMatch(), qPrintable(pointer));
        pointed << match.captured(1);
        // Each names a section HELP has: a heading of its advice below, or
        // the serial ports' section above it.
        if (match.captured(2) == u"below"_s)
            QVERIFY2(frmHelp::kHelpText.split(u'\n').contains(match.captured(1)), qPrintable(pointer));
        else
            QCOMPARE(match.captured(1), u"Serial ports"_s);
    }
    QCOMPARE(pointed, sections);
}

void tst_DriverMessages::bindingTheHook_data()
{
    QTest::addColumn<QString>("library");
    QTest::addColumn<bool>("setBeforeLoad");
    QTest::addColumn<QStringList>("received");
    const QString complete = QString::fromLatin1(kCompleteFake);
    const QString first = QString::fromLatin1(kFirstHookFake);
    const QString none = QString::fromLatin1(kNoHookFake);
    // The second hook, with the reason, wherever the library has it.
    QTest::newRow("both hooks, handler set before the load") << complete << true << QStringList{u"1 5 probe"_s};
    QTest::newRow("both hooks, handler set after the load") << complete << false << QStringList{u"1 5 probe"_s};
    // Else the first, without.
    QTest::newRow("first hook only, set before the load") << first << true << QStringList{u"1 probe"_s};
    QTest::newRow("first hook only, set after the load") << first << false << QStringList{u"1 probe"_s};
    QTest::newRow("without a hook, set before the load") << none << true << QStringList{};
    QTest::newRow("without a hook, set after the load") << none << false << QStringList{};
}

void tst_DriverMessages::bindingTheHook()
{
    QFETCH(QString, library);
    QFETCH(bool, setBeforeLoad);
    QFETCH(QStringList, received);
    const bool hasHook = !received.isEmpty();
    g_received.clear();

    DriverLibrary driver(library.toStdString());
    const MessageHandlers recorders{&recordMessage, &recordMessage2};
    if (setBeforeLoad)
        driver.setMessageHandlers(recorders);
    // A library without the hook binds and works as one without messages.
    QCOMPARE(driver.run(), (unsigned char)1);
    QCOMPARE(driver.stop(), (unsigned char)1);
    if (!setBeforeLoad)
        driver.setMessageHandlers(recorders);
    QCOMPARE(DriverLibraryTestAccess::hasMessageHook(driver), hasHook);

    const Fake fake = loadFake(library.toUtf8().constData());
    QCOMPARE(fake.send(1, TARVIK_SP_REASON_PORT_LOST, "probe", 1), hasHook ? 1 : 0);
    QCOMPARE(g_received, received);
    // The complete fake is the console's library too: give it back its
    // handler, which takes the place of the test's at once.
    driver.setMessageHandlers({DriverMessages::handler(), DriverMessages::handler2()});
    g_received.clear();
    fake.send(0, TARVIK_SP_REASON_OTHER, "back", 1);
    QVERIFY(g_received.isEmpty());
}

void tst_DriverMessages::messageAfterTheWindowIsGone()
{
    // The library's threads go on after the console window is gone; their
    // messages then reach no one (not a window destroyed, not the next one).
    m_window.reset();
    QCOMPARE(m_fake.send(0, TARVIK_SP_REASON_OTHER, "late", 1), 1);
    m_window = std::make_unique<frmMain>();
    QCoreApplication::processEvents();
    QVERIFY(m_window->driverMessages()->latest().isEmpty());
    QCOMPARE(m_fake.send(0, TARVIK_SP_REASON_OTHER, "in time", 1), 1);
    QTRY_COMPARE(m_window->driverMessages()->latest().size(), 1);
    QCOMPARE(m_window->driverMessages()->latest().first().text, u"in time"_s);
}

void tst_DriverMessages::helpNamesTheScanLog()
{
    const char note[] = "Tarvik_SP: COM1 (/dev/ttyUSB0): logging to /home/op/scans/ScanLog_12.txt";
    g_runHook = [this, &note] { m_fake.send(0, TARVIK_SP_REASON_SCAN_LOG, note, 0); };
    frmHelp *help = openHelp();
    QVERIFY(help);
    auto *label = help->findChild<QLabel *>(u"lblScanLog"_s);
    QVERIFY(label);
    // Before any run there is none to name.
    QVERIFY(!label->isVisible());
    QString during;
    onceWaiting([&] {
        QTRY_VERIFY(label->isVisible());
        during = label->text();
        clickStop();
    });
    clickRun();
    QCOMPARE(during, u"This run's scan log: /home/op/scans/ScanLog_12.txt"_s);
    QCOMPARE(label->text(), u"The last run's scan log: /home/op/scans/ScanLog_12.txt"_s);
}

void tst_DriverMessages::helpClosesOnEscape()
{
    frmHelp *help = openHelp();
    QVERIFY(help);
    QTRY_VERIFY(help->isActiveWindow());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QTRY_VERIFY(!help->isVisible());
    // And it opens again as before.
    QCOMPARE(openHelp(), help);
    QVERIFY(help->isVisible());
}

void tst_DriverMessages::helpPlacement_data()
{
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QRect>("console");
    QTest::addColumn<QPoint>("expected");
    // HELP 660 x 740, its frame included.
    const QRect wide(0, 0, 1920, 1080);
    const QRect small(0, 0, 1024, 768);
    QTest::newRow("right of the console, level with its top") << wide << QRect(790, 300, 340, 405) << QPoint(1130, 300);
    QTest::newRow("left when the right has no room") << wide << QRect(1500, 300, 340, 405) << QPoint(840, 300);
    // Kept on the screen: its top moves up rather than its foot run off.
    QTest::newRow("level, but within the screen") << wide << QRect(100, 600, 340, 405) << QPoint(440, 340);
    QTest::newRow("no room beside: the roomier side, against the edge")
        << small << QRect(342, 189, 340, 405) << QPoint(1024 - 660, 28);
    QTest::newRow("no room beside, more on the left") << small << QRect(600, 189, 340, 405) << QPoint(0, 28);
}

void tst_DriverMessages::helpPlacement()
{
    QFETCH(QRect, screen);
    QFETCH(QRect, console);
    QFETCH(QPoint, expected);
    const QSize help(660, 740);
    const QPoint at = frmHelp::placeBeside(help, console, screen);
    QCOMPARE(at, expected);
    QVERIFY(screen.contains(QRect(at, help)));
}

QTEST_MAIN(tst_DriverMessages)
#include "tst_driver_messages.moc"
