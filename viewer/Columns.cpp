// SPDX-License-Identifier: MIT
// Pixel columns over the store.
#include "viewer/Columns.h"

#include <cmath>

namespace tarvik::view {

void columnBounds(ScanStore &store, TimeBase base, double startMs, double msPerColumn, int width,
                  std::vector<std::uint64_t> &bounds)
{
    bounds.resize(static_cast<std::size_t>(width) + 1);
    std::uint64_t previous = 0;
    for (int i = 0; i <= width; ++i) {
        // Times are whole milliseconds: the first one at or after the edge.
        const double edge = std::ceil(startMs + i * msPerColumn);
        std::uint64_t bound = store.lowerBound(base, static_cast<std::int64_t>(edge));
        // Edges closer than a millisecond would otherwise meet out of order.
        if (bound < previous)
            bound = previous;
        bounds[static_cast<std::size_t>(i)] = previous = bound;
    }
}

void columnExtents(ScanStore &store, int channel, const std::vector<std::uint64_t> &bounds,
                   std::vector<Extent> &extents)
{
    extents.assign(bounds.empty() ? 0 : bounds.size() - 1, Extent{});
    for (std::size_t i = 0; i < extents.size(); ++i)
        extents[i] = store.extent(channel, bounds[i], bounds[i + 1]);
}

} // namespace tarvik::view
