// SPDX-License-Identifier: MIT
// The error both of the driver's back-ends raise when the library cannot be
// bound, in a header of its own so that a back-end need not include the
// entry points' declarations (Module1.h) to raise it.
#ifndef TARVIK_DRIVER_BINDING_ERROR_H
#define TARVIK_DRIVER_BINDING_ERROR_H

#include <stdexcept>

// Raised when the library cannot be loaded or lacks an entry point; the text
// names the library (and the entry point) and gives the loader's reason.
class DriverBindingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

#endif
