// SPDX-License-Identifier: MIT
// The console window against the fake driver library, on the offscreen
// platform: start-up, layout, the fit of its texts, the graphical buttons'
// faces, the message log, Run and Stop with the busy panel, the port
// selector, the hidden test command, HELP, EXIT, termination signals, a
// broken standard error and the diagnostics window.
#include "console/BrokenPipes.h"
#include "console/GraphicalButton.h"
#include "console/MessageLog.h"
#include "console/PortSelector.h"
#include "console/TerminationSignals.h"
#include "console/TextBox.h"
#include "console/frmMain.h"
#include "console/help/frmHelp.h"
#include "diagnostics/frmDebug.h"
#include "driver/DriverLibrary.h"
#include "driver/LibrarySearch.h"
#include "driver/Module1.h"
#include "tests/console/ConsoleFixture.h"

#include <QAbstractItemView>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QWheelEvent>
#include <QtTest>

#include <csignal>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

using namespace Qt::StringLiterals;

// The binding's state that only the tests look at.
struct Module1BindingTestAccess {
    static bool isLibraryLoaded() { return Module1Binding::isLibraryLoaded(); }
};

namespace {

// The console's texts, spelled out here so that a changed character in the
// console shows up as a failure.
const QString kStartPrompt = u"click the  Run  button to start . . ."_s;
const QString kStarting = u"STARTING RUN -  w a i t . . .  .  .   ."_s;
// Texts are compared as log()->text() returns them, with each line break as CR LF. Both characters
// count in the caret positions checked against size().
const QString kStarted = u"STARTED\r\nAcquiring data and logging to disk file\r\n    click  'STOP'  to stop the run "_s;
// The leading line break is part of the message: after a failed start the whole log is this text,
// beginning with an empty line.
const QString kFailed = u"\r\nFAILED TO START\r\n    click  'HELP'  button to find solutions "_s;
const QString kRunPrompt = u"click the RUN button to start . . .  .  .   ."_s;

// The fake's control functions are looked up in the same library the
// console binds: the file its search finds.
std::string fakePath()
{
    // getenv() returns null when the variable is unset, and a null pointer must not become a
    // string, so an empty search path is passed instead.
    const char *libraryPath = std::getenv("LD_LIBRARY_PATH");
    // The result is empty when the search finds nothing; initTestCase() checks that before
    // anything is loaded from it.
    return LibrarySearch::search({Module1::kLibraryName}, libraryPath ? libraryPath : "",
                                 LibrarySearch::executableFolder())
        .found;
}

} // namespace

// Qt Test runs the private slots in declaration order and takes a slot ending in _data as the row
// table of the slot it is named after. init() and cleanup() surround every row, so each row gets
// its own window and a reset fake, while m_fake stays bound from initTestCase() on. Moving a slot
// changes the order of execution, which matters for the termination tests at the end.
class tst_Console : public ConsoleFixture {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startupState();
    // Every fixed text fits its control in the font the window draws it in.
    void textsAreWhole();
    void graphicalFaces_data();
    void graphicalFaces();
    void frontToBack_data();
    void frontToBack();
    void tabOrder();
    // The text boxes, each drawn by itself until first used, then the line
    // edit it became: focus, caret, selection, copy, typing.
    void textBoxFocus_data();
    void textBoxFocus();
    void textBoxTabOrderOnceMade();
    void textBoxSelectAndCopy_data();
    void textBoxSelectAndCopy();
    void textBoxTyping_data();
    void textBoxTyping();
    void spaceAtStartActivatesExit();
    void enterPressesFocusedButton_data();
    void enterPressesFocusedButton();
    void logOperations();

    void busyPanelWhileStarting();
    void inputQueuedWhileStarting_data();
    void inputQueuedWhileStarting();
    void runThenStop_data();
    void runThenStop();
    void stopWithoutRun_data();
    void stopWithoutRun();
    void nestedRunEndsWithOneStop();
    void secondRunKeepsSelectorLocked();

    void portChoice_data();
    void portChoice();
    void portChoiceWhileWaitingAfterFailedStart();
    void portSelectorFirstUse_data();
    void portSelectorFirstUse();
    void idleWindowStopsPainting();
    void wheelOnSelector_data();
    void wheelOnSelector();
    void testCommand();

    void helpChangesNothing();
    void otherWindowsKeepApplicationFont();
    void exitUnloadsWindows_data();
    void exitUnloadsWindows();
    void diagnosticsWindow();

    void bindingErrors_data();
    void bindingErrors();

    // Last: ending through the event loop leaves Qt's quit flag set, which
    // would end any later nested event loop at once.
    void terminationSignalEndsLikeExit_data();
    void terminationSignalEndsLikeExit();
    void brokenPipeCostsTheWriteOnly();

private: // NOLINT(readability-redundant-access-specifiers): the ones above are slots
    // Empty until the window calls the program-end callback given in init(), so "has not ended"
    // can be told from "ended with status 0".
    std::optional<int> m_endStatus;
};

// The order of the checks matters. loadFake() brings the library into the process, after which
// nothing could show whether the console had loaded it by itself, so it comes last.
void tst_Console::initTestCase()
{
    // Before the fake is touched by the tests: the console starts and shows
    // its window without loading the driver library.
    frmMain window;
    window.showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(!Module1BindingTestAccess::isLibraryLoaded());
    QVERIFY(!fakePath().empty());
    // With RTLD_NOLOAD, dlopen() loads nothing and returns a handle only for a library already in
    // the process. Null therefore proves that neither the window nor the search has pulled the
    // driver in.
    QVERIFY(dlopen(fakePath().c_str(), RTLD_NOW | RTLD_NOLOAD) == nullptr);

    m_fake = loadFake(fakePath().c_str());
}

void tst_Console::init()
{
    // Cleared before the new window gets its callback, so that a status left by the previous row
    // cannot satisfy a check in this one.
    m_endStatus.reset();
    openWindow([this](int status) { m_endStatus = status; });
    // Many tests start from QApplication::focusWidget(), which is null until the window is active,
    // so no test body may run before this wait succeeds.
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
}

void tst_Console::cleanup()
{
    closeWindow();
}

void tst_Console::startupState()
{
    QCOMPARE(m_window->windowTitle(), u" Tarvik"_s);
    QCOMPARE(m_window->size(), QSize(340, 405));
    QCOMPARE(log()->text(), kStartPrompt);
    QCOMPARE(log()->selStart(), 0);
    QVERIFY(!m_window->isRunning());
    QCOMPARE(QApplication::focusWidget(), control("btnExit"));

    // Centred on the screen with its frame.
    const QRect screen = m_window->screen()->availableGeometry();
    const QRect frame = m_window->frameGeometry();
    QVERIFY(frame.contains(m_window->geometry()));
    // One pixel is allowed because the space left over may be odd. A frame 341 wide on a screen
    // 1024 wide leaves 683, which splits into 341 and 342, so either neighbouring position counts
    // as centred.
    QVERIFY2(qAbs(frame.center().x() - screen.center().x()) <= 1, qPrintable(u"%1"_s.arg(frame.center().x())));
    QVERIFY2(qAbs(frame.center().y() - screen.center().y()) <= 1, qPrintable(u"%1"_s.arg(frame.center().y())));

    for (const char *hidden : {"frmBusy", "Label3", "Label4", "Line1", "btnTest"})
        QVERIFY2(!control(hidden)->isVisible(), hidden);
    for (const char *enabled : {"ComboCOM", "Label5", "btnRun", "btnStop"})
        QVERIFY2(control(enabled)->isEnabled(), enabled);
    auto *combo = control<QComboBox>("ComboCOM");
    QCOMPARE(combo->currentText(), u"1"_s);
    QCOMPARE(combo->count(), 5);
    // It has no field of its own until first used (portSelectorFirstUse).
    QVERIFY(!control<PortSelector>("ComboCOM")->hasField());
    QVERIFY(control<TextBox>("Text7")->isReadOnly());
    QVERIFY(!control<TextBox>("Text12")->isReadOnly());
    QVERIFY(!log()->isReadOnly());
    // Showing the window must not call the driver; the fake was reset just before the window was
    // made, so any entry here would come from start-up.
    QVERIFY(calls().isEmpty());
}

