// SPDX-License-Identifier: MIT
// The console's window tests' shared set-up and steps.
#include "tests/console/ConsoleFixture.h"

#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <dlfcn.h>

#include <utility>

namespace {

// Fn is deduced from the Fake field passed in, so the untyped address from dlsym() takes the
// signature declared in FakeDriver.h. A missing symbol ends the program here instead of crashing
// at a later call.
template <typename Fn> void resolve(void *handle, const char *name, Fn &function)
{
    function = reinterpret_cast<Fn>(dlsym(handle, name));
    if (!function)
        qFatal("the fake driver lacks %s", name);
}

void callRunHook()
{
    if (g_runHook)
        g_runHook();
}

} // namespace

std::function<void()> g_runHook;

Fake loadFake(const char *library)
{
    void *handle = dlopen(library, RTLD_NOW);
    if (!handle)
        qFatal("cannot load the fake driver: %s", dlerror());
    Fake fake;
    resolve(handle, "FakeDriver_Reset", fake.reset);
    resolve(handle, "FakeDriver_QueueResult", fake.queue);
    resolve(handle, "FakeDriver_Calls", fake.calls);
    resolve(handle, "FakeDriver_SetRunHook", fake.setRunHook);
    resolve(handle, "FakeDriver_SendMessage", fake.send);
    resolve(handle, "FakeDriver_HandlerSetBeforeFirstCall", fake.handlerSetBeforeFirstCall);
    return fake;
}

void ConsoleFixture::openWindow(std::function<void(int status)> programEnd)
{
    m_fake.reset();
    // The fake takes a plain function, so callRunHook() is registered once per window and forwards
    // to g_runHook, which a test can swap at will. Clearing the hook next keeps one test's
    // captured locals out of the following test.
    m_fake.setRunHook(&callRunHook);
    g_runHook = nullptr;
    m_forcedStop = false;
    m_window = std::make_unique<frmMain>();
    m_window->setProgramEnd(std::move(programEnd));
    m_window->showCentred();
}

void ConsoleFixture::closeWindow()
{
    m_window.reset();
    g_runHook = nullptr;
}

void ConsoleFixture::clickStop()
{
    QTest::mouseClick(control<QPushButton>("btnStop"), Qt::LeftButton);
}

void ConsoleFixture::onceWaiting(const std::function<void()> &step)
{
    // Events pending when Run is clicked are dispatched once before the
    // driver call, with the busy panel in view: let those pass.
    QTimer::singleShot(1, this, [this, step] {
        if (control("frmBusy")->isVisible())
            onceWaiting(step);
        else
            step();
    });
}

void ConsoleFixture::clickRun()
{
    // The timer fires from the Run handler's own event loop, while mouseClick() below has yet to
    // return. Being local, it cannot fire into a later step.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, this, [this] {
        m_forcedStop = true;
        // The non-zero result is queued before the click so that this Stop is answered as
        // successful.
        m_fake.queue("EX_Stop", 1);
        clickStop();
    });
    watchdog.start(10000);
    QTest::mouseClick(control<QPushButton>("btnRun"), Qt::LeftButton);
    QVERIFY2(!m_forcedStop, "the Run handler was still waiting after the test's steps");
}

void ConsoleFixture::clickRunThen(const std::function<void()> &inside)
{
    // clickRun() blocks until the Run handler returns, so the step has to be scheduled first.
    onceWaiting(inside);
    clickRun();
}
