// SPDX-License-Identifier: MIT
// The HELP window, its stack of sections and its troubleshooting text.
#include "console/help/frmHelp.h"

#include "console/help/HelpMessages.h"
#include "console/help/PortsPanel.h"
#include "console/help/ViewerLauncher.h"
#include "console/session/ScanFolder.h"

#include "console/session/DriverMessages.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

// The text points to other sections by place, the serial ports and the driver's messages above it
// and the folder at the foot, so it has to change with the order the constructor lays them out in.
const QString frmHelp::kHelpText =
    QStringLiteral("If the run does not start\n"
                   "=========================\n"
                   "\n"
                   "1. The instrument\n"
                   "   Make sure the instrument is switched on and its serial cable is plugged in\n"
                   "   at both ends. A USB serial adapter must stay plugged in for the whole run.\n"
                   "   An ATmega328P board with the Tarvik firmware identifies itself as\n"
                   "   TARVIK,SP-328P,<serial>,1.0; opening its port restarts it, and it answers\n"
                   "   about a second later.\n"
                   "\n"
                   "2. The COM port\n"
                   "   Choose the port in the COM: box before clicking Run; after the first run\n"
                   "   has started the choice is fixed until the program is restarted.\n"
                   "   The Serial ports section above shows which device each COM port is and\n"
                   "   assigns a device to a port; the next Run uses it. COM1 to COM5 are\n"
                   "   /dev/ttyS0 to /dev/ttyS4 unless ~/.config/tarvik/ports.conf,\n"
                   "   /etc/tarvik/ports.conf or the environment variable TARVIK_SP_COM1 ...\n"
                   "   TARVIK_SP_COM5 names another device for that port.\n"
                   "\n"
                   "3. Permissions\n"
                   "   A \"Permission denied\" message means your account may not use the serial\n"
                   "   device. Add it to the group that owns the device (usually dialout):\n"
                   "       sudo usermod -aG dialout $USER\n"
                   "   then log out and in again.\n"
                   "\n"
                   "4. A port that is busy\n"
                   "   Only one program can use a port at a time. Close any other program (a\n"
                   "   terminal emulator, another console) that holds the port.\n"
                   "\n"
                   "5. Details\n"
                   "   The driver writes the reason for a failed start, naming the port and the\n"
                   "   device, to the standard error of the program, and a driver that passes its\n"
                   "   messages on shows it at the top of this window as well. If none is listed\n"
                   "   there, start tarvik from a terminal to read it.\n"
                   "\n"
                   "Where the scan data goes\n"
                   "========================\n"
                   "Each run writes a new file ScanLog_<n>.txt, n one more than the highest\n"
                   "number already there, in the folder named by TARVIK_SP_LOGDIR, or else in\n"
                   "the folder the program was started from. Earlier files are never\n"
                   "overwritten. Started from the desktop menu, the console uses the folder\n"
                   "Tarvik in your documents folder (else ~/Tarvik) unless TARVIK_SP_LOGDIR\n"
                   "is set. This session's folder is named at the foot of this window.\n"
                   "\n"
                   "Stopping\n"
                   "========\n"
                   "Click Stop to end a run. \"Did NOT STOP\" means the instrument did not\n"
                   "confirm the stop: the run goes on; click Stop again. EXIT ends the program\n"
                   "at once; the driver closes the scan log of a run still going.\n");

