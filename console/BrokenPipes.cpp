// SPDX-License-Identifier: MIT
// SIGPIPE caught by a handler that does nothing.
#include "console/BrokenPipes.h"

#include <csignal>

namespace {

extern "C" void onBrokenPipe(int) {}

} // namespace

void surviveBrokenPipes()
{
    // A handler rather than SIG_IGN: an ignored signal stays ignored across
    // exec, a caught one goes back to the default.
    struct sigaction action {};
    action.sa_handler = &onBrokenPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}
