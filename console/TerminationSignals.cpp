// SPDX-License-Identifier: MIT
// The self-pipe: the handler only writes the signal's number into a pipe,
// which the event loop watches.
#include "console/TerminationSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Made once and kept open for the rest of the process, so that a handler
// never writes into a descriptor that was closed and perhaps reused.
int g_pipe[2] = {-1, -1};
// Whether a delivered signal is passed on; once the watching object is gone,
// signals are absorbed.
volatile std::sig_atomic_t g_forward = 0;

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

extern "C" void onTerminationSignal(int signalNumber)
{
    // Only async-signal-safe calls here; a full pipe loses nothing that
    // matters, since one byte already ends the program.
    if (!g_forward)
        return;
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = savedErrno;
}

void setAction(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : kSignals)
        ::sigaction(signalNumber, &action, nullptr);
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent)
{
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        std::perror("tarvik: cannot watch termination signals");
        return;
    }
    // What an earlier instance left unread was meant for that one.
    unsigned char stale[64];
    while (::read(g_pipe[0], stale, sizeof stale) > 0) {
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPipe);
    g_forward = 1;
    setAction(&onTerminationSignal);
}

TerminationSignals::~TerminationSignals()
{
    // The handlers stay: this object goes when main returns, before the
    // driver library's teardown at exit writes the scan log's footer, and a
    // second Ctrl+C or a supervisor's TERM then HUP must not cut that short.
    // From here on a signal is absorbed; the program is ending anyway.
    g_forward = 0;
}

void TerminationSignals::readPipe()
{
    unsigned char bytes[16];
    for (;;) {
        const ssize_t count = ::read(g_pipe[0], bytes, sizeof bytes);
        if (count > 0) {
            for (ssize_t i = 0; i < count; ++i)
                emit received(bytes[i]);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        // Drained (EAGAIN); end of file or an error means no more signals
        // can arrive this way.
        if (count == 0 || errno != EAGAIN)
            m_notifier->setEnabled(false);
        return;
    }
}