frmHelp::frmHelp(const DriverMessages *messages, QWidget *parent) : QWidget(parent, Qt::Window), m_messages(messages)
{
    setObjectName(QStringLiteral("frmHelp"));
    setWindowTitle(QStringLiteral(" Tarvik Help"));
    auto *text = new QPlainTextEdit(this);
    text->setObjectName(QStringLiteral("txtHelp"));
    text->setReadOnly(true);
    // The advice is broken into lines by hand; wrapping would spoil its indents and headings.
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont fixed(QStringLiteral("Monospace"));
    // The hint makes Qt look for another typewriter face where no font is called Monospace.
    fixed.setStyleHint(QFont::TypeWriter);
    text->setFont(fixed);
    text->setPlainText(kHelpText);
    // The sections, top to bottom. The driver's messages come first: what
    // went wrong last is what the operator opens HELP for; then the serial
    // ports, where most failed starts are put right.
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    auto *messagesSection = new HelpMessagesView(messages, this);
    auto *portsSection = new PortsPanel(this);
    layout->addWidget(messagesSection);
    layout->addWidget(portsSection);
    // Only the advice has a stretch factor, so extra height goes to it rather than to the rows
    // around it.
    layout->addWidget(text, 1);
    auto *scanFolder = new QLabel(QStringLiteral("This session's scan logs go to: ") + ScanFolder::current(), this);
    scanFolder->setObjectName(QStringLiteral("lblScanFolder"));
    scanFolder->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(scanFolder);
    m_scanLog = new QLabel(this);
    m_scanLog->setObjectName(QStringLiteral("lblScanLog"));
    m_scanLog->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_scanLog);
    // Sets the line for a log named before this window was built; the signals below report later
    // changes only.
    showScanLog();
    if (messages) {
        // DriverMessages stores the new path or run state before it emits, so showScanLog() can
        // read both back from it and needs no arguments.
        connect(messages, &DriverMessages::received, this, &frmHelp::showScanLog);
        connect(messages, &DriverMessages::runOpenChanged, this, &frmHelp::showScanLog);
    }
    // Escape closes it, as it does a dialog.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &QWidget::close);
    // The data as it is acquired: the scan viewer on this session's folder,
    // above the advice, which stays the last section before the foot.
    auto *viewerRow = new QHBoxLayout;
    // One copy serves both the command shown and the button, so the two name the same folder.
    const QString folder = ScanFolder::current();
    auto *viewerLine =
        new QLabel(QStringLiteral("To see the data as it is acquired: ") + ViewerLauncher::commandLine(folder), this);
    viewerLine->setObjectName(QStringLiteral("lblScanViewer"));
    viewerLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *viewerButton = new QPushButton(QStringLiteral("Open the scan viewer"), this);
    viewerButton->setObjectName(QStringLiteral("btnScanViewer"));
    connect(viewerButton, &QPushButton::clicked, this, [viewerLine, folder] {
        QString error;
        // The whole line is rebuilt on a failure, not added to, so repeated failures show one
        // reason and not a growing row of them.
        if (!ViewerLauncher::start(folder, error))
            viewerLine->setText(QStringLiteral("To see the data as it is acquired: ") +
                                ViewerLauncher::commandLine(folder) + QStringLiteral(" (") + error + QLatin1Char(')'));
    });
    viewerRow->addWidget(viewerLine, 1);
    viewerRow->addWidget(viewerButton);
    // Inserted at the advice's own index: the messages are 0, the ports 1 and the advice 2, so the
    // row becomes 2 and the advice moves to 3.
    layout->insertLayout(layout->indexOf(text), viewerRow);
    resize(780, 800);
    // Opened to find out what went wrong: the messages have the keyboard,
    // ready for Ctrl+A and Ctrl+C. Tab goes down the sections as shown.
    setTabOrder(messagesSection, portsSection);
    // Each call starts from the widget the call before ended with; in another order the calls
    // would not make one chain.
    setTabOrder(portsSection, viewerButton);
    setTabOrder(viewerButton, text);
    messagesSection->setFocus();
}

// Brings the scan-log line up to date from m_messages. Without messages, or before a log has been
// named, the path is empty and the line is hidden.
void frmHelp::showScanLog()
{
    const QString path = m_messages ? m_messages->scanLogPath() : QString();
    m_scanLog->setVisible(!path.isEmpty());
    if (!m_messages || path.isEmpty())
        return;
    // The path outlives its run, so only the wording tells an open run from a finished one.
    m_scanLog->setText((m_messages->runOpen() ? QStringLiteral("This run's scan log: ")
                                              : QStringLiteral("The last run's scan log: ")) +
                       path);
}

