// SPDX-License-Identifier: MIT
// The console window's layout and its event handlers: start-up, the message
// log, Run and Stop with the running flag and the wait loop, the port
// selector, the hidden test command, HELP and EXIT.
#include "console/frmMain.h"

#include "console/BusyPanelShield.h"
#include "console/CommandButton.h"
#include "console/GraphicalButton.h"
#include "console/MessageLog.h"
#include "console/PortSelector.h"
#include "console/RunMessages.h"
#include "console/RunWait.h"
#include "console/TextBox.h"
#include "console/help/frmHelp.h"
#include "console/session/DriverMessages.h"
#include "diagnostics/frmDebug.h"
#include "driver/Module1.h"
#include "twips/Twips.h"

#include <QApplication>
#include <QBitmap>
#include <QCloseEvent>
#include <QCursor>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

const QString frmMain::kStartPrompt = QStringLiteral("click the  Run  button to start . . .");
const QString frmMain::kStarting = QStringLiteral("STARTING RUN -  w a i t . . .  .  .   .");
const QString frmMain::kStarted = QStringLiteral("STARTED\r\n"
                                                 "Acquiring data and logging to disk file\r\n"
                                                 "    click  'STOP'  to stop the run ");
const QString frmMain::kFailedToStart = QStringLiteral("\r\n"
                                                       "FAILED TO START\r\n"
                                                       "    click  'HELP'  button to find solutions ");
const QString frmMain::kStopped = QStringLiteral("STOPPED");
const QString frmMain::kDidNotStop = QStringLiteral("Did NOT STOP");
const QString frmMain::kRunPrompt = QStringLiteral("click the RUN button to start . . .  .  .   .");
const QString frmMain::kRunEnded = QStringLiteral("RUN ENDED: ");
const QString frmMain::kStopPrompt = QStringLiteral("    click  'STOP'  to stop the run ");
const QString frmMain::kNoData = QStringLiteral("NO DATA: ");
const QString frmMain::kDataAgain = QStringLiteral("DATA AGAIN: ");

