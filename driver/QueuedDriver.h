// SPDX-License-Identifier: MIT
// A back-end whose calls block (the bridge's) made from BridgeQueue's thread,
// so that the GUI thread never waits for Wine except where the operator sees
// it wait: EX_Run and EX_Stop wait for their answer; EX_SetCOMport,
// EX_SetRemoteAverage and the message handler are queued, return at once
// (the two entry points with 1) and reach the library in order before the
// next call that waits, which reports a binding error they met.
#ifndef TARVIK_QUEUEDDRIVER_H
#define TARVIK_QUEUEDDRIVER_H

#include "driver/BridgeQueue.h"
#include "driver/DriverBackend.h"

#include <memory>

class QueuedDriver : public DriverBackend {
public:
    explicit QueuedDriver(std::unique_ptr<DriverBackend> driver);

    unsigned char run() override;
    unsigned char stop() override;
    unsigned char setComPort(unsigned char port) override;
    unsigned char setRemoteAverage(int value) override;
    void setMessageHandlers(MessageHandlers handlers) override;
    // Asked of the back-end at once: it answers from any thread.
    bool isLoaded() const override;
    // Queued, and never reported: a failure is reported by the first call.
    void prepare() override;

private:
    std::unique_ptr<DriverBackend> driver_;
    // Declared after the back-end, so that the queue ends first and no task
    // outlives it.
    BridgeQueue queue_;
};

#endif
