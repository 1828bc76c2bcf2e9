// SPDX-License-Identifier: MIT
// Run-time binding of the driver library: found by the console's own search
// and opened by absolute path on the first call of any entry point, dlsym per
// entry point on its own first call; a Windows library found instead goes
// through the bridge.
#include "driver/Module1.h"

#include "driver/BridgeDriver.h"
#include "driver/BridgeQueue.h"
#include "driver/ChildProcess.h"
#include "driver/DriverLocation.h"
#include "driver/LibrarySearch.h"
#include "driver/WinePrefix.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <dlfcn.h>
#include <unistd.h>

namespace {

std::string loaderReason()
{
    const char *reason = dlerror();
    return reason ? reason : "unknown error";
}

} // namespace

DriverLibrary::DriverLibrary(std::string fileName) : fileName_(std::move(fileName)) {}

template <typename Fn> Fn DriverLibrary::bind(Fn &cached, const char *entryPoint)
{
    if (cached)
        return cached;
    if (!handle_) {
        load();
        bindMessageHook();
    }
    dlerror();
    void *address = dlsym(handle_, entryPoint);
    if (!address)
        throw DriverBindingError("The driver library \"" + path_ + "\" has no entry point \"" + entryPoint +
                                 "\": " + loaderReason());
    // POSIX guarantees that a dlsym result converts to a function pointer.
    cached = reinterpret_cast<Fn>(address);
    return cached;
}

void DriverLibrary::load()
{
    std::string path = fileName_;
    if (path.empty() || path.front() != '/') {
        // A bare name given to dlopen would let the dynamic linker take an
        // empty LD_LIBRARY_PATH entry for the working folder.
        const char *libraryPath = std::getenv("LD_LIBRARY_PATH");
        const LibrarySearch::Result search =
            LibrarySearch::search({fileName_}, libraryPath ? libraryPath : "", LibrarySearch::executableFolder());
        if (search.found.empty()) {
            std::string folders;
            for (const std::string &folder : search.searched)
                folders += (folders.empty() ? "" : ", ") + folder;
            throw DriverBindingError("Cannot load the driver library \"" + fileName_ +
                                     "\": not found in the folders searched: " + folders);
        }
        path = search.found;
    }
    dlerror();
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_)
        throw DriverBindingError("Cannot load the driver library \"" + path + "\": " + loaderReason());
    path_ = path;
}

void DriverLibrary::bindMessageHook()
{
    // Optional, both: a library without them is bound as before.
    setMessageHandler2_ = reinterpret_cast<EX_SetMessageHandler2_t>(dlsym(handle_, "EX_SetMessageHandler2"));
    setMessageHandler_ = reinterpret_cast<EX_SetMessageHandler_t>(dlsym(handle_, "EX_SetMessageHandler"));
    dlerror();
    if (handlers_.first || handlers_.second)
        setMessageHandlers(handlers_);
}

void DriverLibrary::setMessageHandlers(MessageHandlers handlers)
{
    handlers_ = handlers;
    if (setMessageHandler2_)
        setMessageHandler2_(handlers.second);
    else if (setMessageHandler_)
        setMessageHandler_(handlers.first);
}

unsigned char DriverLibrary::run()
{
    return bind(run_, "EX_Run")();
}

unsigned char DriverLibrary::stop()
{
    return bind(stop_, "EX_Stop")();
}

unsigned char DriverLibrary::setComPort(unsigned char port)
{
    return bind(setComPort_, "EX_SetCOMport")(port);
}

unsigned char DriverLibrary::setRemoteAverage(int value)
{
    return bind(setRemoteAverage_, "EX_SetRemoteAverage")(value);
}