namespace {

// ---------------------------------------------------------------------------
// The layout, in the units of the window's design: twips from the top-left
// corner of the container's client area, colours as 0x00BBGGRR. Listed front
// to back within each container: where controls overlap, the one listed
// first lies in front. This table is the one place to see or change it.

enum class Kind {
    Button,          // command button
    GraphicalButton, // command button that paints its back colour
    Frame,           // frame with a border, no caption
    PlainFrame,      // frame with neither border nor caption
    Label,
    TextBox,         // editable single-line text box
    LockedTextBox,   // read-only single-line text box
    LockedPlainText, // read-only, no border
    MultiLineLog,    // the message log
    DropDownCombo,   // editable drop-down combo box
    Line,            // geometry is (x1, y1, x2, y2)
};

constexpr unsigned kButtonFace = 0x8000000F; // the system's button-face colour

struct FontLook {
    const char *face;
    qreal points;
    bool bold;
};

const FontLook kSans825Bold{"MS Sans Serif", 8.25, true};
const FontLook kSans975{"MS Sans Serif", 9.75, false};
const FontLook kSans975Bold{"MS Sans Serif", 9.75, true};
const FontLook kSans12{"MS Sans Serif", 12, false};

struct ControlRow {
    const char *name;
    Kind kind;
    const char *container; // nullptr: the window itself
    int left, top, width, height;
    const char *text;
    std::optional<unsigned> back;
    std::optional<unsigned> fore;
    std::optional<FontLook> font;
    bool visible;
    bool iconPointer;
};

// One row per control reads best.
// clang-format off
const std::vector<ControlRow> &controlTable()
{
    static const std::vector<ControlRow> controls = {
        {"btnTest", Kind::Button, nullptr, 3870, 4710, 1095, 255, "vok test", {}, {}, {}, false, false},
        // Hidden until a run starts; its design position lies beyond the
        // right edge of the client area.
        {"frmBusy", Kind::Frame, nullptr, 5610, 1770, 5025, 4245, "", {}, {}, {}, false, false},
        {"Label2", Kind::Label, "frmBusy", 1530, 1170, 1995, 345, "P l e a s e    w a i t", {}, 0x00FF0000, kSans12, true, false},
        {"Label1", Kind::Label, "frmBusy", 1260, 510, 3015, 285, "---------  B U S Y ---------", {}, 0x00FF0000, kSans975Bold, true, false},
        {"frameSimpleMode", Kind::PlainFrame, nullptr, 0, 1680, 5025, 2055, "", {}, {}, {}, true, false},
        {"btnStop", Kind::GraphicalButton, "frameSimpleMode", 2910, 390, 1155, 465, "Stop", 0x008080FF, {}, {}, true, true},
        {"btnRun", Kind::GraphicalButton, "frameSimpleMode", 720, 390, 1125, 465, "Run", 0x00C0FFC0, {}, {}, true, true},
        {"Text12", Kind::TextBox, "frameSimpleMode", 660, 330, 1245, 585, "", 0x0000C000, {}, {}, true, false},
        {"Text22", Kind::TextBox, "frameSimpleMode", 2850, 330, 1275, 585, "", 0x000000C0, {}, {}, true, false},
        {"Line1", Kind::Line, "frameSimpleMode", 600, 1860, 4170, 1860, "", {}, {}, {}, false, false},
        {"Label4", Kind::Label, "frameSimpleMode", 2700, 1560, 1485, 285, "ScanLog_x.txt ", {}, 0x00C00000, kSans975Bold, false, false},
        {"Label3", Kind::Label, "frameSimpleMode", 630, 1560, 1995, 285, "Logging scan data to:", {}, 0x00C00000, kSans975, false, false},
        {"txtMsgs", Kind::MultiLineLog, nullptr, 180, 360, 4755, 1185, "", {}, {}, {}, true, false},
        {"Text7", Kind::LockedTextBox, nullptr, 90, 90, 4905, 1545, " RUNTIME MESSAGES", 0x00D0E0E0, {}, kSans825Bold, true, false},
        {"Command7", Kind::GraphicalButton, nullptr, 2460, 5580, 1185, 315, "HELP", 0x00FFC0C0, {}, {}, true, false},
        {"Text16", Kind::LockedPlainText, nullptr, 240, 5610, 1725, 195, "Last Updated: 1-5-05", kButtonFace, {}, {}, true, false},
        {"Text15", Kind::LockedPlainText, nullptr, 2130, 5160, 2595, 285, "Tarvik Data Acquisition System", kButtonFace, {}, {}, true, false},
        {"Text14", Kind::LockedPlainText, nullptr, 240, 5160, 1725, 285, "Brennock, Inc.   -----", kButtonFace, {}, {}, true, false},
        {"btnExit", Kind::GraphicalButton, nullptr, 3690, 5580, 1185, 315, "EXIT", 0x0080A0FF, {}, {}, true, false},
        {"Text17", Kind::TextBox, nullptr, 2400, 5550, 2535, 405, "", 0x00E0E0E0, {}, {}, true, false},
        {"Text13", Kind::TextBox, nullptr, 60, 5010, 4905, 945, "", kButtonFace, {}, {}, true, false},
        {"ComboCOM", Kind::DropDownCombo, nullptr, 540, 4680, 525, 315, "1", {}, {}, {}, true, false},
        {"Label5", Kind::Label, nullptr, 90, 4740, 435, 195, "COM:", {}, {}, {}, true, false},
    };
    return controls;
}
// clang-format on

const char *const kTabOrder[] = {"btnExit", "Text13", "Text14",  "Text15", "Text16", "Command7", "Text17",  "Text7",
                                 "txtMsgs", "btnRun", "btnStop", "Text12", "Text22", "btnTest",  "ComboCOM"};

const QSize kClientSize = Twips::size(5100, 6075);

// The "icon" mouse pointer: a small square within a square.
QCursor iconPointer()
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setPen(Qt::black);
    painter.setBrush(Qt::white);
    painter.drawRect(1, 1, 13, 13);
    painter.setBrush(Qt::black);
    painter.drawRect(5, 5, 5, 5);
    painter.end();
    return QCursor(pixmap, 7, 7);
}

