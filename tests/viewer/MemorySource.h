// SPDX-License-Identifier: MIT
// Records held in memory, served to a ScanStore as if read again from a
// file; with a builder that fills the store as the reader would.
#ifndef TARVIK_TESTS_MEMORYSOURCE_H
#define TARVIK_TESTS_MEMORYSOURCE_H

#include "viewer/ScanStore.h"

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

struct MemoryRecords {
    int channels = 0;
    std::vector<std::int64_t> instrument;
    std::vector<std::int64_t> received;
    std::vector<float> values; // record-major

    std::size_t size() const { return instrument.size(); }
    float value(std::size_t record, int channel) const
    {
        return values[record * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)];
    }
};

class MemorySource : public tarvik::view::RecordSource {
public:
    explicit MemorySource(const MemoryRecords &records) : m_records(records) {}
    bool read(const tarvik::view::Bucket &bucket, int channels, tarvik::view::Leaf &leaf) override
    {
        ++reads;
        for (std::uint64_t r = bucket.firstRecord; r < bucket.firstRecord + bucket.count; ++r) {
            leaf.time[0].push_back(m_records.instrument[r]);
            leaf.time[1].push_back(m_records.received[r]);
            for (int c = 0; c < channels; ++c)
                leaf.values.push_back(m_records.value(r, c));
            // One byte per record stands in for its line.
            leaf.begin.push_back(r);
            leaf.end.push_back(r + 1);
        }
        return true;
    }
    int reads = 0;

private:
    const MemoryRecords &m_records;
};

// Feeds records into store as the live reader does: buckets closed early at
// random (a batch or chunk ending), and the open bucket put in and then
// replaced as it grows.
inline void fillStore(const MemoryRecords &records, tarvik::view::ScanStore &store, std::mt19937 &random)
{
    using namespace tarvik::view;
    store.reset(records.channels);
    store.setSource(std::make_shared<MemorySource>(records));
    BucketBuilder builder(records.channels);
    bool openSent = false;
    std::uniform_int_distribution<int> batch(1, 200);
    std::size_t r = 0;
    while (r < records.size()) {
        const std::size_t n = std::min(records.size() - r, static_cast<std::size_t>(batch(random)));
        for (std::size_t i = 0; i < n; ++i, ++r)
            builder.add(records.instrument[r], records.received[r],
                        &records.values[r * static_cast<std::size_t>(records.channels)], r, r + 1);
        if (random() % 7 == 0)
            builder.close();
        if (random() % 2 == 0) {
            // Bucket by bucket.
            for (std::size_t b = 0; b < builder.buckets.size(); ++b)
                store.putBucket(builder.buckets[b], &builder.extents[b * static_cast<std::size_t>(records.channels)],
                                b == 0 && openSent);
            if (!builder.buckets.empty())
                openSent = false;
            builder.buckets.clear();
            builder.extents.clear();
            if (builder.open.count > 0) {
                store.putBucket(builder.open, builder.openExtents.data(), openSent);
                openSent = true;
            }
        } else {
            // As one update of the reader: the closed buckets, then the open one.
            std::vector<Bucket> buckets = std::move(builder.buckets);
            std::vector<Extent> extents = std::move(builder.extents);
            builder.buckets.clear();
            builder.extents.clear();
            if (builder.open.count > 0) {
                buckets.push_back(builder.open);
                extents.insert(extents.end(), builder.openExtents.begin(), builder.openExtents.end());
            }
            store.putBuckets(std::move(buckets), extents, openSent);
            openSent = builder.open.count > 0;
        }
    }
}

#endif