namespace Module1 {
namespace {

[[noreturn]] void defaultFatal(const std::string &message)
{
    std::fprintf(stderr, "tarvik: %s\n", message.c_str());
    std::exit(EXIT_FAILURE);
}

FatalHandler fatalHandler = nullptr;

// Exactly one of the two is set: the console's calls go to a library in
// this process or, for a Windows one, to the bridge, and nothing else in
// the console knows which.
struct Binding {
    std::unique_ptr<DriverLibrary> library;
    std::unique_ptr<BridgeDriver> bridge;
    // The bridge's calls, off the GUI thread; declared after the bridge so
    // that it ends first.
    std::unique_ptr<BridgeQueue> queue;
    std::string error;
};

// Kept until the binding is made, which hands it on.
MessageHandlers messageHandlers;
bool bindingMade = false;

Binding makeBinding()
{
    const DriverLocation::Found found = DriverLocation::find();
    Binding binding;
    if (!found.error.empty()) {
        binding.error = found.error;
    } else if (found.windows) {
        BridgeDriver::Options options;
        options.bridgeExe = DriverLocation::bridgeExecutable();
        options.library = found.library;
        options.prefix = WinePrefix::defaultPath();
        options.resolvePorts = [] { return WinePrefix::assignedPorts(tarvik::ports::resolve()); };
        options.ports = options.resolvePorts();
        binding.bridge = std::make_unique<BridgeDriver>(std::move(options));
        binding.bridge->setMessageHandlers(messageHandlers);
        binding.queue = std::make_unique<BridgeQueue>();
    } else {
        binding.library = std::make_unique<DriverLibrary>(found.library);
        binding.library->setMessageHandlers(messageHandlers);
    }
    return binding;
}

// Found at the first call, not at start-up.
Binding &binding()
{
    static Binding instance = makeBinding();
    bindingMade = true;
    return instance;
}

// onLibrary for a library in this process, onBridge for the bridge.
template <typename OnLibrary, typename OnBridge> unsigned char guarded(OnLibrary onLibrary, OnBridge onBridge)
{
    try {
        Binding &bound = binding();
        if (!bound.error.empty())
            throw DriverBindingError(bound.error);
        if (bound.bridge)
            return onBridge(*bound.queue, *bound.bridge);
        return onLibrary(*bound.library);
    } catch (const DriverBindingError &error) {
        if (fatalHandler)
            fatalHandler(error.what());
        // Also reached if a handler returns against its contract.
        defaultFatal(error.what());
    }
}

// A call the console needs the answer of: it waits for the bridge.
template <typename Call> unsigned char answered(Call call)
{
    return guarded(call, [call](BridgeQueue &queue, BridgeDriver &bridge) {
        return queue.wait([call, &bridge] { return call(bridge); });
    });
}

// A call whose answer the console ignores: queued for the bridge, delivered
// in order before the next call that needs an answer.
template <typename Call> unsigned char delivered(Call call)
{
    return guarded(call, [call](BridgeQueue &queue, BridgeDriver &bridge) {
        queue.post([call, &bridge] { return call(bridge); });
        return static_cast<unsigned char>(1);
    });
}

} // namespace

void setFatalHandler(FatalHandler handler)
{
    fatalHandler = handler;
}

bool isLibraryLoaded()
{
    const Binding &bound = binding();
    return bound.bridge ? bound.bridge->isLoaded() : bound.library && bound.library->isLoaded();
}

std::string libraryPath()
{
    const Binding &bound = binding();
    if (bound.bridge)
        return bound.bridge->isLoaded() ? bound.bridge->library() : std::string();
    return bound.library ? bound.library->path() : std::string();
}

void setMessageHandlers(MessageHandlers handlers)
{
    messageHandlers = handlers;
    // Before the first call nothing is looked for yet.
    if (!bindingMade)
        return;
    Binding &bound = binding();
    if (!bound.error.empty())
        return;
    delivered([handlers](auto &driver) {
        driver.setMessageHandlers(handlers);
        return static_cast<unsigned char>(1);
    });
}

void prepare()
{
    if (bindingMade)
        return;
    const DriverLocation::Found found = DriverLocation::find();
    if (!found.error.empty() || !found.windows || WinePrefix::defaultPath().empty() ||
        access((WinePrefix::defaultPath() + "/system.reg").c_str(), F_OK) == 0)
        return;
    Binding &bound = binding();
    if (bound.queue)
        bound.queue->post([&bound] {
            bound.bridge->prepare();
            return static_cast<unsigned char>(1);
        });
}

void abandonDriver()
{
    ChildProcess::abandon();
}

unsigned char EX_Run()
{
    return answered([](auto &driver) { return driver.run(); });
}

unsigned char EX_Stop()
{
    return answered([](auto &driver) { return driver.stop(); });
}

unsigned char EX_SetCOMport(unsigned char port)
{
    return delivered([port](auto &driver) { return driver.setComPort(port); });
}

unsigned char EX_SetRemoteAverage(int value)
{
    return delivered([value](auto &driver) { return driver.setRemoteAverage(value); });
}

} // namespace Module1