void tst_Console::textsAreWhole()
{
    QStringList cut;
    QStringList checked;
    // Records each measured widget in `checked` and each text wider than its room in `cut`.
    // Nothing fails inside the loops, so one run reports all the texts that are too wide, with the
    // font family actually resolved on this machine.
    const auto note = [&](const QWidget *widget, const QString &text, int room) {
        const int needed = widget->fontMetrics().horizontalAdvance(text);
        checked << widget->objectName();
        if (needed > room)
            cut << u"%1 \"%2\" needs %3 px in %4, has %5"_s.arg(widget->objectName(), text)
                       .arg(needed)
                       .arg(QFontInfo(widget->font()).family())
                       .arg(room);
    };
    for (const QLabel *label : m_window->findChildren<QLabel *>()) {
        if (!label->text().isEmpty())
            note(label, label->text(), label->contentsRect().width());
    }
    // A line edit draws its text inside the style's contents rectangle, less
    // its text margins and two pixels on either side; each text box draws
    // its text as the line edit it becomes.
    for (TextBox *box : m_window->findChildren<TextBox *>()) {
        // Asking for the line edit makes it if the box has none yet, so from here on the window no
        // longer holds boxes that draw themselves.
        QLineEdit *edit = box->lineEdit();
        // An empty or editable box has no fixed text to fit.
        if (edit->text().isEmpty() || !edit->isReadOnly())
            continue;
        QStyleOptionFrame option;
        option.initFrom(edit);
        option.rect = edit->contentsRect();
        // The style's contents rectangle depends on the frame width in the option, so a frameless
        // edit must pass 0, or the room would come out too small.
        option.lineWidth =
            edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
        const QMargins margins = edit->textMargins();
        const int room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit).width() -
                         margins.left() - margins.right() - 4;
        note(edit, edit->text(), room);
    }
    // The tightest of them, and the labels'.
    for (const char *name : {"Text16", "Label3"})
        QVERIFY2(checked.contains(QLatin1StringView(name)), qPrintable(checked.join(u", "_s)));
    // `cut` would also be empty if the loops had measured nothing. The check on `checked` above
    // guards against that: renaming Text16 or Label3, or emptying its text, fails there.
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(u"; "_s)));
}

void tst_Console::graphicalFaces_data()
{
    QTest::addColumn<QString>("style");
    QTest::addColumn<qreal>("scale");
    // Two styles by two scales give four rows, named like "Fusion at 2". The faces have to look
    // the same under each style, since the expected pixels do not depend on the row's style.
    for (const QString &style : {u"Fusion"_s, u"Windows"_s}) {
        for (const qreal scale : {1.0, 2.0}) {
            const QByteArray name = style.toLatin1() + " at " + QByteArray::number(scale);
            QTest::newRow(name.constData()) << style << scale;
        }
    }
}

void tst_Console::graphicalFaces()
{
    QFETCH(QString, style);
    QFETCH(qreal, scale);
    // Setting a style deletes the one before: keep its name only.
    const QString previous = QApplication::style()->name();
    QStyle *chosen = QStyleFactory::create(style);
    QVERIFY(chosen);
    QApplication::setStyle(chosen);
    // QVERIFY and QCOMPARE return from the function when they fail, so the old style is put back
    // by a guard and not by a last line that might be skipped. Otherwise the chosen style would
    // leak into the tests that follow.
    const auto restore = qScopeGuard([previous] { QApplication::setStyle(previous); });

    // 0x00BBGGRR, as the layout gives them.
    const struct {
        const char *name;
        // QColor takes red first, the reverse of the layout's order: EXIT's 0x0080A0FF becomes
        // QColor(0xFF, 0xA0, 0x80).
        QColor face;
    } buttons[] = {{"btnRun", QColor(0xC0, 0xFF, 0xC0)},
                   {"btnStop", QColor(0xFF, 0x80, 0x80)},
                   {"Command7", QColor(0xC0, 0xC0, 0xFF)},
                   {"btnExit", QColor(0xFF, 0xA0, 0x80)}};
    for (const auto &b : buttons) {
        auto *button = control<QPushButton>(b.name);
        const auto render = [&] {
            // The image holds scale times as many device pixels while the button still paints in
            // logical units. A button 100 wide gives an image 200 wide at scale 2, and the button
            // fills it exactly.
            QImage image(button->size() * scale, QImage::Format_RGB32);
            image.setDevicePixelRatio(scale);
            // Magenta is none of the expected colours, so a pixel the button leaves unpainted
            // shows up as a mismatch.
            image.fill(Qt::magenta);
            button->render(&image);
            return image;
        };
        const auto pixel = [&](const QImage &image, int x, int y) {
            // Coordinates are logical and turned into device pixels here. At scale 2 the last
            // logical column, width - 1, reads device column 2 * (width - 1), the first of the two
            // that make it up.
            return image.pixelColor(int(x * scale), int(y * scale)).rgb();
        };
        const QImage up = render();
        // The band just inside the two-pixel border is all face, at every
        // device pixel, from end to end.
        for (int y = int(3 * scale); y < int(4 * scale); ++y) {
            // Loop bounds are in device pixels. At scale 1 the band is row 3 alone; at scale 2 it
            // is rows 6 and 7, with x running from 6 up to, but not including, 2 * (width - 3).
            // Testing each device pixel catches half-covered edges that sampling in logical units
            // would step over.
            for (int x = int(3 * scale); x < int((button->width() - 3) * scale); ++x)
                QVERIFY2(up.pixelColor(x, y) == b.face,
                         qPrintable(u"%1 at %2,%3: %4"_s.arg(b.name).arg(x).arg(y).arg(up.pixelColor(x, y).name())));
        }
        // Raised: light top-left edge, dark bottom-right edge.
        QCOMPARE(pixel(up, 0, 0), qRgb(255, 255, 255));
        QCOMPARE(pixel(up, button->width() - 1, button->height() - 1), qRgb(0, 0, 0));

        // setDown() changes the look without emitting clicked(), so no run, stop or exit is set
        // off by rendering the pressed face.
        button->setDown(true);
        const QImage down = render();
        button->setDown(false);
        // Pressed: dark all round, the face still in its colour.
        QCOMPARE(pixel(down, 0, 0), qRgb(0, 0, 0));
        QCOMPARE(pixel(down, button->width() - 1, button->height() - 1), qRgb(0, 0, 0));
        QCOMPARE(pixel(down, 3, 3), b.face.rgb());
    }
}

void tst_Console::frontToBack_data()
{
    // Points, in twips of the window's client area, where controls overlap:
    // the one in front must receive the click.
    QTest::addColumn<QPoint>("twips");
    QTest::addColumn<QString>("front");
    QTest::newRow("Run over its border") << QPoint(1000, 1680 + 600) << u"btnRun"_s;
    QTest::newRow("Run's border around it") << QPoint(680, 1680 + 350) << u"Text12"_s;
    QTest::newRow("Stop over its border") << QPoint(3400, 1680 + 600) << u"btnStop"_s;
    QTest::newRow("log over its panel") << QPoint(2500, 900) << u"txtMsgs"_s;
    QTest::newRow("panel's title above the log") << QPoint(2500, 200) << u"Text7"_s;
    QTest::newRow("HELP over the grey panel") << QPoint(3000, 5700) << u"Command7"_s;
    QTest::newRow("EXIT over the grey panel") << QPoint(4200, 5700) << u"btnExit"_s;
    QTest::newRow("model line over the bottom panel") << QPoint(3000, 5250) << u"Text15"_s;
    QTest::newRow("grey panel over the bottom panel") << QPoint(2420, 5570) << u"Text17"_s;
    QTest::newRow("bottom panel") << QPoint(100, 5900) << u"Text13"_s;
}

void tst_Console::frontToBack()
{
    QFETCH(QPoint, twips);
    QFETCH(QString, front);
    // There are 15 twips to a pixel here, and QPoint's division rounds to the nearest: (1000,
    // 2280) becomes (67, 152). childAt() returns the topmost visible child at that point, which is
    // the widget a real click would reach.
    QWidget *hit = m_window->childAt(twips / 15);
    // The log's and text boxes' inner parts belong to their control.
    while (hit != nullptr && (hit->objectName().isEmpty() || hit->objectName().startsWith(u"qt_"_s)))
        hit = hit->parentWidget();
    if (hit == nullptr)
        QFAIL("no named control there");
    QCOMPARE(hit->objectName(), front);
}