QWidget *createControl(const ControlRow &row, QWidget *container, const QCursor &pointer)
{
    const QString text = QString::fromLatin1(row.text);
    QWidget *widget = nullptr;
    switch (row.kind) {
    case Kind::Button:
        widget = new CommandButton(text, container);
        break;
    case Kind::GraphicalButton:
        widget = new GraphicalButton(text, Twips::color(row.back.value_or(kButtonFace)), container);
        break;
    case Kind::Frame:
    case Kind::PlainFrame: {
        auto *frame = new QFrame(container);
        if (row.kind == Kind::Frame)
            frame->setFrameStyle(QFrame::Box | QFrame::Sunken);
        // Frames are opaque: the busy panel must hide what it covers.
        frame->setAutoFillBackground(true);
        widget = frame;
        break;
    }
    case Kind::Label: {
        auto *label = new QLabel(text, container);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        widget = label;
        break;
    }
    case Kind::TextBox:
    case Kind::LockedTextBox:
    case Kind::LockedPlainText: {
        // Drawn by itself until first used: the window's first paint
        // builds no line edit.
        widget = new TextBox(text, row.kind != Kind::TextBox, row.kind != Kind::LockedPlainText, container);
        break;
    }
    case Kind::MultiLineLog:
        widget = new MessageLog(container);
        break;
    case Kind::DropDownCombo:
        widget = new PortSelector(container);
        break;
    case Kind::Line: {
        auto *line = new QFrame(container);
        line->setFrameStyle(QFrame::HLine | QFrame::Plain);
        line->setLineWidth(1);
        widget = line;
        break;
    }
    }
    widget->setObjectName(QString::fromLatin1(row.name));
    if (row.kind == Kind::Line) {
        const QPoint from = Twips::point(row.left, row.top);
        const QPoint to = Twips::point(row.width, row.height);
        widget->setGeometry(from.x(), from.y(), to.x() - from.x() + 1, 1);
    } else {
        widget->setGeometry(Twips::rect(row.left, row.top, row.width, row.height));
    }

    QPalette palette = widget->palette();
    if (row.back) {
        const QColor back =
            *row.back == kButtonFace ? QApplication::palette().color(QPalette::Button) : Twips::color(*row.back);
        const bool isButton = row.kind == Kind::Button || row.kind == Kind::GraphicalButton;
        palette.setColor(isButton ? QPalette::Button : QPalette::Base, back);
    }
    if (row.fore)
        palette.setColor(QPalette::WindowText, Twips::color(*row.fore));
    widget->setPalette(palette);
    if (row.font)
        widget->setFont(Twips::font(row.font->face, row.font->points, row.font->bold));
    if (row.iconPointer)
        widget->setCursor(pointer);
    if (!row.visible)
        widget->setVisible(false);
    return widget;
}

} // namespace

frmMain::frmMain(QWidget *parent)
    : QWidget(parent), m_programEnd([](int status) {
          std::fflush(nullptr);
          std::exit(status);
      })
{
    Form_Initialize();
    buildLayout();
    Form_Load();
}

frmMain::~frmMain()
{
    delete m_debug;
    delete m_help;
}

void frmMain::Form_Initialize()
{
    m_debug = new frmDebug();
    m_debug->setUp();
    // Handed to the library when it is bound; nothing is loaded here.
    m_driverMessages = new DriverMessages(this);
    Module1::setMessageHandlers({DriverMessages::handler(), DriverMessages::handler2()});
    connect(m_driverMessages, &DriverMessages::received, this, &frmMain::driverMessage);
}