// Tries four places in order and falls back on the roomier side. With a screen of 1920 by 1040 at
// 0,0, a console of 800 by 600 at 100,100 and a help size of 788 by 830, the first place, 900,100,
// ends at column 1687 and row 929 and is taken.
QPoint frmHelp::placeBeside(const QSize &help, const QRect &console, const QRect &screen)
{
    // Level with the console's top, but moved up as far as the screen's bottom demands. QRect's
    // bottom() is the last row inside, hence the + 1: with rows 0 to 1039 and a height of 830 the
    // lowest top is 210. The inner max keeps the upper bound from falling below the lower one,
    // which std::clamp requires, when help is taller than the screen.
    const int top =
        std::clamp(console.top(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - help.height()));
    const int left =
        std::clamp(console.left(), screen.left(), std::max(screen.left(), screen.right() + 1 - help.width()));
    // The places beside the console share top, those below and above share left; each touches the
    // console's edge without overlapping it.
    const QPoint candidates[] = {
        {console.right() + 1, top},
        {console.left() - help.width(), top},
        {left, console.bottom() + 1},
        {left, console.top() - help.height()},
    };
    for (const QPoint &at : candidates) {
        const QRect rect(at, help);
        if (screen.contains(rect) && !rect.intersects(console))
            return at;
    }
    // Nothing fitted, so from here on the window may cover part of the console.
    const int roomRight = screen.right() - console.right();
    const int roomLeft = console.left() - screen.left();
    // A tie goes to the right. The max keeps the window's left edge on the screen when it is wider
    // than the screen, letting the right edge run over instead.
    if (roomRight >= roomLeft)
        return {std::max(screen.left(), screen.right() + 1 - help.width()), top};
    return {screen.left(), top};
}

// Corrects the first placement, which showHelp() worked out with a borrowed frame size. The frame
// counts as known once frameGeometry() is larger than the window itself.
bool frmHelp::event(QEvent *event)
{
    if (m_console.isValid() && event->type() == QEvent::Move && frameGeometry().size() != size()) {
        // Emptied before move(), which brings another Move event: the correction is made once, and
        // the operator's own moves are left alone afterwards.
        const QRect console = std::exchange(m_console, QRect());
        if (const QScreen *screen = QGuiApplication::primaryScreen())
            move(placeBeside(frameGeometry().size(), console, screen->availableGeometry()));
    }
    return QWidget::event(event);
}

// Only the first call sizes and places the window; later ones ignore both arguments and bring it
// forward where the operator left it.
void frmHelp::showHelp(const QRect &console, const QMargins &frame)
{
    if (!m_placed) {
        m_placed = true;
        // The whole ports table, always: it is what most failed starts are
        // put right with. Filled now, its size is known before the show.
        if (auto *ports = findChild<PortsPanel *>())
            ports->refresh();
        // Fonts and style must be applied, and the layout worked out again for the filled table,
        // before the size hints below can be relied on.
        ensurePolished();
        layout()->activate();
        setMinimumSize(minimumSizeHint().expandedTo(layout()->totalMinimumSize()));
        const QScreen *screen = QGuiApplication::primaryScreen();
        // Without a screen this stays an invalid rectangle, and the checks below skip both the
        // limit and the placing.
        const QRect free = screen ? screen->availableGeometry() : QRect();
        QSize size = QSize(780, 800).expandedTo(minimumSize());
        // The frame a window manager adds is not known before the first
        // show: the console's stands for it.
        const QSize extra(frame.left() + frame.right(), frame.top() + frame.bottom());
        // The minimum is applied last, so it wins over the screen. A free area of 1280 by 720 with
        // a frame of 8 by 30 cuts 780 by 800 to 780 by 690, or to the minimum height if that is
        // more.
        if (free.isValid())
            size = size.boundedTo(free.size() - extra).expandedTo(minimumSize());
        if (console.isValid() && free.isValid()) {
            // As wide as the room beside the console allows, down to the
            // narrowest that still shows the whole table.
            const int room = std::max(free.right() - console.right(), console.left() - free.left()) - extra.width();
            // With free columns 0 to 1919 and a console on 500 to 1299, the right side has 620 and
            // the left 500; less a frame of 8, the width becomes 612, or the minimum if that is
            // wider.
            if (room < size.width())
                size.setWidth(std::max(room, minimumWidth()));
            // Both the size given and the position returned include the frame, as move() expects
            // for a window.
            move(placeBeside(size + extra, console, free));
            // Kept for event(), which repeats the placing when the real frame is known; it must be
            // set before show().
            m_console = console;
        }
        resize(size);
    }
    show();
    raise();
    activateWindow();
}