// Starts from EXIT, where startupState() finds the focus, and presses Tab once per expected name.
// Fourteen presses must therefore end on EXIT again, which also shows that no control swallows the
// key: a log that typed the tab would keep the focus and appear twice.
void tst_Console::tabOrder()
{
    const QStringList expected = {u"btnExit"_s,  u"Text13"_s, u"Text14"_s, u"Text15"_s,  u"Text16"_s,
                                  u"Command7"_s, u"Text17"_s, u"Text7"_s,  u"txtMsgs"_s, u"btnRun"_s,
                                  u"btnStop"_s,  u"Text12"_s, u"Text22"_s, u"ComboCOM"_s};
    QStringList visited;
    for (int i = 0; i < expected.size(); ++i) {
        QWidget *focus = QApplication::focusWidget();
        QVERIFY(focus);
        // The combo box's text field stands in for the combo box.
        if (qobject_cast<QComboBox *>(focus->parentWidget()))
            focus = focus->parentWidget();
        visited << focus->objectName();
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    QCOMPARE(visited, expected);
    QCOMPARE(QApplication::focusWidget(), control("btnExit"));
}

namespace {

// A point inside a text box, `x` from its left edge, halfway down.
QPoint inside(const QWidget *box, int x)
{
    return {x, box->height() / 2};
}

} // namespace

void tst_Console::textBoxFocus_data()
{
    // The row gives the name shared by the box and the line edit it turns into. The Tab counts
    // follow the order checked in tabOrder(): one from EXIT reaches Text13, two reach Text14. When
    // `tabs` is 0 the click is used instead.
    QTest::addColumn<QString>("box");
    // Tabs from EXIT, or else a click this far into the box.
    QTest::addColumn<int>("tabs");
    QTest::addColumn<int>("clickX");
    QTest::addColumn<bool>("allSelected");
    QTest::newRow("Tab into the empty bottom panel") << u"Text13"_s << 1 << 0 << false;
    QTest::newRow("Tab into a locked line: all selected") << u"Text14"_s << 2 << 0 << true;
    QTest::newRow("click into a locked line: caret there") << u"Text15"_s << 0 << 60 << false;
    QTest::newRow("click into Run's border") << u"Text12"_s << 0 << 3 << false;
}

void tst_Console::textBoxFocus()
{
    QFETCH(QString, box);
    QFETCH(int, tabs);
    QFETCH(int, clickX);
    QFETCH(bool, allSelected);
    auto *textBox = control<TextBox>(box.toLatin1().constData());
    // Read before the box is used, so that the later comparison shows the text surviving the
    // change to a line edit.
    const QString text = textBox->text();
    if (tabs > 0) {
        for (int i = 0; i < tabs; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    } else {
        QTest::mouseClick(textBox, Qt::LeftButton, {}, inside(textBox, clickX));
    }
    // The focus must sit in a real line edit that is a child of the box, covers it exactly and
    // carries its name, text and read-only state. Lookups by name and tab order depend on all of
    // these.
    auto *edit = qobject_cast<QLineEdit *>(QApplication::focusWidget());
    QVERIFY(edit);
    QCOMPARE(edit->objectName(), box);
    QCOMPARE(edit->parentWidget(), textBox);
    QCOMPARE(edit->geometry(), textBox->rect());
    QCOMPARE(edit->text(), text);
    QCOMPARE(edit->isReadOnly(), textBox->isReadOnly());
    QCOMPARE(edit->selectedText(), allSelected ? text : QString());
    // A click puts the caret where it was made, as in any line edit.
    const int caret = tabs > 0 ? (allSelected ? int(text.size()) : 0) : edit->cursorPositionAt(inside(edit, clickX));
    // Tabbing into a locked line selects everything and leaves the caret at the text's end; in an
    // empty box it is at 0. For a click the edit itself is asked which position lies under that
    // point, so the expectation holds for whatever font is in use.
    QCOMPARE(edit->cursorPosition(), caret);
    if (tabs == 0 && !text.isEmpty())
        QVERIFY(caret > 0);
}

void tst_Console::textBoxTabOrderOnceMade()
{
    // Unlike tabOrder(), where boxes become line edits one by one as the focus arrives, this makes
    // all the inner fields first. Children created late could otherwise be appended at the end of
    // the tab chain.
    for (TextBox *box : m_window->findChildren<TextBox *>())
        box->lineEdit();
    control<PortSelector>("ComboCOM")->field();
    // Round and back again: each box's line edit stands where the box stood,
    // the port selector's field hands its focus to the selector.
    QStringList forward;
    for (int i = 0; i < 14; ++i) {
        // The focus may be reported on the combo box or on its inner field; taking the parent in
        // the second case gives both the same name.
        QWidget *focus = QApplication::focusWidget();
        if (qobject_cast<QComboBox *>(focus->parentWidget()))
            focus = focus->parentWidget();
        forward << focus->objectName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QCOMPARE(QApplication::focusWidget(), control("btnExit"));
    QStringList backward;
    for (int i = 0; i < 14; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QWidget *focus = QApplication::focusWidget();
        if (qobject_cast<QComboBox *>(focus->parentWidget()))
            focus = focus->parentWidget();
        // `forward` notes the focus before each Tab, `backward` after each Backtab. The first
        // Backtab from EXIT lands on ComboCOM and the fourteenth on EXIT; since each name is put
        // in front of the ones before, the finished list reads in the forward order.
        backward.prepend(focus->objectName());
    }
    QCOMPARE(forward, (QStringList{u"btnExit"_s, u"Text13"_s, u"Text14"_s, u"Text15"_s, u"Text16"_s, u"Command7"_s,
                                   u"Text17"_s, u"Text7"_s, u"txtMsgs"_s, u"btnRun"_s, u"btnStop"_s, u"Text12"_s,
                                   u"Text22"_s, u"ComboCOM"_s}));
    QCOMPARE(backward, forward);
    // Each text box must hand its focus to its line edit through a focus proxy. ComboCOM is left
    // out here, as its field is not reached this way.
    for (const QString &name : forward) {
        if (name.startsWith(u"Text"_s))
            QVERIFY2(qobject_cast<QLineEdit *>(control(name.toLatin1().constData())->focusProxy()), qPrintable(name));
    }
}

void tst_Console::textBoxSelectAndCopy_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("copied");
    QTest::newRow("drag across a locked line") << u"Text15"_s << u"drag"_s << u"Tarvik Data Acquisition System"_s;
    QTest::newRow("double-click a word") << u"Text14"_s << u"double-click"_s << u"Brennock"_s;
    QTest::newRow("Tab in: all of it") << u"Text16"_s << u"tab"_s << u"Last Updated: 1-5-05"_s;
    QTest::newRow("the panel's title") << u"Text7"_s << u"drag"_s << u" RUNTIME MESSAGES"_s;
}

void tst_Console::textBoxSelectAndCopy()
{
    QFETCH(QString, box);
    QFETCH(QString, how);
    QFETCH(QString, copied);
    auto *textBox = control<TextBox>(box.toLatin1().constData());
    // A known text is put on the clipboard first, so a copy that does nothing cannot pass on what
    // an earlier row left there.
    QApplication::clipboard()->setText(u"before"_s);
    if (how == u"drag"_s) {
        // The whole gesture is addressed to the box, although the press may turn it into a line
        // edit. The later moves and the release must still reach that edit for the selection to
        // span the line.
        QTest::mousePress(textBox, Qt::LeftButton, {}, inside(textBox, 1));
        QTest::mouseMove(textBox, inside(textBox, textBox->width() / 2));
        QTest::mouseMove(textBox, inside(textBox, textBox->width() - 1));
        QTest::mouseRelease(textBox, Qt::LeftButton, {}, inside(textBox, textBox->width() - 1));
    } else if (how == u"double-click"_s) {
        QTest::mouseDClick(textBox, Qt::LeftButton, {}, inside(textBox, 12));
    } else {
        // Tabs on until the named control has the focus. The loop has no other end, so a row using
        // "tab" must name a box that is in the tab order.
        for (QWidget *focus = QApplication::focusWidget(); focus->objectName() != box;
             focus = QApplication::focusWidget())
            QTest::keyClick(focus, Qt::Key_Tab);
    }
    QWidget *focus = QApplication::focusWidget();
    QCOMPARE(focus->objectName(), box);
    QTest::keyClick(focus, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), copied);
    // Locked: the text stays.
    QTest::keyClick(focus, Qt::Key_X, Qt::ControlModifier);
    // Neither the cut nor the typing may change a read-only line. Box and line edit are compared
    // as well, because each can report a text and the two must not drift apart.
    QTest::keyClicks(focus, u"typed"_s);
    QCOMPARE(textBox->text(), control<QLineEdit>(box.toLatin1().constData())->text());
    QVERIFY(textBox->text().contains(copied));
}

void tst_Console::textBoxTyping_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("expected");
    QTest::newRow("the grey panel takes typing") << u"Text17"_s << u"typed"_s;
    QTest::newRow("Stop's border takes typing") << u"Text22"_s << u"typed"_s;
    QTest::newRow("a locked line does not") << u"Text15"_s << u"Tarvik Data Acquisition System"_s;
}

