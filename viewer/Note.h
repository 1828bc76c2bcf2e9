// SPDX-License-Identifier: MIT
// A scan log's note as a mark on the time axis: what it says and the record
// it stands before.
#ifndef TARVIK_VIEWER_NOTE_H
#define TARVIK_VIEWER_NOTE_H

#include <QString>
#include <cstdint>

namespace tarvik::view {

struct Note {
    enum Kind { Gap, Averaging, Stall, StallOver, End };
    Kind kind = Gap;
    // The record after the note (a stall's mark goes on the one before, the
    // end's on the last).
    std::uint64_t record = 0;
    QString text;
};

} // namespace tarvik::view

#endif
