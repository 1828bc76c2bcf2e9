// SPDX-License-Identifier: MIT
// The records under each pixel column of a view: its bounds as record
// indices, and each column's exact extremes from the store's pyramid.
#ifndef TARVIK_VIEWER_COLUMNS_H
#define TARVIK_VIEWER_COLUMNS_H

#include "viewer/ScanStore.h"

#include <cstdint>
#include <vector>

namespace tarvik::view {

// Column i holds the records whose time t satisfies
// start + i * msPerColumn <= t < start + (i + 1) * msPerColumn; bounds gets
// width + 1 record indices, column i being [bounds[i], bounds[i + 1]).
void columnBounds(ScanStore &store, TimeBase base, double startMs, double msPerColumn, int width,
                  std::vector<std::uint64_t> &bounds);

// One extent per column (empty where a column holds no record).
void columnExtents(ScanStore &store, int channel, const std::vector<std::uint64_t> &bounds,
                   std::vector<Extent> &extents);

} // namespace tarvik::view

#endif
