// SPDX-License-Identifier: MIT
// Merging the reader's updates.
#include "viewer/ScanUpdate.h"

#include <iterator>

namespace tarvik::view {

// Folds a newer update into the one still waiting: buckets and notes are appended, progress, state
// and counts take the later values, and an earlier error stays unless a new one comes.
void ScanUpdate::merge(ScanUpdate &&later)
{
    // The later update starts a file over, so what still waits from before it is dropped.
    if (later.reset) {
        *this = std::move(later);
        return;
    }
    if (!later.buckets.empty() && buckets.empty()) {
        // Taken over whole, with the room reserved in it.
        buckets = std::move(later.buckets);
        extents = std::move(later.extents);
        replaceLast = later.replaceLast;
    } else if (!later.buckets.empty()) {
        std::size_t skip = 0;
        if (later.replaceLast) {
            if (!buckets.empty()) {
                // The same bucket, grown, is overwritten here and skipped below: A, B followed by
                // a grown B and C gives A, grown B, C.
                buckets.back() = later.buckets.front();
                std::copy(later.extents.begin(), later.extents.begin() + channels, extents.end() - channels);
                skip = 1;
            } else {
                replaceLast = true;
            }
        }
        buckets.insert(buckets.end(), later.buckets.begin() + static_cast<std::ptrdiff_t>(skip), later.buckets.end());
        extents.insert(extents.end(), later.extents.begin() + static_cast<std::ptrdiff_t>(skip * channels),
                       later.extents.end());
    }
    notes.insert(notes.end(), std::make_move_iterator(later.notes.begin()), std::make_move_iterator(later.notes.end()));
    progress = later.progress;
    state = later.state;
    gaps = later.gaps;
    rejected = later.rejected;
    if (!later.error.isEmpty())
        error = later.error;
}

} // namespace tarvik::view