void tst_Console::textBoxTyping()
{
    QFETCH(QString, box);
    QFETCH(QString, expected);
    auto *textBox = control<TextBox>(box.toLatin1().constData());
    // The click lands three pixels in, inside the narrow strip of border that Stop's box shows
    // around the button, so the box gets the click and not the button in front of it.
    QTest::mouseClick(textBox, Qt::LeftButton, {}, inside(textBox, 3));
    QTest::keyClicks(QApplication::focusWidget(), u"typed"_s);
    QCOMPARE(textBox->text(), expected);
    // Typing goes into the line edit, and the box must report the same text; both are checked
    // because the rest of the program may read either.
    QCOMPARE(control<QLineEdit>(box.toLatin1().constData())->text(), expected);
    QVERIFY(calls().isEmpty());
}

void tst_Console::spaceAtStartActivatesExit()
{
    // Relies on EXIT having the focus in a new window: a space pressed straight after start-up
    // ends the program with status 0 and makes no driver call.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QCOMPARE(m_endStatus, std::optional<int>(0));
    QVERIFY(calls().isEmpty());
}

void tst_Console::enterPressesFocusedButton_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    QTest::addColumn<QStringList>("expectedCalls");
    QTest::addColumn<bool>("ends");
    QTest::addColumn<bool>("opensHelp");
    const int ret = Qt::Key_Return;
    const int enter = Qt::Key_Enter;
    QTest::newRow("Return on EXIT") << u"btnExit"_s << ret << QStringList{} << true << false;
    QTest::newRow("keypad Enter on EXIT") << u"btnExit"_s << enter << QStringList{} << true << false;
    QTest::newRow("Return on Stop") << u"btnStop"_s << ret << QStringList{u"EX_Stop"_s} << false << false;
    QTest::newRow("keypad Enter on HELP") << u"Command7"_s << enter << QStringList{} << false << true;
}

void tst_Console::enterPressesFocusedButton()
{
    QFETCH(QString, button);
    QFETCH(int, key);
    QFETCH(QStringList, expectedCalls);
    QFETCH(bool, ends);
    QFETCH(bool, opensHelp);
    QWidget *target = control(button.toLatin1().constData());
    target->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget(), target);
    // The keypad's key differs from Return both in its code and in its modifier, so a handler that
    // accepts an unmodified key alone would miss it.
    const Qt::KeyboardModifiers modifiers = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    QTest::keyClick(target, Qt::Key(key), modifiers);
    QCOMPARE(calls(), expectedCalls);
    QCOMPARE(m_endStatus.has_value(), ends);
    QCOMPARE(m_window->helpWindow() != nullptr, opensHelp);
    // A held key repeats its press: only the first one clicks.
    if (!ends && !opensHelp) {
        // The final `true` marks the event as auto-repeat. It is sent directly because keyClick()
        // makes fresh presses. Rows that end the program or open HELP skip this part, since the
        // first press has already changed which window is there to take keys.
        QKeyEvent repeat(QEvent::KeyPress, key, modifiers, QString(), true);
        QApplication::sendEvent(target, &repeat);
        QCOMPARE(calls(), expectedCalls);
    }
}

void tst_Console::logOperations()
{
    // The caret of a new log is at 0, so the typed letters come before the prompt, while
    // AppendLine() adds a line break and its text at the very end wherever the caret is.
    QTest::keyClicks(log(), u"typed"_s);
    m_window->AppendLine(u"next"_s);
    QCOMPARE(log()->text(), u"typedclick the  Run  button to start . . .\r\nnext"_s);

    m_window->ScrollText();
    QCOMPARE(log()->selStart(), log()->text().size());

    m_window->ReplaceLog(u"fresh"_s);
    QCOMPARE(log()->text(), u"fresh"_s);
    QCOMPARE(log()->selStart(), 0);

    // An empty log is the edge case for scrolling to the end: the end is position 0.
    m_window->ReplaceLog(QString());
    m_window->ScrollText();
    QCOMPARE(log()->selStart(), 0);

    // A line break the operator types reads back as CR LF and counts twice.
    m_window->ReplaceLog(u"a"_s);
    QTest::keyClick(log(), Qt::Key_End);
    QTest::keyClick(log(), Qt::Key_Return);
    QTest::keyClicks(log(), u"b"_s);
    QCOMPARE(log()->text(), u"a\r\nb"_s);
    m_window->ScrollText();
    // The text "a\r\nb" has 1 + 2 + 1 = 4 characters, so the end is 4 and not 3, although the
    // editor holds the break as one position.
    QCOMPARE(log()->selStart(), 4);
}

void tst_Console::busyPanelWhileStarting()
{
    bool looked = false;
    // Runs inside the fake's EX_Run, while the console is blocked in the driver call. A failing
    // QVERIFY in a lambda returns from that lambda alone; the test is marked failed but carries
    // on. `looked` shows that the hook ran at all.
    g_runHook = [&] {
        looked = true;
        QWidget *panel = control("frmBusy");
        QVERIFY(panel->isVisible());
        QCOMPARE(panel->pos(), QPoint(2, 120));
        QCOMPARE(log()->text(), kStarting);
        QCOMPARE(log()->selStart(), 0);
        // In front of everything it covers, so a click there reaches only it.
        for (const char *covered : {"btnRun", "btnStop", "ComboCOM", "btnExit", "Command7"}) {
            QWidget *target = control(covered);
            // Asks the window which child is topmost at the centre of each covered control. The
            // answer may be the panel or something on it, such as a label, hence the ancestor
            // test.
            QWidget *hit = m_window->childAt(target->mapTo(m_window.get(), target->rect().center()));
            QVERIFY2(hit == panel || panel->isAncestorOf(hit), covered);
        }
        QVERIFY(m_window->childAt(log()->mapTo(m_window.get(), log()->rect().center())) != panel);
    };
    // No result is queued for either call, so the test relies on the fake answering non-zero by
    // default: the run starts, and one Stop ends it.
    clickRunThen([this] {
        QVERIFY(!control("frmBusy")->isVisible());
        clickStop();
    });
    QVERIFY(looked);
}

void tst_Console::inputQueuedWhileStarting_data()
{
    // Clicks made while the driver call blocks reach the event loop only
    // after it returns; each lands where the panel stood then.
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("expectedCalls");
    QTest::addColumn<bool>("caretPlaced");
    const QStringList runOnly{u"EX_Run"_s};
    QTest::newRow("Stop") << u"btnStop"_s << runOnly << false;
    QTest::newRow("Run") << u"btnRun"_s << runOnly << false;
    QTest::newRow("EXIT") << u"btnExit"_s << runOnly << false;
    QTest::newRow("HELP") << u"Command7"_s << runOnly << false;
    QTest::newRow("port selector") << u"ComboCOM"_s << runOnly << false;
    QTest::newRow("the log, not covered") << u"txtMsgs"_s << runOnly << true;
}

