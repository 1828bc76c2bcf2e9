// SPDX-License-Identifier: MIT
// The console's message handler in both of the library's forms.
#ifndef TARVIK_MESSAGEHANDLERS_H
#define TARVIK_MESSAGEHANDLERS_H

#include "abi/Tarvik_SP.h"

// A library that offers EX_SetMessageHandler2 is given the second, with
// reasons; one with EX_SetMessageHandler only, the first.
struct MessageHandlers {
    EX_MessageHandler first = nullptr;
    EX_MessageHandler2 second = nullptr;
};

#endif
