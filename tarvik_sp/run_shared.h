// SPDX-License-Identifier: MIT
// What a run's callers and its reader thread both reach once the thread
// runs: the port, the reader's wake-up, and the hand-over of answers,
// messages and the run's end. Everything else of a run belongs to one side
// only: Run keeps the start's, RunReader is given the reader's.
#ifndef TARVIK_SP_RUN_SHARED_H
#define TARVIK_SP_RUN_SHARED_H

#include "protocol/syntax.h"
#include "tarvik_sp/messages.h"
#include "tarvik_sp/scan_log_text.h"
#include "tarvik_sp/serial_port.h"
#include "tarvik_sp/status.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarvik::sp {

struct RunShared {
    RunShared(std::string portName, std::string portDevice) : name(std::move(portName)), device(std::move(portDevice))
    {}
    RunShared(const RunShared &) = delete;
    RunShared &operator=(const RunShared &) = delete;

    // "Tarvik_SP: COM1 (/dev/ttyS0): <what>", as every message of the run.
    std::string messageLine(const std::string &what) const
    {
        return "Tarvik_SP: " + name + " (" + device + "): " + what;
    }

    const std::string name;   // "COM1"
    const std::string device; // the port's device

    // Opened by the start, before the thread; closed by the reader when the
    // line is lost or the log fails, else by Run::end() after the join.
    SerialPort port;
    std::mutex portMutex; //!< Protects port: held to write to it or close it once the reader runs; the
                          //!< reader's reads need none, as nobody else closes it while the reader runs

    // The reader's wake-up for an end request: made before the thread
    // starts, its read end polled by the reader, its write end written by
    // Run::end(), both closed by ~Run after the join.
    int stopPipe[2] = {-1, -1};

    std::mutex mutex;                //!< Protects pending, ended, endRequested, endRequest and heldMessages
    std::condition_variable changed; //!< Signalled when an answer is handed over or the reader has ended
    struct Pending {
        bool armed = false;    // a caller waits for an answer
        bool answered = false; // the reader has put it in reply
        std::string command;   // the command line answered
        protocol::Reply reply;
    } pending;
    bool ended = false; // the reader thread has finished
    bool endRequested = false;
    RunEnd endRequest = RunEnd::WithoutStop;
    struct Held {
        MessageKind kind;
        Reason reason;
        std::string line;
    };
    // Said by the reader after an end was asked for: posted by the thread
    // that asked, once the reader is joined.
    std::vector<Held> heldMessages;
};

} // namespace tarvik::sp

#endif