void tst_Console::inputQueuedWhileStarting()
{
    QFETCH(QString, target);
    QFETCH(QStringList, expectedCalls);
    QFETCH(bool, caretPlaced);
    QWidget *widget = control(target.toLatin1().constData());
    // A scroll area takes its mouse input through its viewport, so a click meant for the log has
    // to be posted there.
    if (auto *log = qobject_cast<MessageLog *>(widget))
        widget = log->viewport();
    // Posting, instead of sending, imitates a click made during the blocking call: the events wait
    // in the queue until EX_Run has returned. The button state differs between the two because it
    // describes the buttons after the event, which is none once the left one is released. The
    // event loop deletes the posted events.
    g_runHook = [widget] {
        const QPointF at = QPointF(widget->rect().center());
        const QPointF global = widget->mapToGlobal(at);
        for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QCoreApplication::postEvent(
                widget,
                new QMouseEvent(type, at, global, Qt::LeftButton,
                                type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier));
        }
    };
    bool waited = false;
    clickRunThen([&] {
        waited = true;
        // By the time this step runs, the queued click has been dispatched and must have had no
        // effect: no second EX_Run, no EX_Stop, no end, no HELP and no open list. The Stop clicked
        // further down is the first one the driver sees.
        QCOMPARE(calls(), expectedCalls);
        QVERIFY(!m_endStatus);
        QVERIFY(!m_window->helpWindow());
        QVERIFY(!control<QComboBox>("ComboCOM")->view()->isVisible());
        // Run left the caret at the end of its message; a click moves it.
        QCOMPARE(log()->selStart() != log()->text().size(), caretPlaced);
        m_fake.queue("EX_Stop", 1);
        clickStop();
    });
    QVERIFY2(waited, "the Run handler ended before its wait");
    QCOMPARE(calls(), expectedCalls + QStringList{u"EX_Stop"_s});
}

void tst_Console::runThenStop_data()
{
    QTest::addColumn<int>("runResult");
    // One result for each click on Stop. A zero is a refusal and keeps the run waiting, so the
    // list must end in a non-zero value, or the row would be ended by the watchdog of clickRun().
    QTest::addColumn<QList<int>>("stopResults");
    QTest::addColumn<QString>("logWhileWaiting");
    QTest::addColumn<QString>("finalLog");

    const QString stopped = u"\r\nSTOPPED\r\n"_s + kRunPrompt;
    const QString refused = u"\r\nDid NOT STOP\r\n"_s + kRunPrompt;
    QTest::newRow("started, stopped") << 1 << QList<int>{1} << kStarted << kStarted + stopped;
    // Success is any non-zero byte, not just 1; 255 is the largest that the entry point's unsigned
    // char can return.
    QTest::newRow("started, any non-zero result") << 7 << QList<int>{255} << kStarted << kStarted + stopped;
    QTest::newRow("started, stop refused, stopped")
        << 1 << QList<int>{0, 1} << kStarted << kStarted + refused + stopped;
    QTest::newRow("failed start, stopped") << 0 << QList<int>{1} << kFailed << kFailed + stopped;
    // Each refusal adds its own lines, so the results 0, 0, 1 give the failed-start text, two
    // refusals and one STOPPED, from one EX_Run and three EX_Stop calls.
    QTest::newRow("failed start, stop refused twice, stopped")
        << 0 << QList<int>{0, 0, 1} << kFailed << kFailed + refused + refused + stopped;
}

void tst_Console::runThenStop()
{
    QFETCH(int, runResult);
    QFETCH(QList<int>, stopResults);
    QFETCH(QString, logWhileWaiting);
    QFETCH(QString, finalLog);
    const bool started = runResult != 0;

    // Results are queued per entry point and handed out in order, so the whole sequence can be set
    // up before Run is clicked.
    m_fake.queue("EX_Run", static_cast<unsigned char>(runResult));
    for (int result : stopResults)
        m_fake.queue("EX_Stop", static_cast<unsigned char>(result));

    clickRunThen([&] {
        QVERIFY(m_window->isRunning());
        QCOMPARE(log()->text(), logWhileWaiting);
        QCOMPARE(log()->selStart(), logWhileWaiting.size());
        QVERIFY(!control("frmBusy")->isVisible());
        // After a failed start the handler still waits for Stop, and isRunning() is true as well.
        // What differs is that the indicators stay hidden and the port selector stays usable.
        for (const char *indicator : {"Label3", "Label4", "Line1"})
            QCOMPARE(control(indicator)->isVisible(), started);
        QCOMPARE(control("ComboCOM")->isEnabled(), !started);
        QCOMPARE(control("Label5")->isEnabled(), !started);

        for (int i = 0; i < stopResults.size(); ++i) {
            clickStop();
            // Each click is handled at once, so the state can be checked straight after it. A
            // refused Stop already hides the indicators while the run goes on waiting; only the
            // click with the non-zero result ends it.
            const bool last = i == stopResults.size() - 1;
            QCOMPARE(m_window->isRunning(), !last);
            for (const char *indicator : {"Label3", "Label4", "Line1"})
                QVERIFY(!control(indicator)->isVisible());
        }
    });

    QVERIFY(!m_window->isRunning());
    QCOMPARE(log()->text(), finalLog);
    QCOMPARE(log()->selStart(), finalLog.size());
    // The selector is never enabled again by the console.
    QCOMPARE(control("ComboCOM")->isEnabled(), !started);
    QCOMPARE(control("Label5")->isEnabled(), !started);
    QStringList expectedCalls{u"EX_Run"_s};
    for (int i = 0; i < stopResults.size(); ++i)
        expectedCalls << u"EX_Stop"_s;
    // Counting the calls shows that each click reached the driver exactly once, with no retry
    // after a refusal.
    QCOMPARE(calls(), expectedCalls);
}

void tst_Console::stopWithoutRun_data()
{
    QTest::addColumn<int>("stopResult");
    QTest::addColumn<QString>("firstLine");
    QTest::newRow("stopped") << 1 << u"STOPPED"_s;
    QTest::newRow("did not stop") << 0 << u"Did NOT STOP"_s;
}

void tst_Console::stopWithoutRun()
{
    QFETCH(int, stopResult);
    QFETCH(QString, firstLine);
    m_fake.queue("EX_Stop", static_cast<unsigned char>(stopResult));
    clickStop();
    // Without a run the Stop messages are added to the start prompt, which stays in place, and the
    // selector is not locked.
    QCOMPARE(log()->text(), kStartPrompt + u"\r\n"_s + firstLine + u"\r\n"_s + kRunPrompt);
    QCOMPARE(calls(), QStringList{u"EX_Stop"_s});
    QVERIFY(!m_window->isRunning());
    QVERIFY(control("ComboCOM")->isEnabled());
}

void tst_Console::nestedRunEndsWithOneStop()
{
    // Records the order in which the steps finish. The innermost goes first: the single Stop is
    // handled, then the inner Run handler returns, then the outer one.
    QStringList order;
    // The first Run takes the 1 and shows the started text; the nested one takes the 0 and
    // replaces that text with the failed one. This is why the final log holds nothing of the first
    // run.
    m_fake.queue("EX_Run", 1);
    m_fake.queue("EX_Run", 0);
    clickRunThen([&] {
        QCOMPARE(log()->text(), kStarted);
        // A second Run inside the first one's wait: it starts again and
        // waits in a loop of its own.
        onceWaiting([&] {
            QCOMPARE(log()->text(), kFailed);
            QCOMPARE(calls(), (QStringList{u"EX_Run"_s, u"EX_Run"_s}));
            clickStop();
            order << u"stopped"_s;
        });
        // Clicked directly and after the inner step has been scheduled, because this call does not
        // return until the nested run has ended. The watchdog started by the outer clickRun()
        // keeps ticking in the nested loop and covers this wait too.
        QTest::mouseClick(control<QPushButton>("btnRun"), Qt::LeftButton);
        order << u"inner Run returned"_s;
    });
    order << u"outer Run returned"_s;
    QCOMPARE(order, (QStringList{u"stopped"_s, u"inner Run returned"_s, u"outer Run returned"_s}));
    QCOMPARE(calls(), (QStringList{u"EX_Run"_s, u"EX_Run"_s, u"EX_Stop"_s}));
    QCOMPARE(log()->text(), kFailed + u"\r\nSTOPPED\r\n"_s + kRunPrompt);
}

void tst_Console::secondRunKeepsSelectorLocked()
{
    clickRunThen([this] { clickStop(); });
    // The first run had no queued result and started, which locked the selector. This failed start
    // would leave a fresh selector enabled, so the checks show that the earlier lock is not
    // undone; the Down key then reaches no driver call.
    m_fake.queue("EX_Run", 0);
    clickRunThen([this] {
        QCOMPARE(log()->text(), kFailed);
        QVERIFY(!control("ComboCOM")->isEnabled());
        QVERIFY(!control("Label5")->isEnabled());
        QTest::keyClick(control("ComboCOM"), Qt::Key_Down);
        clickStop();
    });
    QCOMPARE(calls(), (QStringList{u"EX_Run"_s, u"EX_Stop"_s, u"EX_Run"_s, u"EX_Stop"_s}));
}

