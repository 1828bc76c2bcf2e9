// The HELP window: read-only troubleshooting advice for a run that does not
// start. It changes nothing in the console.
#ifndef TARVIK_FRMHELP_H
#define TARVIK_FRMHELP_H

#include <QWidget>

class frmHelp : public QWidget {
    Q_OBJECT
public:
    static const QString kHelpText;

    explicit frmHelp(QWidget *parent = nullptr);

    // Shows the window, or brings it to the front when it is already shown.
    void showHelp();
};

#endif
