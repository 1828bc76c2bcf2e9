// SPDX-License-Identifier: MIT
// The min/max pyramid.
#include "MinMaxPyramid.h"

namespace tarvik::view {

void MinMaxPyramid::append(const Extent &extent)
{
    if (levels_.empty())
        levels_.emplace_back();
    levels_[0].push_back(extent);
    rebuildAbove(levels_[0].size() - 1);
}

void MinMaxPyramid::replaceLast(const Extent &extent)
{
    if (size() == 0) {
        append(extent);
        return;
    }
    levels_[0].back() = extent;
    rebuildAbove(levels_[0].size() - 1);
}

// A node above exists only once both of its children do, so a query never
// meets a node that covers buckets it was not built from.
void MinMaxPyramid::rebuildAbove(std::size_t index)
{
    for (std::size_t level = 0;; ++level) {
        const std::size_t parent = index / 2;
        const std::vector<Extent> &below = levels_[level];
        if (2 * parent + 1 >= below.size())
            return;
        Extent merged = below[2 * parent];
        merged.add(below[2 * parent + 1]);
        if (level + 1 == levels_.size())
            levels_.emplace_back();
        std::vector<Extent> &above = levels_[level + 1];
        if (parent == above.size())
            above.push_back(merged);
        else
            above[parent] = merged;
        index = parent;
    }
}

Extent MinMaxPyramid::query(std::size_t first, std::size_t last) const
{
    Extent result;
    if (last > size())
        last = size();
    for (std::size_t level = 0; first < last && level < levels_.size(); ++level) {
        const std::vector<Extent> &nodes = levels_[level];
        if (first & 1)
            result.add(nodes[first++]);
        if (last & 1)
            result.add(nodes[--last]);
        first /= 2;
        last /= 2;
    }
    return result;
}

std::size_t MinMaxPyramid::bytes() const
{
    std::size_t total = 0;
    for (const std::vector<Extent> &level : levels_)
        total += level.capacity() * sizeof(Extent);
    return total;
}

} // namespace tarvik::view