void tst_Console::portChoice_data()
{
    // Steps: "list N" chooses row N (0-based) with the mouse in the open
    // list, "listkey N" moves to row N in the open list and presses Return,
    // "down" presses the down arrow on the closed box, "field" clicks into
    // the text field, "clear" empties it, and "type TEXT", "return" and
    // "enter" and "tab" are keys pressed wherever the focus is, as on a
    // keyboard.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expectedCalls");
    QTest::addColumn<QString>("shownText");

    // The driver receives the row, counted from 0, while the list shows numbers from 1: choosing
    // "3" sends 2.
    QTest::newRow("choose 3") << QStringList{u"list 2"_s} << QStringList{u"EX_SetCOMport 2"_s} << u"3"_s;
    QTest::newRow("choose 1, already shown") << QStringList{u"list 0"_s} << QStringList{u"EX_SetCOMport 0"_s} << u"1"_s;
    // Choosing an entry counts even when it is already shown, so the same choice made twice gives
    // two calls. Handling changes of the current row alone would lose the second.
    QTest::newRow("choose 5, then 5 again")
        << QStringList{u"list 4"_s, u"list 4"_s} << QStringList{u"EX_SetCOMport 4"_s, u"EX_SetCOMport 4"_s} << u"5"_s;
    QTest::newRow("Return in the open list")
        << QStringList{u"listkey 3"_s} << QStringList{u"EX_SetCOMport 3"_s} << u"4"_s;
    QTest::newRow("arrow on the closed box")
        << QStringList{u"down"_s, u"down"_s} << QStringList{u"EX_SetCOMport 1"_s, u"EX_SetCOMport 2"_s} << u"3"_s;
    // The click puts the caret behind the "1" shown at start, so typing 7 gives "17". Typed text
    // alone is never passed to the driver.
    QTest::newRow("typed 7") << QStringList{u"field"_s, u"type 7"_s} << QStringList{} << u"17"_s;
    QTest::newRow("typed 3 and Return") << QStringList{u"field"_s, u"clear"_s, u"type 3"_s, u"return"_s}
                                        << QStringList{} << u"3"_s;
    QTest::newRow("typed 9 and keypad Enter")
        << QStringList{u"field"_s, u"clear"_s, u"type 9"_s, u"enter"_s} << QStringList{} << u"9"_s;
    // Leaving the field with a typed entry's text is no choice either.
    QTest::newRow("typed 4, then Tab away")
        << QStringList{u"field"_s, u"clear"_s, u"type 4"_s, u"tab"_s} << QStringList{} << u"4"_s;
    QTest::newRow("choose 3, then typed 4 and Return")
        << QStringList{u"list 2"_s, u"field"_s, u"clear"_s, u"type 4"_s, u"return"_s}
        << QStringList{u"EX_SetCOMport 2"_s} << u"4"_s;
}

void tst_Console::portChoice()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expectedCalls);
    QFETCH(QString, shownText);
    auto *combo = control<PortSelector>("ComboCOM");
    // Makes the selector's field at once, so the steps run against the finished control;
    // portSelectorFirstUse() covers how it comes into being.
    QLineEdit *field = combo->field();

    for (const QString &step : steps) {
        // A step splits at its first blank: "type 7" gives the verb "type" and the argument "7",
        // and "return" gives an empty argument.
        const QString verb = step.section(u' ', 0, 0);
        const QString arg = step.section(u' ', 1);
        // Read anew for each step, because an earlier one may have moved the focus, as a click
        // into the field does.
        QWidget *focus = QApplication::focusWidget();
        if (verb == u"list" || verb == u"listkey") {
            combo->showPopup();
            QAbstractItemView *view = combo->view();
            QTRY_VERIFY(view->isVisible());
            const QModelIndex index = combo->model()->index(arg.toInt(), 0);
            if (verb == u"list") {
                QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
            } else {
                view->setCurrentIndex(index);
                QTest::keyClick(view, Qt::Key_Return);
            }
            // The list must be gone before the next step, which would otherwise send its keys or
            // clicks while the popup still takes the input.
            QTRY_VERIFY(!view->isVisible());
        } else if (verb == u"down") {
            QTest::keyClick(combo, Qt::Key_Down);
        } else if (verb == u"field") {
            // Two pixels from the right edge lies beyond the short text, so the caret ends up
            // after its last character.
            QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(field->width() - 2, field->height() / 2));
            // The box keeps the focus and hands the keys to its field.
            QVERIFY(QApplication::focusWidget() == combo || QApplication::focusWidget() == field);
        } else if (verb == u"clear") {
            field->clear();
        } else if (verb == u"type") {
            QTest::keyClicks(focus, arg);
        } else if (verb == u"tab") {
            QTest::keyClick(focus, Qt::Key_Tab);
            QVERIFY(QApplication::focusWidget() != combo && QApplication::focusWidget() != field);
        } else if (verb == u"return") {
            QTest::keyClick(focus, Qt::Key_Return);
        } else if (verb == u"enter") {
            QTest::keyClick(focus, Qt::Key_Enter, Qt::KeypadModifier);
        } else {
            QFAIL(qPrintable(u"unknown step "_s + step));
        }
    }
    QCOMPARE(calls(), expectedCalls);
    QCOMPARE(combo->currentText(), shownText);
    // An editable combo box in Qt by default adds a typed entry to its list on Return. The count
    // staying at 5 shows that this does not happen here.
    QCOMPARE(combo->count(), 5);
    QCOMPARE(log()->text(), kStartPrompt);
}

void tst_Console::portChoiceWhileWaitingAfterFailedStart()
{
    m_fake.queue("EX_Run", 0);
    clickRunThen([this] {
        // A failed start leaves the selector enabled, so Down moves from row 0 to row 1 and
        // reaches the driver between EX_Run and EX_Stop.
        QTest::keyClick(control("ComboCOM"), Qt::Key_Down);
        clickStop();
    });
    QCOMPARE(calls(), (QStringList{u"EX_Run"_s, u"EX_SetCOMport 1"_s, u"EX_Stop"_s}));
}

void tst_Console::portSelectorFirstUse_data()
{
    QTest::addColumn<QString>("use");
    QTest::addColumn<QStringList>("expectedCalls");
    QTest::addColumn<QString>("shownText");
    QTest::newRow("Backtab from EXIT") << u"backtab"_s << QStringList{} << u"1"_s;
    QTest::newRow("click into the field") << u"field"_s << QStringList{} << u"1"_s;
    QTest::newRow("click on the arrow, then Return on an entry")
        << u"arrow"_s << QStringList{u"EX_SetCOMport 3"_s} << u"4"_s;
    QTest::newRow("down arrow key") << u"down"_s << QStringList{u"EX_SetCOMport 1"_s} << u"2"_s;
    QTest::newRow("pointer entering") << u"enter"_s << QStringList{} << u"1"_s;
    QTest::newRow("text dragged over it") << u"drag"_s << QStringList{} << u"1"_s;
}

