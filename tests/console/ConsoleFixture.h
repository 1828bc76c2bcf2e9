// SPDX-License-Identifier: MIT
// What the console's window tests share: the fake driver's control
// functions, a fresh console window for each test against a freshly reset
// fake, and the steps that click Run and Stop and wait out the busy panel.
#ifndef TARVIK_CONSOLEFIXTURE_H
#define TARVIK_CONSOLEFIXTURE_H

#include "console/MessageLog.h"
#include "console/frmMain.h"
#include "tests/fake_driver/FakeDriver.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

// The control functions of one fake library.
struct Fake {
    decltype(&FakeDriver_Reset) reset = nullptr;
    decltype(&FakeDriver_QueueResult) queue = nullptr;
    decltype(&FakeDriver_Calls) calls = nullptr;
    decltype(&FakeDriver_SetRunHook) setRunHook = nullptr;
    decltype(&FakeDriver_SendMessage) send = nullptr;
    decltype(&FakeDriver_HandlerSetBeforeFirstCall) handlerSetBeforeFirstCall = nullptr;
};

// By the name or path the console binds, this is the library the console
// has loaded (the dynamic linker hands back the one already loaded).
Fake loadFake(const char *library);

// Called inside every EX_Run of the fake; each test sets its own or none.
extern std::function<void()> g_runHook;

class ConsoleFixture : public QObject {
    Q_OBJECT

protected:
    // A fresh window, shown centred, against a reset fake; the test waits
    // for it to be active.
    void openWindow(std::function<void(int status)> programEnd);
    void closeWindow();

    template <typename T = QWidget> T *control(const char *name)
    {
        T *widget = m_window->findChild<T *>(QString::fromLatin1(name));
        if (!widget)
            qFatal("no control %s", name);
        return widget;
    }
    MessageLog *log() { return control<MessageLog>("txtMsgs"); }
    QStringList calls() const { return QString::fromUtf8(m_fake.calls()).split(u'\n', Qt::SkipEmptyParts); }
    void clickStop();
    // Clicks Run; returns when the Run handler has returned. A run still
    // waiting after 10 s is ended by a forced Stop so that a fault fails the
    // test instead of hanging it.
    void clickRun();
    // Clicks Run and runs `inside` once the Run handler waits.
    void clickRunThen(const std::function<void()> &inside);
    // Runs `step` from the event loop once no Run is starting.
    void onceWaiting(const std::function<void()> &step);

    Fake m_fake;
    std::unique_ptr<frmMain> m_window;

private:
    bool m_forcedStop = false;
};

#endif
