// SPDX-License-Identifier: MIT
// Standard error, the handler, and the messages an entry point holds back.
#include "tarvik_sp/messages.h"

#include <atomic>
#include <cerrno>
#include <string_view>

#include <unistd.h>

namespace tarvik::sp {

namespace {

// Constant-initialised and trivially destroyed: still valid while the
// library's other objects are torn down.
// One handler at a time, the one set last of either kind; while a call sets
// one, the second kind is preferred.
std::atomic<MessageHandler> firstHandler{nullptr};
std::atomic<MessageHandler2> secondHandler{nullptr};
std::atomic<bool> closed{false};
thread_local EntryPointScope *scope = nullptr;

// Straight to the descriptor: no stdio locks, which makes it safe from the
// reader thread and during the teardown at exit.
void writeStderr(const std::string &text)
{
    std::string line = text;
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

void deliver(MessageKind kind, Reason reason, const std::string &line)
{
    if (closed.load())
        return;
    if (const MessageHandler2 second = secondHandler.load()) {
        second(static_cast<int>(kind), static_cast<int>(reason), line.c_str());
    } else if (const MessageHandler first = firstHandler.load()) {
        // Kinds 0 and 1 are all such a handler knows.
        const bool known = kind == MessageKind::Note || kind == MessageKind::RunEnded;
        first(static_cast<int>(known ? kind : MessageKind::Note), line.c_str());
    }
}

} // namespace

void setMessageHandler(MessageHandler newHandler)
{
    secondHandler.store(nullptr);
    firstHandler.store(newHandler);
}

void setMessageHandler2(MessageHandler2 newHandler)
{
    secondHandler.store(newHandler);
    firstHandler.store(nullptr);
}

void closeMessages()
{
    closed.store(true);
}

void postMessage(MessageKind kind, Reason reason, const std::string &text)
{
    // One line, whatever a device's or folder's name holds.
    std::string line = text;
    for (char &c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    writeStderr(line);
    if (scope) {
        scope->held_.push_back({kind, reason, line});
        return;
    }
    deliver(kind, reason, line);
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
        deliver(message.kind, message.reason, message.line);
}

} // namespace tarvik::sp