void tst_Console::portSelectorFirstUse()
{
    QFETCH(QString, use);
    QFETCH(QStringList, expectedCalls);
    QFETCH(QString, shownText);
    auto *combo = control<PortSelector>("ComboCOM");
    QVERIFY(!combo->hasField());
    // The selector has no field yet, so the style is asked where an editable combo box would have
    // one. This gives points to click before the field exists, and the geometry that it must take
    // up afterwards.
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.editable = true;
    const QRect fieldArea =
        combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
    const QRect arrowArea =
        combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, combo);
    // Declared outside the branch that needs it because the drag event keeps a pointer to the data
    // and does not own it.
    QMimeData dragged;
    dragged.setText(u"2"_s);
    if (use == u"backtab"_s) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    } else if (use == u"field"_s) {
        QTest::mouseClick(combo, Qt::LeftButton, {}, QPoint(fieldArea.right() - 1, fieldArea.center().y()));
    } else if (use == u"arrow"_s) {
        QTest::mouseClick(combo, Qt::LeftButton, {}, arrowArea.center());
        QAbstractItemView *view = combo->view();
        QTRY_VERIFY(view->isVisible());
        // A click right after the list opened would be taken for the
        // opening click's release: Return chooses.
        view->setCurrentIndex(combo->model()->index(3, 0));
        QTest::keyClick(view, Qt::Key_Return);
        QTRY_VERIFY(!view->isVisible());
    } else if (use == u"down"_s) {
        QTest::keyClick(combo, Qt::Key_Down);
    } else if (use == u"enter"_s) {
        const QPointF at(fieldArea.center());
        // An enter event carries the same point in three systems: the widget's, its window's and
        // the screen's. It is sent directly, so the real pointer does not have to move.
        QEnterEvent enter(at, combo->mapTo(m_window.get(), at), combo->mapToGlobal(at));
        QApplication::sendEvent(combo, &enter);
    } else {
        QDragEnterEvent drag(fieldArea.center(), Qt::CopyAction, &dragged, Qt::LeftButton, {});
        QApplication::sendEvent(combo, &drag);
        // Unless the drag is accepted on entering, Qt offers the widget no drop, so the field has
        // to be ready this early.
        QVERIFY(drag.isAccepted());
    }

    QVERIFY(combo->hasField());
    QLineEdit *field = combo->lineEdit();
    QVERIFY(field);
    QVERIFY(field->isVisible());
    QCOMPARE(field->geometry(), fieldArea);
    QCOMPARE(field->text(), shownText);
    QCOMPARE(calls(), expectedCalls);
    QCOMPARE(combo->currentText(), shownText);
    QCOMPARE(combo->count(), 5);
    // Nothing typed picks an entry: no completion in the field.
    QVERIFY(!field->completer());
    // Backtab and the two clicks bring the focus along. The down key is sent straight to the
    // selector without focusing it, and hovering or dragging moves no focus, so EXIT must still
    // have it in those rows.
    const bool focused = use == u"backtab"_s || use == u"field"_s || use == u"arrow"_s;
    if (focused) {
        // The selector has the focus and hands the keys to its field.
        QCOMPARE(QApplication::focusWidget(), combo);
        QVERIFY(field->hasFocus());
    } else {
        QCOMPARE(QApplication::focusWidget(), control("btnExit"));
    }
    if (use == u"backtab"_s)
        QCOMPARE(field->selectedText(), shownText);
    if (use == u"field"_s) {
        // The click's caret: at the text's end, as the field places it.
        QCOMPARE(field->selectedText(), QString());
        QCOMPARE(field->cursorPosition(), int(shownText.size()));
    }
    // Typing then goes into the field.
    if (use != u"enter"_s && use != u"drag"_s) {
        // End first drops any selection, such as the one Backtab makes, so that the 7 is appended:
        // "1" becomes "17", and after the arrow row "4" becomes "47". The call list stays as it
        // was, since typing chooses nothing.
        QTest::keyClick(combo, Qt::Key_End);
        QTest::keyClicks(combo, u"7"_s);
        QCOMPARE(field->text(), shownText + u"7"_s);
        QCOMPARE(calls(), expectedCalls);
    }
}

void tst_Console::idleWindowStopsPainting()
{
    // Drawing a control must not ask for its drawing again: once the window
    // has been drawn, an idle window draws nothing more.
    struct PaintCount : QObject {
        int paints = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            // An UpdateRequest is counted along with Paint because it already shows that something
            // asked for a redraw.
            if (event->type() == QEvent::Paint || event->type() == QEvent::UpdateRequest)
                ++paints;
            return false;
        }
    } count;
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // Leaves time for the drawing that follows the first exposure. The filter goes on after that
    // and watches 300 ms; as it sits on the application, it sees the events of every widget,
    // including those inside controls.
    QTest::qWait(100);
    qApp->installEventFilter(&count);
    QTest::qWait(300);
    qApp->removeEventFilter(&count);
    QCOMPARE(count.paints, 0);
}

void tst_Console::wheelOnSelector_data()
{
    QTest::addColumn<bool>("focused");
    QTest::addColumn<QStringList>("expectedCalls");
    QTest::addColumn<QString>("shownText");
    QTest::newRow("focused") << true << QStringList{u"EX_SetCOMport 1"_s} << u"2"_s;
    QTest::newRow("pointer passing over it") << false << QStringList{} << u"1"_s;
}

void tst_Console::wheelOnSelector()
{
    QFETCH(bool, focused);
    QFETCH(QStringList, expectedCalls);
    QFETCH(QString, shownText);
    auto *combo = control<QComboBox>("ComboCOM");
    if (focused)
        combo->setFocus(Qt::TabFocusReason);
    const QPointF at(combo->rect().center());
    // An angle delta of -120 is one notch of an ordinary wheel towards the user, which moves the
    // choice down by one row: from "1" to "2", sent to the driver as row 1.
    QWheelEvent down(at, combo->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
    // Sent directly to the selector, so the unfocused row tests what the selector does with the
    // event: nothing may change merely because the pointer is over it.
    QApplication::sendEvent(combo, &down);
    QCOMPARE(calls(), expectedCalls);
    QCOMPARE(combo->currentText(), shownText);
    // The wheel does not take the focus away from EXIT either.
    if (!focused)
        QCOMPARE(QApplication::focusWidget(), control("btnExit"));
}

void tst_Console::testCommand()
{
    auto *test = control<QPushButton>("btnTest");
    QVERIFY(!test->isVisible());
    QCOMPARE(test->text(), u"vok test"_s);
    // The button is hidden, so no mouse click could reach it; click() still emits its signal. The
    // command must pass 1 to the driver and leave no trace in the log.
    test->click();
    QCOMPARE(calls(), QStringList{u"EX_SetRemoteAverage 1"_s});
    QCOMPARE(log()->text(), kStartPrompt);
    QVERIFY(!test->isVisible());
}

void tst_Console::helpChangesNothing()
{
    auto *help = control<QPushButton>("Command7");
    QTest::mouseClick(help, Qt::LeftButton);
    frmHelp *window = m_window->helpWindow();
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY(window->findChild<QPlainTextEdit *>()->isReadOnly());
    QVERIFY(window->findChild<QPlainTextEdit *>()->toPlainText().contains(u"dialout"_s));

    QTest::mouseClick(help, Qt::LeftButton);
    // A second click must reuse the open window and not make another; comparing the pointers shows
    // this.
    QCOMPARE(m_window->helpWindow(), window);
    QCOMPARE(log()->text(), kStartPrompt);
    QVERIFY(!m_window->isRunning());
    QVERIFY(calls().isEmpty());
    QVERIFY(!Module1BindingTestAccess::isLibraryLoaded() || calls().isEmpty());

    QTest::mouseClick(control<QPushButton>("btnExit"), Qt::LeftButton);
    // Ending the program also takes down HELP, which leaves helpWindow() null although m_window
    // itself is still alive.
    QVERIFY(!m_window->helpWindow());
}

void tst_Console::otherWindowsKeepApplicationFont()
{
    // The console window's controls are made with its font standing in for
    // the application's; the diagnostics window, made before them, and
    // HELP, made later, draw in the application's own.
    closeWindow();
    // The font is read while no console window exists, because init() has already opened one. A
    // font left changed by the constructor would then show up as a difference from this copy.
    const QFont application = QApplication::font();
    openWindow([this](int status) { m_endStatus = status; });
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    // If both fonts were equal, the comparisons below would hold whatever the console did, so the
    // test demands a difference first.
    QVERIFY2(application != m_window->font(), "the test needs a window font other than the application's");
    QCOMPARE(QApplication::font(), application);
    QCOMPARE(m_window->debugWindow()->font(), application);
    QTest::mouseClick(control<QPushButton>("Command7"), Qt::LeftButton);
    QVERIFY(m_window->helpWindow());
    QCOMPARE(m_window->helpWindow()->font(), application);
    QCOMPARE(QFontInfo(m_window->helpWindow()->font()).family(), QFontInfo(application).family());
}

void tst_Console::exitUnloadsWindows_data()
{
    QTest::addColumn<bool>("closeFrame");
    QTest::newRow("EXIT") << false;
    QTest::newRow("closing the frame") << true;
}

void tst_Console::exitUnloadsWindows()
{
    QFETCH(bool, closeFrame);
    // A QPointer turns null when its object is deleted. The diagnostics window has no parent to
    // delete it, so the null found after the exit shows that the console itself disposes of it.
    QPointer<frmDebug> debug = m_window->debugWindow();
    QVERIFY(debug);
    if (closeFrame)
        m_window->close();
    else
        QTest::mouseClick(control<QPushButton>("btnExit"), Qt::LeftButton);
    // EXIT and closing the frame must end alike: status 0 through the callback, the window hidden
    // and no call to the driver, not even a Stop.
    QCOMPARE(m_endStatus, std::optional<int>(0));
    QVERIFY(!m_window->isVisible());
    QVERIFY(!debug);
    QVERIFY(calls().isEmpty());
}

void tst_Console::diagnosticsWindow()
{
    frmDebug *debug = m_window->debugWindow();
    QVERIFY(debug);
    QVERIFY(!debug->isVisible());
    QVERIFY(debug->parent() == nullptr);
    QCOMPARE(debug->pos(), QPoint(1, 1));
    QCOMPARE(debug->size(), QSize(491, 319));
    QCOMPARE(debug->windowTitle(), u" Used for in-house troubleshooting"_s);
    // Never shown, yet its native window exists, with its caption, at its place.
    QVERIFY(debug->testAttribute(Qt::WA_WState_Created));
    QVERIFY(debug->windowHandle());
    QCOMPARE(debug->windowHandle()->title(), u" Used for in-house troubleshooting"_s);
    QCOMPARE(debug->windowHandle()->framePosition(), QPoint(1, 1));
    QVERIFY(!debug->windowHandle()->isVisible());
    const Qt::WindowFlags flags = debug->windowFlags();
    // This hint switches off the default set of title-bar buttons, which makes the absence of the
    // three that follow meaningful.
    QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
    QVERIFY(!flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));

    // All rows share two object names, so a lookup by name finds every label of a kind, and the
    // count must equal kRows.
    const auto numbers = debug->findChildren<QLabel *>(u"Lbl_Number"_s);
    const auto infos = debug->findChildren<QLabel *>(u"Lbl_info"_s);
    QCOMPARE(numbers.size(), frmDebug::kRows);
    QCOMPARE(infos.size(), frmDebug::kRows);
    for (int i = 0; i < frmDebug::kRows; ++i) {
        QLabel *number = debug->Lbl_Number(i);
        QLabel *info = debug->Lbl_info(i);
        // The caption counts from 1 and the stored index from 0: the first row shows "1" and has
        // index 0.
        QCOMPARE(number->text(), QString::number(i + 1));
        QCOMPARE(number->property("index").toInt(), i);
        QCOMPARE(info->text(), u"----"_s);
        QCOMPARE(info->size(), QSize(433, 17));
        // Each row reads left to right: its number, then its information.
        QVERIFY(number->geometry().right() < info->geometry().left());
        QVERIFY(qAbs(number->y() - info->y()) <= 2);
        if (i > 0)
            QVERIFY(number->y() > debug->Lbl_Number(i - 1)->y());
    }
    // Setting it up left the focus on the console's EXIT.
    QCOMPARE(QApplication::focusWidget(), control("btnExit"));
}

