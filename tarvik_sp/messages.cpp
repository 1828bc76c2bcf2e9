// SPDX-License-Identifier: MIT
// Standard error, the handler, and the messages an entry point holds back.
#include "tarvik_sp/messages.h"

#include <atomic>
#include <cerrno>
#include <string_view>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace tarvik::sp {

namespace {

// Constant-initialised and trivially destroyed: still valid while the
// library's other objects are torn down.
std::atomic<MessageHandler> handler{nullptr};
std::atomic<bool> closed{false};
thread_local EntryPointScope *scope = nullptr;

// Straight to the descriptor: no stdio locks, which makes it safe from the
// reader thread and during the teardown at exit. A standard error that is a
// pipe nobody reads any more (the output piped into a pager that was quit)
// costs the note, never the process: SIGPIPE is held back in this thread for
// the write, and one the write raised is taken before it is let through. The
// host program's own handling of SIGPIPE is left as it is.
void writeStderr(const std::string &text)
{
    std::string line = text;
    line += '\n';
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t old;
    const bool masked = pthread_sigmask(SIG_BLOCK, &pipeOnly, &old) == 0;
    sigset_t pending;
    sigemptyset(&pending);
    const bool wasPending = masked && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    std::string_view rest = line;
    bool broken = false;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            broken = written < 0 && errno == EPIPE;
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (!masked)
        return;
    if (broken && !wasPending) {
        const timespec now{};
        while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void deliver(MessageKind kind, const std::string &line)
{
    if (closed.load())
        return;
    if (const MessageHandler call = handler.load())
        call(static_cast<int>(kind), line.c_str());
}

} // namespace

void setMessageHandler(MessageHandler newHandler)
{
    handler.store(newHandler);
}

void closeMessages()
{
    closed.store(true);
}

void postMessage(MessageKind kind, const std::string &text)
{
    // One line, whatever a device's or folder's name holds.
    std::string line = text;
    for (char &c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    writeStderr(line);
    if (scope) {
        scope->held_.push_back({kind, line});
        return;
    }
    deliver(kind, line);
}

EntryPointScope::EntryPointScope()
{
    if (!scope) {
        scope = this;
        outermost_ = true;
    }
}

EntryPointScope::~EntryPointScope()
{
    if (!outermost_)
        return;
    scope = nullptr;
    for (const Held &message : held_)
        deliver(message.kind, message.line);
}

} // namespace tarvik::sp
