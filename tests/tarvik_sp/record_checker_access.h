// SPDX-License-Identifier: MIT
// The record checker's test seam, for the tests that compare two checkers'
// rejects as one figure (the footer gives them one by one).
#ifndef TARVIK_TESTS_RECORD_CHECKER_ACCESS_H
#define TARVIK_TESTS_RECORD_CHECKER_ACCESS_H

#include "protocol/record_checker.h"

#include <cstdint>

namespace tarvik::protocol {

struct RecordCheckerTestAccess {
    // Every line rejected, whatever the reason.
    static std::uint64_t rejected(const RecordChecker &checker)
    {
        return checker.rejectedOverlong_ + checker.rejectedNonPrintable_ + checker.rejectedMalformed_;
    }
};

} // namespace tarvik::protocol

#endif
