// SPDX-License-Identifier: MIT
// The program's end waits for Qt's D-Bus thread to be gone: Qt's own
// teardown at exit ends it, and would otherwise race it.
#ifndef TARVIK_QTTHREADSATEXIT_H
#define TARVIK_QTTHREADSATEXIT_H

#include <chrono>

namespace QtThreadsAtExit {

// At exit, after Qt's D-Bus library has ended its thread and before Qt Core
// tears down its per-thread data, waits (up to 2 s) until that thread has
// left the process. Call first thing in main, before anything starts Qt:
// handlers at exit run in the reverse order of their registration.
//
// Qt's D-Bus thread, which the accessibility bridge starts under X, is ended
// by its library's global destructor at exit, and that waits only until the
// thread has finished its work, not until it has released its per-thread
// data. Qt Core's own destructor at exit then deletes the key of that data;
// when it comes first, the thread's last reference is never released, and
// the data (with its event queues) is lost for good: LeakSanitizer reports
// it as a leak, whether the program ends by EXIT's exit() or by returning
// from main.
void install();

// Until no thread of this process is Qt's D-Bus thread; false when one still
// is after TIMEOUT.
bool waitForDbusThread(std::chrono::milliseconds timeout);

} // namespace QtThreadsAtExit

#endif
