// SPDX-License-Identifier: MIT
// A fake driver library for the console's tests: records calls, returns
// scripted results and sends messages through the hook on a thread of its
// own. Built four times: complete; with the first message hook only (no
// reasons); without either optional hook; and with EX_Run only, to exercise
// a library that lacks entry points.
#define TARVIK_SP_BUILDING_LIBRARY
#include "tests/fake_driver/FakeDriver.h"
#include "abi/Tarvik_SP.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <thread>

// The four driver entry points pass through record(), which logs the call and takes the next
// scripted result from a queue held under the entry point's name. Queues, call log, run hook and
// message handlers live in one process-wide State, so what a test sets through the FakeDriver_
// functions shapes the driver calls that follow. Results come either from the environment, read at
// the first recorded call, or from FakeDriver_QueueResult; calling FakeDriver_Reset first rules
// the environment script out. Messages travel the other way, from FakeDriver_SendMessage to
// whichever handler was set last.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct State {
    std::map<std::string, std::deque<unsigned char>> results;
    std::string calls;
    FakeDriver_Hook runHook = nullptr;
    bool scriptLoaded = false;
    // Set by the console once per process, so Reset keeps them.
    EX_MessageHandler handler = nullptr;
    EX_MessageHandler2 handler2 = nullptr;
    bool entryPointCalled = false;
    bool handlerSetBeforeFirstCall = false;
};

State &state()
{
    // A function-local static is built on first use, so an exported function can be called without
    // any set-up.
    static State s;
    return s;
}

// "EX_Run=1,0;EX_Stop=0,1"
void loadScript()
{
    State &s = state();
    if (s.scriptLoaded)
        return;
    // Set before the variable is looked up, so a missing script also counts as loaded and later
    // calls skip the lookup.
    s.scriptLoaded = true;
    const char *script = std::getenv("TARVIK_FAKE_RESULTS");
    if (!script)
        return;
    std::stringstream entries(script);
    std::string entry;
    while (std::getline(entries, entry, ';')) {
        const auto eq = entry.find('=');
        if (eq == std::string::npos)
            continue;
        std::stringstream values(entry.substr(eq + 1));
        std::string value;
        // Values queue in the order written: "EX_Run=1,0" makes the first EX_Run return 1 and the
        // second 0. Text that is no number becomes 0, and the cast keeps the low eight bits, so
        // 256 also becomes 0.
        while (std::getline(values, value, ','))
            s.results[entry.substr(0, eq)].push_back(static_cast<unsigned char>(std::atoi(value.c_str())));
    }
}

// The two names differ when a call has an argument: "EX_SetCOMport 2" is logged, while the result
// comes from the queue "EX_SetCOMport", whatever the port.
unsigned char record(const std::string &call, const std::string &entryPoint)
{
    loadScript();
    State &s = state();
    // Latched at the first recorded call; a handler set or cleared afterwards does not change the
    // answer.
    if (!s.entryPointCalled) {
        s.entryPointCalled = true;
        s.handlerSetBeforeFirstCall = s.handler != nullptr || s.handler2 != nullptr;
    }
    s.calls += call + "\n";
    // Opened and closed per call, so the line has left the stdio buffer before the entry point
    // returns and another process can read it.
    if (const char *path = std::getenv("TARVIK_FAKE_LOG")) {
        if (FILE *log = std::fopen(path, "a")) {
            std::fprintf(log, "%s\n", call.c_str());
            std::fclose(log);
        }
    }
    auto &queue = s.results[entryPoint];
    if (queue.empty())
        return 1;
    const unsigned char result = queue.front();
    queue.pop_front();
    return result;
}

void mark(const char *what)
{
    if (const char *path = std::getenv("TARVIK_FAKE_MARKS")) {
        if (FILE *marks = std::fopen(path, "a")) {
            std::fprintf(marks, "%s\n", what);
            std::fclose(marks);
        }
    }
}

} // namespace

FAKE_EXPORT void FakeDriver_Reset(void)
{
    State &s = state();
    s.results.clear();
    s.calls.clear();
    s.runHook = nullptr;
    s.scriptLoaded = true; // in-process tests script through the functions
}

FAKE_EXPORT void FakeDriver_QueueResult(const char *entryPoint, unsigned char result)
{
    state().results[entryPoint].push_back(result);
}

FAKE_EXPORT const char *FakeDriver_Calls(void)
{
    // Points into the live log string: the next recorded call or a reset can invalidate it, so
    // copy the text to keep it.
    return state().calls.c_str();
}

FAKE_EXPORT void FakeDriver_SetRunHook(FakeDriver_Hook hook)
{
    state().runHook = hook;
}

FAKE_EXPORT int FakeDriver_SendMessage(int kind, int reason, const char *text, int fromOwnThread)
{
    // Both pointers are read before sending, so a handler that installs another one does not
    // affect this message.
    const EX_MessageHandler handler = state().handler;
    const EX_MessageHandler2 handler2 = state().handler2;
    if (!handler && !handler2)
        return 0;
    // A copy that dies with the call: the handler may not keep the text.
    const auto send = [handler, handler2, kind, reason, line = std::string(text)] {
        if (handler2)
            handler2(kind, reason, line.c_str());
        else
            handler(kind, line.c_str());
    };
    if (fromOwnThread != 0) {
        std::thread sender(send);
        // The join means the message has been handled on return; a handler that waits for the
        // calling thread would block both.
        sender.join();
    } else {
        send();
    }
    return 1;
}

FAKE_EXPORT int FakeDriver_HandlerSetBeforeFirstCall(void)
{
    return state().handlerSetBeforeFirstCall ? 1 : 0;
}

unsigned char EX_Run(void)
{
    mark("run begins");
    // The hook runs before record(), so FakeDriver_Calls read inside it does not show this EX_Run
    // yet, and a handler set by it still counts as set before the first call.
    if (state().runHook)
        state().runHook();
    const unsigned char result = record("EX_Run", "EX_Run");
    if (const char *ms = std::getenv("TARVIK_FAKE_RUN_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    mark("run returns");
    return result;
}

#ifndef FAKE_DRIVER_RUN_ONLY
unsigned char EX_Stop(void)
{
    return record("EX_Stop", "EX_Stop");
}

unsigned char EX_SetCOMport(unsigned char port)
{
    return record("EX_SetCOMport " + std::to_string(port), "EX_SetCOMport");
}

unsigned char EX_SetRemoteAverage(int value)
{
    return record("EX_SetRemoteAverage " + std::to_string(value), "EX_SetRemoteAverage");
}
#endif

#if !defined(FAKE_DRIVER_RUN_ONLY) && !defined(FAKE_DRIVER_NO_HOOK)
void EX_SetMessageHandler(EX_MessageHandler handler)
{
    // Clearing the other handler lets the latest setter win, since FakeDriver_SendMessage prefers
    // handler2. Passing null leaves no handler at all.
    state().handler2 = nullptr;
    state().handler = handler;
}
#endif

#if !defined(FAKE_DRIVER_RUN_ONLY) && !defined(FAKE_DRIVER_NO_HOOK) && !defined(FAKE_DRIVER_FIRST_HOOK_ONLY)
void EX_SetMessageHandler2(EX_MessageHandler2 handler)
{
    state().handler = nullptr;
    state().handler2 = handler;
}
#endif
