// Run-time binding of the driver library: dlopen by file name on the first
// call of any entry point, dlsym per entry point on its own first call.
#include "Module1.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <dlfcn.h>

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
        dlerror();
        handle_ = dlopen(fileName_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_)
            throw DriverBindingError("Cannot load the driver library \"" + fileName_ + "\": " + loaderReason());
    }
    dlerror();
    void *address = dlsym(handle_, entryPoint);
    if (!address)
        throw DriverBindingError("The driver library \"" + fileName_ + "\" has no entry point \"" + entryPoint +
                                 "\": " + loaderReason());
    // POSIX guarantees that a dlsym result converts to a function pointer.
    cached = reinterpret_cast<Fn>(address);
    return cached;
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

DriverLibrary &library()
{
    static DriverLibrary instance(kLibraryName);
    return instance;
}

template <typename Call> unsigned char guarded(Call call)
{
    try {
        return call(library());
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

bool isLibraryLoaded()
{
    return library().isLoaded();
}

unsigned char EX_Run()
{
    return guarded([](DriverLibrary &lib) { return lib.run(); });
}

unsigned char EX_Stop()
{
    return guarded([](DriverLibrary &lib) { return lib.stop(); });
}

unsigned char EX_SetCOMport(unsigned char port)
{
    return guarded([port](DriverLibrary &lib) { return lib.setComPort(port); });
}

unsigned char EX_SetRemoteAverage(int value)
{
    return guarded([value](DriverLibrary &lib) { return lib.setRemoteAverage(value); });
}

} // namespace Module1
