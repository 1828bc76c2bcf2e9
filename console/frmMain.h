// SPDX-License-Identifier: MIT
// The console window: the operator's only window, with Run and Stop, the
// message log, the COM-port selector, HELP and EXIT.
#ifndef TARVIK_FRMMAIN_H
#define TARVIK_FRMMAIN_H

#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class DriverMessages;
struct DriverMessage;
class QFrame;
class QLabel;
class QPushButton;
class MessageLog;
class PortSelector;
#include "console/help/frmHelp.h"
#include "diagnostics/frmDebug.h"

class frmMain : public QWidget {
    Q_OBJECT
public:
    // The texts the console writes into the message log.
    static const QString kStartPrompt;
    static const QString kStarting;
    static const QString kStarted;
    static const QString kFailedToStart;
    static const QString kStopped;
    static const QString kDidNotStop;
    static const QString kRunPrompt;
    static const QString kRunEnded;
    static const QString kStopPrompt;
    static const QString kNoData;
    static const QString kDataAgain;

    // Creating the window raises its Initialize event (the diagnostics
    // window is set up), builds the layout and raises its Load event.
    explicit frmMain(QWidget *parent = nullptr);
    ~frmMain() override;

    // First show: centred on the screen, the focus on EXIT.
    void showCentred();

    // What ends the program after EXIT; std::exit by default. Tests replace
    // it to observe the exit without leaving the test process.
    void setProgramEnd(std::function<void(int status)> end);

    // Ends the program as EXIT does, without stopping a run in the driver,
    // but through the return from the event loop: for termination signals,
    // so that the program's and the driver library's teardown runs.
    void endNormally();

    bool isRunning() const { return bRunning; }
    frmDebug *debugWindow() const { return m_debug; }
    frmHelp *helpWindow() const { return m_help; }
    DriverMessages *driverMessages() const { return m_driverMessages; }

    // Message-log operations. None of them moves the caret but ScrollText.
    void ReplaceLog(const QString &text);
    void AppendLine(const QString &line);
    void ScrollText();

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void Form_Initialize();
    void Form_Load();
    void buildLayout();
    // The control of that name as built from the layout table; stops the
    // program at once, naming it, if there is none of that name and type.
    template <typename T> T *built(const char *name) const;
    void centreFrame();

    void btnRun_Click();
    void btnStop_Click();
    void btnExit_Click();
    void btnTest_Click();
    void Command7_Click();
    void ComboCOM_Click(int index);

    void setLoggingIndicatorVisible(bool visible);
    void driverMessage(const DriverMessage &message);
    // Appends the lines, then ScrollText, with the log's horizontal scroll
    // at its left edge so that each line reads from its start.
    void appendReadable(const QStringList &lines);
    void unloadAndEnd();
    void unloadWindows();

    //! True while the console takes a run to be active. Written by Run and
    //! by a successful Stop, read by every waiting Run; all on the GUI thread.
    bool bRunning = false;
    //! Set once a termination signal is ending the program: every waiting
    //! Run stops waiting.
    bool m_ending = false;
    // Until the frame's size is known, the first show keeps centring.
    bool m_centring = false;
    bool m_driverPrepared = false;

    std::function<void(int)> m_programEnd;
    QPointer<frmDebug> m_debug;
    QPointer<frmHelp> m_help;
    QHash<QString, QWidget *> m_controls;
    DriverMessages *m_driverMessages = nullptr;

    QPushButton *btnRun = nullptr;
    QPushButton *btnStop = nullptr;
    QPushButton *btnExit = nullptr;
    QPushButton *btnTest = nullptr;
    QPushButton *Command7 = nullptr;
    QFrame *frmBusy = nullptr;
    QFrame *Line1 = nullptr;
    QLabel *Label3 = nullptr;
    QLabel *Label4 = nullptr;
    QLabel *Label5 = nullptr;
    PortSelector *ComboCOM = nullptr;
    MessageLog *txtMsgs = nullptr;
};

#endif