void frmMain::buildLayout()
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral(" Tarvik"));
    resize(kClientSize);
    // The layout was drawn for the 8.25 pt system font of its platform; a
    // larger desktop default would clip the texts of the fixed-size controls.
    setFont(Twips::font("MS Sans Serif", 8.25, false));

    // Each control is recorded as it is built; every later use of a name
    // goes through built(), which stops at once on a name it does not know.
    // One cursor for the controls that show it: each pixmap would be made
    // into a cursor of its own on the display.
    const QCursor pointer = iconPointer();
    // Qt's text controls lay out their empty text in the application's font
    // before they take the one they inherit: while the window's controls are
    // made, the window's font is the application's, so that no face is
    // loaded for those layouts alone.
    const QFont applicationFont = QApplication::font();
    QApplication::setFont(font());
    for (const ControlRow &row : controlTable()) {
        QWidget *container = row.container ? built<QWidget>(row.container) : this;
        const QString name = QString::fromLatin1(row.name);
        if (m_controls.contains(name))
            qFatal("frmMain: the layout lists the control %s twice", row.name);
        m_controls.insert(name, createControl(row, container, pointer));
    }
    QApplication::setFont(applicationFont);
    // Front to back: raise from the back so that the first listed ends on top.
    const auto &controls = controlTable();
    for (auto it = controls.rbegin(); it != controls.rend(); ++it)
        built<QWidget>(it->name)->raise();
    // Labels and lines are drawn on their container's surface, behind every
    // other control in it.
    for (const ControlRow &row : controls) {
        if (row.kind == Kind::Label || row.kind == Kind::Line)
            built<QWidget>(row.name)->lower();
    }

    QWidget *previous = nullptr;
    for (const char *name : kTabOrder) {
        auto *widget = built<QWidget>(name);
        if (previous)
            setTabOrder(previous, widget);
        previous = widget;
    }

    btnRun = built<QPushButton>("btnRun");
    btnStop = built<QPushButton>("btnStop");
    btnExit = built<QPushButton>("btnExit");
    btnTest = built<QPushButton>("btnTest");
    Command7 = built<QPushButton>("Command7");
    frmBusy = built<QFrame>("frmBusy");
    Line1 = built<QFrame>("Line1");
    Label3 = built<QLabel>("Label3");
    Label4 = built<QLabel>("Label4");
    Label5 = built<QLabel>("Label5");
    ComboCOM = built<PortSelector>("ComboCOM");
    txtMsgs = built<MessageLog>("txtMsgs");

    ComboCOM->addItems(
        {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4"), QStringLiteral("5")});
    ComboCOM->setCurrentIndex(0);

    connect(btnRun, &QPushButton::clicked, this, &frmMain::btnRun_Click);
    connect(btnStop, &QPushButton::clicked, this, &frmMain::btnStop_Click);
    connect(btnExit, &QPushButton::clicked, this, &frmMain::btnExit_Click);
    connect(btnTest, &QPushButton::clicked, this, &frmMain::btnTest_Click);
    connect(Command7, &QPushButton::clicked, this, &frmMain::Command7_Click);
    connect(ComboCOM, &PortSelector::entryChosen, this, &frmMain::ComboCOM_Click);
}

template <typename T> T *frmMain::built(const char *name) const
{
    QWidget *widget = m_controls.value(QString::fromLatin1(name));
    if (!widget)
        qFatal("frmMain: no control named %s in the layout", name);
    auto *typed = qobject_cast<T *>(widget);
    if (!typed)
        qFatal("frmMain: the control %s is a %s, not a %s", name, widget->metaObject()->className(),
               T::staticMetaObject.className());
    return typed;
}

void frmMain::Form_Load()
{
    ReplaceLog(kStartPrompt);
}

void frmMain::showCentred()
{
    resize(kClientSize);
    btnExit->setFocus(Qt::OtherFocusReason);
    m_centring = true;
    centreFrame();
    show();
    centreFrame();
    raise();
    activateWindow();
}

bool frmMain::event(QEvent *event)
{
    // The driver's slow preparation starts once the window has been drawn,
    // never before.
    if (!m_driverPrepared && event->type() == QEvent::Paint) {
        m_driverPrepared = true;
        QTimer::singleShot(0, this, [] { Module1::prepare(); });
    }
    // A window manager adds its frame after the window is mapped: centre
    // again once, when the frame first shows in the window's geometry.
    if (m_centring && event->type() == QEvent::Move && frameGeometry().size() != size()) {
        m_centring = false;
        centreFrame();
    }
    return QWidget::event(event);
}

void frmMain::centreFrame()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The frame is known once the window is shown; move() places the frame,
    // so the whole window, frame included, is centred.
    const QSize frame = frameGeometry().size();
    move(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, frame, screen->availableGeometry()).topLeft());
}

void frmMain::setProgramEnd(std::function<void(int)> end)
{
    m_programEnd = std::move(end);
}

void frmMain::ReplaceLog(const QString &text)
{
    txtMsgs->setText(text);
}

void frmMain::AppendLine(const QString &line)
{
    txtMsgs->setText(txtMsgs->text() + QLatin1String("\r\n") + line);
}

void frmMain::ScrollText()
{
    txtMsgs->setSelStart(int(txtMsgs->text().size()));
}

void frmMain::setLoggingIndicatorVisible(bool visible)
{
    Label3->setVisible(visible);
    Label4->setVisible(visible);
    Line1->setVisible(visible);
}

void frmMain::appendReadable(const QStringList &lines)
{
    for (const QString &line : lines)
        AppendLine(line);
    ScrollText();
    txtMsgs->scrollToLeftEdge();
}

