// SPDX-License-Identifier: MIT
// The entry points and their setters over the one back-end chosen when the
// library is bound: the library in this process, or for a Windows one the
// bridge, whose calls go through a queue of their own.
#include "driver/Module1.h"

#include "driver/BridgeDriver.h"
#include "driver/ChildProcess.h"
#include "driver/DriverBackend.h"
#include "driver/DriverLibrary.h"
#include "driver/DriverLocation.h"
#include "driver/QueuedDriver.h"
#include "driver/WinePrefix.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace Module1 {
namespace {

[[noreturn]] void defaultFatal(const std::string &message)
{
    std::fprintf(stderr, "tarvik: %s\n", message.c_str());
    std::exit(EXIT_FAILURE);
}

FatalHandler fatalHandler = nullptr;

// Either a back-end or the reason there is none. Nothing else in the
// console knows which back-end it is.
struct Binding {
    std::unique_ptr<DriverBackend> backend;
    std::string error;
};

// Kept until the binding is made, which hands it on.
MessageHandlers messageHandlers;
bool bindingMade = false;

std::unique_ptr<DriverBackend> backendFor(const DriverLocation::Found &found)
{
    if (found.windows)
        return std::make_unique<QueuedDriver>(std::make_unique<BridgeDriver>(BridgeDriver::optionsFor(found.library)));
    return std::make_unique<DriverLibrary>(found.library);
}

Binding makeBinding()
{
    const DriverLocation::Found found = DriverLocation::find();
    Binding binding;
    if (!found.error.empty()) {
        binding.error = found.error;
        return binding;
    }
    binding.backend = backendFor(found);
    binding.backend->setMessageHandlers(messageHandlers);
    return binding;
}

// Found at the first call, not at start-up.
Binding &binding()
{
    static Binding instance = makeBinding();
    bindingMade = true;
    return instance;
}

// call on the back-end; a binding error ends the program.
template <typename Call> unsigned char guarded(Call call)
{
    try {
        Binding &bound = binding();
        if (!bound.backend)
            throw DriverBindingError(bound.error);
        return call(*bound.backend);
    } catch (const DriverBindingError &error) {
        if (fatalHandler)
            fatalHandler(error.what());
        // Also reached if a handler returns against its contract.
        defaultFatal(error.what());
    }
}

} // namespace

void setFatalHandler(FatalHandler handler)
{
    fatalHandler = handler;
}

void setMessageHandlers(MessageHandlers handlers)
{
    messageHandlers = handlers;
    // Before the first call nothing is looked for yet.
    if (!bindingMade || !binding().backend)
        return;
    guarded([handlers](DriverBackend &backend) {
        backend.setMessageHandlers(handlers);
        return static_cast<unsigned char>(1);
    });
}

void prepare()
{
    if (bindingMade)
        return;
    const DriverLocation::Found found = DriverLocation::find();
    if (!found.error.empty() || !found.windows || !WinePrefix::needsMaking())
        return;
    Binding &bound = binding();
    if (bound.backend)
        bound.backend->prepare();
}

void abandonDriver()
{
    ChildProcess::abandon();
}

unsigned char EX_Run()
{
    return guarded([](DriverBackend &backend) { return backend.run(); });
}

unsigned char EX_Stop()
{
    return guarded([](DriverBackend &backend) { return backend.stop(); });
}

unsigned char EX_SetCOMport(unsigned char port)
{
    return guarded([port](DriverBackend &backend) { return backend.setComPort(port); });
}

unsigned char EX_SetRemoteAverage(int value)
{
    return guarded([value](DriverBackend &backend) { return backend.setRemoteAverage(value); });
}

} // namespace Module1

bool Module1Binding::isLibraryLoaded()
{
    const Module1::Binding &bound = Module1::binding();
    return bound.backend && bound.backend->isLoaded();
}
