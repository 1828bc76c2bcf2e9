// Run-time binding of the driver library: found by the console's own search
// and opened by absolute path on the first call of any entry point, dlsym per
// entry point on its own first call.
#include "Module1.h"

#include "LibrarySearch.h"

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
        const LibrarySearchResult search =
            searchLibrary({fileName_}, libraryPath ? libraryPath : "", executableFolder());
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
    // Optional: a library without it is bound as before.
    setMessageHandler_ = reinterpret_cast<EX_SetMessageHandler_t>(dlsym(handle_, "EX_SetMessageHandler"));
    dlerror();
    if (setMessageHandler_ && messageHandler_)
        setMessageHandler_(messageHandler_);
}

void DriverLibrary::setMessageHandler(EX_MessageHandler handler)
{
    messageHandler_ = handler;
    if (setMessageHandler_)
        setMessageHandler_(handler);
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

std::string libraryPath()
{
    return library().path();
}

void setMessageHandler(EX_MessageHandler handler)
{
    library().setMessageHandler(handler);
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
