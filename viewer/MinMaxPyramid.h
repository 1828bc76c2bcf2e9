// SPDX-License-Identifier: MIT
// The exact minimum and maximum of any run of consecutive buckets in
// O(log n): level 0 holds each bucket's extent, each level above the extent
// of two neighbours below. Built as buckets arrive, so a view's cost depends
// on its width, never on the history.
#ifndef TARVIK_VIEWER_MINMAXPYRAMID_H
#define TARVIK_VIEWER_MINMAXPYRAMID_H

#include <cstddef>
#include <limits>
#include <vector>

namespace tarvik::view {

struct Extent {
    float min = std::numeric_limits<float>::infinity();
    float max = -std::numeric_limits<float>::infinity();

    bool empty() const { return min > max; }
    void add(float value)
    {
        if (value < min)
            min = value;
        if (value > max)
            max = value;
    }
    void add(const Extent &other)
    {
        if (other.min < min)
            min = other.min;
        if (other.max > max)
            max = other.max;
    }
};

class MinMaxPyramid {
public:
    void append(const Extent &extent);
    // Room for buckets in all, so that a big file's levels do not grow by
    // doubling (up to twice the memory, and copies) as they fill.
    void reserve(std::size_t buckets);
    // The newest bucket grew (a live run's open bucket).
    void replaceLast(const Extent &extent);
    // Of buckets [first, last).
    Extent query(std::size_t first, std::size_t last) const;
    std::size_t size() const { return m_levels.empty() ? 0 : m_levels[0].size(); }
    std::size_t capacity() const { return m_levels.empty() ? 0 : m_levels[0].capacity(); }
    std::size_t bytes() const;
    void clear() { m_levels.clear(); }

private:
    void rebuildAbove(std::size_t index);

    std::vector<std::vector<Extent>> m_levels;
};

} // namespace tarvik::view

#endif
