// SPDX-License-Identifier: MIT
// The HELP window: a stack of sections, top to bottom: the driver's latest
// messages, the serial ports, then read-only troubleshooting advice for a
// run that does not start. It changes nothing in the console; the serial
// ports section writes only the user's ports file, which the driver reads.
#ifndef TARVIK_FRMHELP_H
#define TARVIK_FRMHELP_H

#include <QMargins>
#include <QRect>
#include <QWidget>

class DriverMessages;
class QLabel;

class frmHelp : public QWidget {
    Q_OBJECT
public:
    static const QString kHelpText;

    // Its messages section shows those kept by `messages` and follows them
    // while open; without it, the section lists none.
    explicit frmHelp(const DriverMessages *messages = nullptr, QWidget *parent = nullptr);

    // Shows the window, or brings it to the front when it is already shown.
    // The first time it is placed beside `console` (the console's frame on
    // the screen) where the screen has room, never smaller than its ports
    // table.
    // frame: what the window manager's frame adds around a window, as the
    // console's shows it.
    void showHelp(const QRect &console = QRect(), const QMargins &frame = QMargins());

    // Where a window of frame size `help` goes beside `console` on a screen
    // whose free area is `screen`: to its right, to its left, below or
    // above, the first that fits whole without covering the console; else
    // on the side with the most room, against the screen's edge.
    static QPoint placeBeside(const QSize &help, const QRect &console, const QRect &screen);

protected:
    bool event(QEvent *event) override;

private:
    void showScanLog();

    const DriverMessages *m_messages = nullptr;
    QLabel *m_scanLog = nullptr;
    bool m_placed = false;
    // Until the window manager's frame shows in the geometry: then HELP is
    // placed again by the frame it really has.
    QRect m_console;
};

#endif
