// SPDX-License-Identifier: MIT
// The min/max pyramid.
#include "viewer/MinMaxPyramid.h"

namespace tarvik::view {

// Keeps extents in levels of halving length, so that a query merges a few nodes instead of each
// bucket. Appending or replacing the last bucket changes level 0, then rebuildAbove carries the
// change up through its ancestors. Queries climb the same levels from both ends of the range.
void MinMaxPyramid::append(const Extent &extent)
{
    if (m_levels.empty())
        m_levels.emplace_back();
    m_levels[0].push_back(extent);
    rebuildAbove(m_levels[0].size() - 1);
}

void MinMaxPyramid::reserve(std::size_t buckets)
{
    // Halving rounds down because an unpaired bucket has no parent: 5 buckets need 5, 2 and 1
    // nodes.
    for (std::size_t level = 0; buckets > 1 || level == 0; ++level, buckets /= 2) {
        if (level == m_levels.size())
            m_levels.emplace_back();
        m_levels[level].reserve(buckets);
    }
}

void MinMaxPyramid::replaceLast(const Extent &extent)
{
    if (size() == 0) {
        append(extent);
        return;
    }
    m_levels[0].back() = extent;
    rebuildAbove(m_levels[0].size() - 1);
}

// A node above exists only once both of its children do, so a query never
// meets a node that covers buckets it was not built from.
void MinMaxPyramid::rebuildAbove(std::size_t index)
{
    for (std::size_t level = 0;; ++level) {
        const std::size_t parent = index / 2;
        const std::vector<Extent> &below = m_levels[level];
        // With 5 buckets, index 4 has no sibling yet, so the climb stops here.
        if (2 * parent + 1 >= below.size())
            return;
        // A copy, since emplace_back below may move the levels and leave the reference dangling.
        Extent merged = below[2 * parent];
        merged.add(below[2 * parent + 1]);
        if (level + 1 == m_levels.size())
            m_levels.emplace_back();
        std::vector<Extent> &above = m_levels[level + 1];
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
    for (std::size_t level = 0; first < last && level < m_levels.size(); ++level) {
        const std::vector<Extent> &nodes = m_levels[level];
        // An odd first is a right child whose parent also covers a bucket outside the range, so it
        // is taken alone; likewise the node before an odd last. For [1, 6) this merges bucket 1,
        // then the pairs 2-3 and 4-5.
        if ((first & 1) != 0u)
            result.add(nodes[first++]);
        if ((last & 1) != 0u)
            result.add(nodes[--last]);
        first /= 2;
        last /= 2;
    }
    return result;
}

std::size_t MinMaxPyramid::bytes() const
{
    std::size_t total = 0;
    for (const std::vector<Extent> &level : m_levels)
        total += level.capacity() * sizeof(Extent);
    return total;
}

} // namespace tarvik::view
