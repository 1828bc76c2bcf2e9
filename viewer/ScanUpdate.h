// SPDX-License-Identifier: MIT
// What the reading thread hands the window: new buckets and notes, and the
// run's state, merged while the window has not taken them yet, so that a
// busy window takes one update however many the reader made.
#ifndef TARVIK_VIEWER_SCANUPDATE_H
#define TARVIK_VIEWER_SCANUPDATE_H

#include "viewer/Note.h"
#include "viewer/ScanStore.h"

#include <QString>
#include <vector>

namespace tarvik::view {

struct ScanUpdate {
    // A file (re)started: the store starts over with its channels.
    bool reset = false;
    QString file;
    int channels = 0;
    QString columnLine;

    // After the store's buckets; replaceLast: the first of them is the
    // store's last one, grown.
    std::vector<Bucket> buckets;
    std::vector<Extent> extents; // channels per bucket
    bool replaceLast = false;
    std::vector<Note> notes;

    // Of the file so far.
    double progress = 1;
    QString state;
    std::uint64_t gaps = 0;
    std::uint64_t rejected = 0;
    QString error;

    // Adds a later update to this one.
    void merge(ScanUpdate &&later);
};

} // namespace tarvik::view

#endif