void tst_Console::bindingErrors_data()
{
    QTest::addColumn<QString>("library");
    QTest::addColumn<QString>("entryPoint");
    QTest::addColumn<QStringList>("messageParts");

    // The directory is a string literal defined by the build and joined to the file name at
    // compile time. Several rows show that this library lacks the entry point they ask for;
    // bindingErrors() also calls EX_Run, which it has.
    const QString runOnly = QStringLiteral(TARVIK_FAKE_DRIVER_RUN_ONLY_DIR "/Tarvik_SP.so");
    QTest::newRow("missing library") << u"/nonexistent/Tarvik_SP.so"_s << u"EX_Run"_s
                                     << QStringList{u"Cannot load the driver library \"/nonexistent/Tarvik_SP.so\""_s,
                                                    u"No such file"_s};
    QTest::newRow("missing EX_Stop") << runOnly << u"EX_Stop"_s
                                     << QStringList{u"has no entry point \"EX_Stop\""_s, runOnly};
    QTest::newRow("missing EX_SetCOMport")
        << runOnly << u"EX_SetCOMport"_s << QStringList{u"has no entry point \"EX_SetCOMport\""_s};
    QTest::newRow("missing EX_SetRemoteAverage")
        << runOnly << u"EX_SetRemoteAverage"_s << QStringList{u"has no entry point \"EX_SetRemoteAverage\""_s};
}

void tst_Console::bindingErrors()
{
    QFETCH(QString, library);
    QFETCH(QString, entryPoint);
    QFETCH(QStringList, messageParts);

    DriverLibrary driver(library.toStdString());
    // Constructing the object does not load anything, even for a path that does not exist. The
    // error appears with the first call, so a wrong path cannot stop the console from starting.
    QVERIFY(!driver.isLoaded());
    const std::function<unsigned char()> calls[] = {
        [&] { return driver.run(); },
        [&] { return driver.stop(); },
        [&] { return driver.setComPort(1); },
        [&] { return driver.setRemoteAverage(1); },
    };
    // Must stay in the same order as `calls` above, since a name's position here picks the
    // function there. A name missing from this list would give the index -1.
    const QStringList names{u"EX_Run"_s, u"EX_Stop"_s, u"EX_SetCOMport"_s, u"EX_SetRemoteAverage"_s};
    QString message;
    // If nothing is thrown, `message` stays empty and the first expected part is reported as
    // missing, so a call that wrongly succeeds fails the test as well.
    try {
        calls[names.indexOf(entryPoint)]();
    } catch (const DriverBindingError &error) {
        message = QString::fromStdString(error.what());
    }
    for (const QString &part : messageParts)
        QVERIFY2(message.contains(part), qPrintable(message));
    // The failure repeats: nothing half-bound is cached.
    QVERIFY_THROWS_EXCEPTION(DriverBindingError, calls[names.indexOf(entryPoint)]());
    if (library.contains(u"run_only"_s)) {
        // The entry point it has still binds and works.
        QCOMPARE(driver.run(), (unsigned char)1);
    }
}

void tst_Console::terminationSignalEndsLikeExit_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGHUP") << SIGHUP;
    QTest::newRow("SIGINT") << SIGINT;
}

void tst_Console::terminationSignalEndsLikeExit()
{
    QFETCH(int, signalNumber);
    TerminationSignals termination;
    QSignalSpy received(&termination, &TerminationSignals::received);
    // The program's reaction is wired up by hand for this test. `termination` is local, so it goes
    // away again at the end of each row.
    connect(&termination, &TerminationSignals::received, m_window.get(), &frmMain::endNormally);
    QPointer<frmDebug> debug = m_window->debugWindow();

    // Delivered inside the Run handler's wait: the wait ends without a Stop.
    clickRunThen([&] { QVERIFY(::raise(signalNumber) == 0); });
    QCOMPARE(received.count(), 1);
    QCOMPARE(received.first().first().toInt(), signalNumber);
    QVERIFY(!m_window->isVisible());
    QVERIFY(!debug);
    QCOMPARE(calls(), QStringList{u"EX_Run"_s});
    // Not the EXIT path, which ends the program from inside the handler.
    QVERIFY(!m_endStatus);
}

void tst_Console::brokenPipeCostsTheWriteOnly()
{
    // In a child of its own, starting from SIGPIPE's default action.
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL);
        BrokenPipes::survive();
        int fds[2];
        // Each exit code names the step that failed: 2 for the pipe, 3 for the write, 4 for
        // starting the shell, 5 for fork or wait and 6 for a shell that outlived the signal.
        // _exit() leaves without running the exit handlers or flushing the buffers copied from the
        // test program.
        if (pipe(fds) != 0)
            _exit(2);
        ::close(fds[0]);
        // As a note to a standard error piped into a pager that was quit.
        if (::write(fds[1], "note\n", 5) != -1 || errno != EPIPE)
            _exit(3);
        // A program started from here has the default action again: it would
        // otherwise go on writing into a pipe nobody reads.
        const pid_t started = fork();
        if (started == 0) {
            // The shell sends itself SIGPIPE. With the default action it dies there; if the signal
            // were still ignored it would go on to exit 0, which is reported as 6.
            execl("/bin/sh", "sh", "-c", "kill -s PIPE $$; exit 0", static_cast<char *>(nullptr));
            _exit(4);
        }
        int status = 0;
        if (started < 0 || waitpid(started, &status, 0) != started)
            _exit(5);
        _exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE ? 0 : 6);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    // Tells the two ways of failing apart: ended by a signal means the write itself killed the
    // child, while a normal exit hands over one of the codes above.
    QVERIFY2(!WIFSIGNALED(status), qPrintable(u"ended by signal %1"_s.arg(WTERMSIG(status))));
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

// Supplies main(), which creates the QApplication and runs the slots of tst_Console. The .moc file
// has to be included after the class because Q_OBJECT is used in a source file and not in a
// header.
QTEST_MAIN(tst_Console)
#include "tst_console.moc"
