// SPDX-License-Identifier: MIT
// The in-process back-end: the library found by the console's own search and
// opened by absolute path on the first call of any entry point, dlsym per
// entry point on its own first call.
#include "driver/DriverLibrary.h"

#include "driver/DriverBindingError.h"
#include "driver/LibrarySearch.h"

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
