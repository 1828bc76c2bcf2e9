// SPDX-License-Identifier: MIT
// The library's messages to the operator: each line goes to standard error
// and to the program's message handler, if it set one. An entry point never
// calls the handler while it holds its locks: what it says is held back
// until it returns.
#ifndef TARVIK_SP_MESSAGES_H
#define TARVIK_SP_MESSAGES_H

#include "tarvik_sp/status.h"

#include <string>
#include <vector>

namespace tarvik::sp {

// The same types as the interface's EX_MessageHandler and
// EX_MessageHandler2 on this platform.
using MessageHandler = void (*)(int kind, const char *text);
using MessageHandler2 = void (*)(int kind, int reason, const char *text);

// The interface's kinds (TARVIK_SP_KIND_*).
enum class MessageKind {
    Note = 0,     // a failed start, a warning
    RunEnded = 1, // a run has ended by itself
    Stalled = 2,  // records have stopped arriving on an open port
    Resumed = 3,  // records arrive again
};

// Setting one handler replaces the other; a null handler stops the calls.
// The first kind of handler gets kinds 2 and 3 as notes (kind 0).
void setMessageHandler(MessageHandler handler);
void setMessageHandler2(MessageHandler2 handler);
// No handler is called any more, whatever is set later: the library is
// being torn down.
void closeMessages();

// Writes the line to standard error and hands it to the handler, at once or,
// inside an EntryPointScope, when the scope ends.
void postMessage(MessageKind kind, Reason reason, const std::string &line);

// Lives for one entry-point call on its thread, around everything that
// takes the library's locks.
class EntryPointScope {
public:
    EntryPointScope();
    EntryPointScope(const EntryPointScope &) = delete;
    EntryPointScope &operator=(const EntryPointScope &) = delete;
    ~EntryPointScope();

private:
    struct Held {
        MessageKind kind;
        Reason reason;
        std::string line;
    };
    std::vector<Held> held_;
    bool outermost_ = false;

    friend void postMessage(MessageKind kind, Reason reason, const std::string &line);
};

} // namespace tarvik::sp

#endif
