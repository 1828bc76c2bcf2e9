// SPDX-License-Identifier: MIT
// What the viewer keeps of a scan log: its records in buckets of up to
// kBucketRecords, each with its byte range in the file, its times and a
// min/max pyramid per channel; the records themselves are read again from
// the file, a bucket at a time, only where a view needs them (a column's
// edge, a view zoomed in to single records). So memory stays a small share
// of the file's size, and every pixel column still gets the exact extremes.
#ifndef TARVIK_VIEWER_SCANSTORE_H
#define TARVIK_VIEWER_SCANSTORE_H

#include "viewer/MinMaxPyramid.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvik::view {

constexpr std::uint32_t kBucketRecords = 64;

enum TimeBase { InstrumentTime = 0, ReceivedTime = 1 };

struct Bucket {
    std::uint64_t firstRecord = 0;
    std::uint32_t count = 0;
    // Its lines in the file: from its first record's first byte to just
    // after its last record's LF.
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    // Milliseconds: instrument_ms, and received as milliseconds since the epoch.
    std::int64_t firstTime[2] = {0, 0};
    std::int64_t lastTime[2] = {0, 0};
};

// One bucket's records, read again.
struct Leaf {
    std::vector<std::int64_t> time[2];
    std::vector<float> values; // record-major: count * channels
    // Each record line's bytes in the file: [begin, end), its LF included.
    std::vector<std::uint64_t> begin;
    std::vector<std::uint64_t> end;
};

// Reads a bucket's records back, from the file or, in tests, from memory.
class RecordSource {
public:
    virtual ~RecordSource() = default;
    virtual bool read(const Bucket &bucket, int channels, Leaf &leaf) = 0;
};

// Builds buckets as records come, in the order of the file.
class BucketBuilder {
public:
    explicit BucketBuilder(int channels) : m_channels(channels) {}
    void add(std::int64_t instrumentMs, std::int64_t receivedMs, const float *values, std::uint64_t begin,
             std::uint64_t end);
    // Ends the open bucket, so that the next record starts a new one.
    void close();
    int channels() const { return m_channels; }
    std::uint64_t records() const { return m_records; }

    // Closed buckets and, per bucket, one extent per channel.
    std::vector<Bucket> buckets;
    std::vector<Extent> extents;
    // The bucket still filling, with its extents (count 0: none).
    Bucket open;
    std::vector<Extent> openExtents;

private:
    int m_channels;
    std::uint64_t m_records = 0;
};

class ScanStore {
public:
    void reset(int channels);
    void setSource(std::shared_ptr<RecordSource> source);

    // A closed or still-filling bucket after the last one; replaceLast: it
    // is the last one, grown.
    void putBucket(const Bucket &bucket, const Extent *extents, bool replaceLast);
    // An update's buckets (extents: channels per bucket), taken over whole
    // when the store has none yet: a big file read before the window took
    // any is not copied.
    void putBuckets(std::vector<Bucket> &&buckets, const std::vector<Extent> &extents, bool replaceLast);

    int channels() const { return m_channels; }
    std::uint64_t records() const;
    const std::vector<Bucket> &buckets() const { return m_buckets; }
    bool empty() const { return m_buckets.empty(); }

    std::int64_t firstTime(TimeBase base) const { return m_buckets.front().firstTime[base]; }
    std::int64_t lastTime(TimeBase base) const { return m_buckets.back().lastTime[base]; }

    // The first record whose time is t or later (records() if none). Times
    // are taken to be non-decreasing through the file.
    std::uint64_t lowerBound(TimeBase base, std::int64_t t);
    std::int64_t time(TimeBase base, std::uint64_t record);
    // The exact extremes of channel's records [first, last).
    Extent extent(int channel, std::uint64_t first, std::uint64_t last);
    // A record's values, one per channel; false when it cannot be read.
    bool values(std::uint64_t record, float *out);
    // Where a record's line starts in the file and where it ends (after its
    // LF); false when it cannot be read.
    bool lineOf(std::uint64_t record, std::uint64_t &begin, std::uint64_t &end);
    // The bucket holding record.
    std::size_t bucketOf(std::uint64_t record) const;
    const Leaf *leaf(std::size_t bucket);

    std::size_t bytes() const;

private:
    Extent leafExtent(std::size_t bucket, int channel, std::uint32_t from, std::uint32_t to);

    int m_channels = 0;
    std::vector<Bucket> m_buckets;
    std::vector<MinMaxPyramid> m_pyramids;
    std::shared_ptr<RecordSource> m_source;
    std::unordered_map<std::size_t, Leaf> m_cache;
};

} // namespace tarvik::view

#endif
