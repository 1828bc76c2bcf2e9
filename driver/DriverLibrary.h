// SPDX-License-Identifier: MIT
// The driver library loaded in this process: found as LibrarySearch.h
// describes unless named by an absolute path, opened with dlopen at the
// first call and never unloaded, each entry point resolved on its own first
// call.
#ifndef TARVIK_DRIVERLIBRARY_H
#define TARVIK_DRIVERLIBRARY_H

#include "abi/Tarvik_SP.h"
#include "driver/DriverBackend.h"
#include "driver/MessageHandlers.h"

#include <string>

class DriverLibrary : public DriverBackend {
public:
    explicit DriverLibrary(std::string fileName);

    const std::string &fileName() const { return fileName_; }
    bool isLoaded() const override { return handle_ != nullptr; }
    // The absolute path the library was loaded from; empty until then.
    const std::string &path() const { return path_; }

    // The handler that the library, once loaded, is given through its
    // optional EX_SetMessageHandler2, or else EX_SetMessageHandler, before
    // the loading call goes on; set after the load, it is passed on at once.
    void setMessageHandlers(MessageHandlers handlers) override;
    // True once loaded from a library that gives reasons.
    bool hasReasons() const { return setMessageHandler2_ != nullptr; }

    // Each may throw DriverBindingError on its first call.
    unsigned char run() override;
    unsigned char stop() override;
    unsigned char setComPort(unsigned char port) override;
    unsigned char setRemoteAverage(int value) override;

private:
    friend struct DriverLibraryTestAccess;

    template <typename Fn> Fn bind(Fn &cached, const char *entryPoint);
    // Finds and opens the library; the one place where it is loaded.
    void load();
    void bindMessageHook();
    // True once loaded from a library that offers either hook.
    bool hasMessageHook() const { return setMessageHandler_ != nullptr || setMessageHandler2_ != nullptr; }

    std::string fileName_;
    std::string path_;
    // All calls come from the GUI thread, one at a time, so the cached
    // addresses need no lock.
    void *handle_ = nullptr;
    EX_Run_t run_ = nullptr;
    EX_Stop_t stop_ = nullptr;
    EX_SetCOMport_t setComPort_ = nullptr;
    EX_SetRemoteAverage_t setRemoteAverage_ = nullptr;
    EX_SetMessageHandler_t setMessageHandler_ = nullptr;
    EX_SetMessageHandler2_t setMessageHandler2_ = nullptr;
    MessageHandlers handlers_;
};

#endif