void frmMain::driverMessage(const DriverMessage &message)
{
    switch (message.kind) {
    case DriverMessage::RunEnded:
        // The run has ended inside the library: say so and why, and stop
        // showing the logging. The running flag stays: the operator's Stop
        // ends the wait, and the second line says so.
        appendReadable({kRunEnded + RunMessages::endedText(message), kStopPrompt});
        setLoggingIndicatorVisible(false);
        m_driverMessages->setRunOpen(false);
        break;
    case DriverMessage::Stalled:
        // The run goes on: the flag, the indicator and the selector stay.
        appendReadable({kNoData + RunMessages::stalledText(message)});
        break;
    case DriverMessage::Resumed:
        appendReadable({kDataAgain + RunMessages::resumedText(message)});
        break;
    default:
        break;
    }
}

void frmMain::btnRun_Click()
{
    bRunning = true;

    frmBusy->setVisible(true);
    frmBusy->move(Twips::point(30, 1800));
    frmBusy->raise();
    // From here until the panel is hidden, a click it covers reaches only it.
    auto shield = std::make_optional<BusyPanelShield>(frmBusy);
    ReplaceLog(kStarting);
    // Let the panel and the message be drawn before the driver call blocks.
    QCoreApplication::processEvents();
    if (m_ending) {
        // A termination signal came in meanwhile: no run is started for a
        // program that is ending.
        frmBusy->setVisible(false);
        return;
    }

    if (Module1::EX_Run() != 0) {
        m_driverMessages->setRunOpen(true);
        ReplaceLog(kStarted);
        ScrollText();
        setLoggingIndicatorVisible(true);
        ComboCOM->setEnabled(false);
        Label5->setEnabled(false);
    } else {
        ReplaceLog(kFailedToStart);
        ScrollText();
    }
    // The input the operator made while the driver call blocked is still
    // queued: it was made with the panel in view, so it is dispatched while
    // the panel stands, and the panel takes the clicks it covers.
    QCoreApplication::processEvents();
    frmBusy->setVisible(false);
    shield.reset();

    // Every later click is handled in here, nested, until a Stop succeeds or
    // a termination signal ends the program.
    while (bRunning && !m_ending)
        RunWait::step();
}

void frmMain::btnStop_Click()
{
    if (Module1::EX_Stop() != 0) {
        bRunning = false;
        m_driverMessages->setRunOpen(false);
        AppendLine(kStopped);
    } else {
        AppendLine(kDidNotStop);
    }
    ScrollText();
    AppendLine(kRunPrompt);
    ScrollText();
    setLoggingIndicatorVisible(false);
}

void frmMain::ComboCOM_Click(int)
{
    const int port = ComboCOM->currentText().toInt() - 1;
    Module1::EX_SetCOMport(static_cast<unsigned char>(port));
}

void frmMain::btnTest_Click()
{
    Module1::EX_SetRemoteAverage(1);
}

void frmMain::Command7_Click()
{
    if (!m_help)
        m_help = new frmHelp(m_driverMessages);
    const QRect frame = frameGeometry();
    const QRect client = geometry();
    m_help->showHelp(frame, QMargins(client.left() - frame.left(), client.top() - frame.top(),
                                     frame.right() - client.right(), frame.bottom() - client.bottom()));
}

void frmMain::btnExit_Click()
{
    unloadAndEnd();
}

void frmMain::closeEvent(QCloseEvent *event)
{
    // Closing the frame ends the program as EXIT does; otherwise a waiting
    // Run and the hidden diagnostics window would keep it alive unseen.
    event->accept();
    unloadAndEnd();
}

void frmMain::unloadAndEnd()
{
    unloadWindows();
    // No further handler runs and a waiting Run never resumes: the program
    // ends here, without stopping a run in the driver.
    m_programEnd(EXIT_SUCCESS);
}

void frmMain::unloadWindows()
{
    hide();
    delete m_debug;
    delete m_help;
}

void frmMain::endNormally()
{
    if (m_ending)
        return;
    m_ending = true;
    unloadWindows();
    // Every waiting Run returns, then the event loop, then main: the program
    // ends through its normal return, so the driver library's own teardown
    // runs. No run is stopped in the driver, as with EXIT.
    QCoreApplication::exit(EXIT_SUCCESS);
}
