// SPDX-License-Identifier: MIT
// Declarations of the driver library's entry points and their binding at
// first use. The console reaches the instrument only through the functions
// in Module1; nothing is bound until an entry point is first called, so the
// console starts and shows its window without the library.
#ifndef TARVIK_MODULE1_H
#define TARVIK_MODULE1_H

#include "driver/DriverBindingError.h"
#include "driver/MessageHandlers.h"

#include <string>

namespace Module1 {

// The library is found at the first call as DriverLocation.h describes:
// TARVIK_DRIVER, the user's folder, then the absolute entries of
// LD_LIBRARY_PATH, beside the executable, and ../lib/tarvik and ../lib
// beside its folder, each for Tarvik_SP.so and then Tarvik_SP.dll; opened by
// the absolute path found. The working folder is never searched. A Windows
// library (any .dll) is driven through the bridge under Wine. kLibraryName
// is not that search's: it is the name the tests give the fake library they
// place in the console's own folders.
#ifdef _WIN32
inline constexpr const char kLibraryName[] = "Tarvik_SP.dll";
#else
inline constexpr const char kLibraryName[] = "Tarvik_SP.so";
#endif

// Called with the error text when binding fails. It must not return: a
// library that cannot be bound ends the program.
using FatalHandler = void (*)(const std::string &message);
// The default handler writes the text to standard error and exits with
// EXIT_FAILURE.
void setFatalHandler(FatalHandler handler);

// The handler for the library's messages, handed to it when it is loaded
// (or at once if it already is); a library without the hook ignores it.
void setMessageHandlers(MessageHandlers handlers);

// At start-up, once the window is up: when the library found is a Windows
// one and its Wine prefix is missing, starts making the prefix in the
// background, so that the first call need not. Loads nothing and reports
// nothing; a failure is reported by the first call.
void prepare();

// The console is ending on a termination signal: the bridge and everything
// started for it are killed, and every call returns 0 at once from now on.
// Async-signal-safe.
void abandonDriver();

// Through the bridge, EX_Run and EX_Stop wait for its answer; EX_SetCOMport
// and EX_SetRemoteAverage return 1 at once and reach the library in order
// before the next call that waits (a binding error they meet is reported by
// that call).
unsigned char EX_Run();
unsigned char EX_Stop();
unsigned char EX_SetCOMport(unsigned char port);
unsigned char EX_SetRemoteAverage(int value);

} // namespace Module1

// What only the tests ask of the binding, through Module1BindingTestAccess,
// which only they define.
class Module1Binding {
    friend struct Module1BindingTestAccess;
    // True once the library has been loaded by one of Module1's calls; the
    // first time, it finds the library as the first entry point would (and
    // so fixes which one is bound), though it loads nothing.
    static bool isLibraryLoaded();
};

#endif
