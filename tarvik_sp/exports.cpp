// SPDX-License-Identifier: MIT
// The library's six entry points, the only symbols it exports. Each one
// forwards to the one Driver; no exception ever crosses into the caller, and
// no message handler is called while the Driver's locks are held.
#define TARVIK_SP_BUILDING_LIBRARY
#include "abi/Tarvik_SP.h"

#include "tarvik_sp/driver.h"
#include "tarvik_sp/messages.h"

#include <type_traits>

static_assert(std::is_same_v<EX_MessageHandler, tarvik::sp::MessageHandler>,
              "the library's handler type is the interface's");
static_assert(std::is_same_v<EX_MessageHandler2, tarvik::sp::MessageHandler2>,
              "the library's second handler type is the interface's");

namespace {

// Its destructor runs when the program exits or unloads the library, and
// ends a run that is still active.
tarvik::sp::Driver driver;

template <typename Call> unsigned char guarded(Call call) noexcept
{
    try {
        // Ends after the call has released the Driver's locks: only then do
        // the messages it made reach the handler.
        tarvik::sp::EntryPointScope scope;
        return call() ? 1 : 0;
    } catch (...) {
        // Out of memory or threads: the call did not do what it was asked.
        return 0;
    }
}

} // namespace

extern "C" {

unsigned char TARVIK_SP_CALL EX_Run(void)
{
    return guarded([] { return driver.run(); });
}

unsigned char TARVIK_SP_CALL EX_Stop(void)
{
    return guarded([] { return driver.stop(); });
}

unsigned char TARVIK_SP_CALL EX_SetCOMport(unsigned char port)
{
    return guarded([port] { return driver.setPort(port); });
}

unsigned char TARVIK_SP_CALL EX_SetRemoteAverage(int value)
{
    return guarded([value] { return driver.setAverage(value); });
}

void TARVIK_SP_CALL EX_SetMessageHandler(EX_MessageHandler handler)
{
    tarvik::sp::setMessageHandler(handler);
}

void TARVIK_SP_CALL EX_SetMessageHandler2(EX_MessageHandler2 handler)
{
    tarvik::sp::setMessageHandler2(handler);
}

} // extern "C"
