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
std::atomic<MessageHandler> handler{nullptr};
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
