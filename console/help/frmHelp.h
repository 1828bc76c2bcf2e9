// SPDX-License-Identifier: MIT
// The HELP window: a stack of sections, top to bottom: the driver's latest
// messages, the serial ports, then read-only troubleshooting advice for a
// run that does not start. It changes nothing in the console; the serial
// ports section writes only the user's ports file, which the driver reads.
#ifndef TARVIK_FRMHELP_H
#define TARVIK_FRMHELP_H

#include <QWidget>

class DriverMessages;

class frmHelp : public QWidget {
    Q_OBJECT
public:
    static const QString kHelpText;

    // Its messages section shows those kept by `messages` and follows them
    // while open; without it, the section lists none.
    explicit frmHelp(const DriverMessages *messages = nullptr, QWidget *parent = nullptr);

    // Shows the window, or brings it to the front when it is already shown.
    void showHelp();
};

#endif
