// SPDX-License-Identifier: MIT
// What the console's entry points ask of the driver library, whichever way
// it is reached: in this process (DriverLibrary) or through the bridge
// under Wine (BridgeDriver, its calls off the GUI thread in QueuedDriver).
// Module1 holds one back-end, chosen when it is bound.
#ifndef TARVIK_DRIVERBACKEND_H
#define TARVIK_DRIVERBACKEND_H

#include "driver/MessageHandlers.h"

class DriverBackend {
public:
    DriverBackend() = default;
    virtual ~DriverBackend() = default;
    DriverBackend(const DriverBackend &) = delete;
    DriverBackend &operator=(const DriverBackend &) = delete;
    DriverBackend(DriverBackend &&) = delete;
    DriverBackend &operator=(DriverBackend &&) = delete;

    // The four entry points. Each may throw DriverBindingError when the
    // library cannot be bound or lacks the entry point.
    virtual unsigned char run() = 0;
    virtual unsigned char stop() = 0;
    virtual unsigned char setComPort(unsigned char port) = 0;
    virtual unsigned char setRemoteAverage(int value) = 0;

    // The handler for the library's messages: handed to the library when it
    // is loaded, or at once if it already is; a library without the hook
    // ignores it.
    virtual void setMessageHandlers(MessageHandlers handlers) = 0;

    // True while the library is loaded.
    virtual bool isLoaded() const = 0;

    // What the first call would do before it reaches the library, done
    // ahead of it and reporting nothing; most back-ends need nothing.
    virtual void prepare() {}
};

#endif
