// SPDX-License-Identifier: MIT
// The viewer's store of a scan log's records.
#include "viewer/ScanStore.h"

#include <algorithm>

namespace tarvik::view {

namespace {

// Leaves read again for one view are few (one or two per pixel column);
// this many keeps a whole view's worth between repaints, in about 6 MB.
constexpr std::size_t kCachedLeaves = 2048;

} // namespace

// Puts one record into the open bucket, which starts with its first record and is closed by its
// 64th, so the 65th record opens a bucket with firstRecord 64. Only the first record sets begin
// and firstTime; each one moves end and lastTime on. values must hold one float per channel.
// m_records runs on across buckets, which keeps their record numbers free of gaps.
void BucketBuilder::add(std::int64_t instrumentMs, std::int64_t receivedMs, const float *values, std::uint64_t begin,
                        std::uint64_t end)
{
    if (open.count == 0) {
        open.firstRecord = m_records;
        open.begin = begin;
        open.firstTime[InstrumentTime] = instrumentMs;
        open.firstTime[ReceivedTime] = receivedMs;
        openExtents.assign(static_cast<std::size_t>(m_channels), Extent{});
    }
    ++open.count;
    open.end = end;
    open.lastTime[InstrumentTime] = instrumentMs;
    open.lastTime[ReceivedTime] = receivedMs;
    for (int c = 0; c < m_channels; ++c)
        openExtents[static_cast<std::size_t>(c)].add(values[c]);
    ++m_records;
    if (open.count == kBucketRecords)
        close();
}

// Also called from outside to end a bucket early; with nothing open it does nothing, so no empty
// bucket gets into the list.
void BucketBuilder::close()
{
    if (open.count == 0)
        return;
    buckets.push_back(open);
    // Pushed in step with buckets: the extents of bucket i are found at i * channels, so one list
    // must not grow without the other.
    extents.insert(extents.end(), openExtents.begin(), openExtents.end());
    open = Bucket{};
    openExtents.clear();
}

// Must come before the first bucket of a file: the put methods index m_pyramids by channel, and it
// is sized here. The source stays until setSource replaces it.
void ScanStore::reset(int channels)
{
    m_channels = channels;
    m_buckets.clear();
    m_pyramids.assign(static_cast<std::size_t>(channels), MinMaxPyramid{});
    m_cache.clear();
}

// Cached leaves came from the old source, and bucket numbers alone would not tell them from the
// new one's.
void ScanStore::setSource(std::shared_ptr<RecordSource> source)
{
    m_source = std::move(source);
    m_cache.clear();
}

void ScanStore::putBucket(const Bucket &bucket, const Extent *extents, bool replaceLast)
{
    if (replaceLast && !m_buckets.empty()) {
        m_buckets.back() = bucket;
        // A cached leaf holds the bucket as it was when shorter; kept, it would be indexed past
        // its end for the records added since.
        m_cache.erase(m_buckets.size() - 1);
        for (int c = 0; c < m_channels; ++c)
            m_pyramids[static_cast<std::size_t>(c)].replaceLast(extents[c]);
        return;
    }
    m_buckets.push_back(bucket);
    for (int c = 0; c < m_channels; ++c)
        m_pyramids[static_cast<std::size_t>(c)].append(extents[c]);
}

// Adds a run of buckets, the first of which may replace the store's last. The extents of
// buckets[i] start at i * channels, also when the first bucket has been dealt with apart.
void ScanStore::putBuckets(std::vector<Bucket> &&buckets, const std::vector<Extent> &extents, bool replaceLast)
{
    const auto channels = static_cast<std::size_t>(m_channels);
    std::size_t from = 0;
    if (replaceLast && !buckets.empty()) {
        putBucket(buckets.front(), extents.data(), true);
        from = 1;
    }
    const std::size_t adding = buckets.size() - from;
    if (adding == 0)
        return;
    // As much room as the buckets have: a file's first update comes with
    // room for all its buckets (ScanLoader reserves it), a growing run's
    // grows by doubling.
    const std::size_t room =
        std::max(m_buckets.empty() && from == 0 ? buckets.capacity() : m_buckets.capacity(), m_buckets.size() + adding);
    for (MinMaxPyramid &pyramid : m_pyramids) {
        // Doubling keeps small updates from reallocating each time: a pyramid full at 100 buckets
        // that gets one more has a room of 101, but reserves 200.
        if (pyramid.size() + adding > pyramid.capacity())
            pyramid.reserve(std::max(room, 2 * pyramid.capacity()));
    }
    // Done before the buckets are moved below, since the loop still needs their count.
    for (std::size_t i = from; i < buckets.size(); ++i) {
        for (std::size_t c = 0; c < channels; ++c)
            m_pyramids[c].append(extents[i * channels + c]);
    }
    if (m_buckets.empty() && from == 0) {
        m_buckets = std::move(buckets);
    } else {
        m_buckets.insert(m_buckets.end(), buckets.begin() + static_cast<std::ptrdiff_t>(from), buckets.end());
    }
}

// Relies on record numbers without gaps: a last bucket with firstRecord 128 and count 10 makes 138
// records.
std::uint64_t ScanStore::records() const
{
    return m_buckets.empty() ? 0 : m_buckets.back().firstRecord + m_buckets.back().count;
}

// Finds the first bucket that starts after record and steps back one. With buckets starting at 0,
// 64 and 128, record 64 gives bucket 1. A record past the end gives the last bucket, and an empty
// store gives 0, which is no valid index, so callers check against records() first.
std::size_t ScanStore::bucketOf(std::uint64_t record) const
{
    const auto after = std::upper_bound(m_buckets.begin(), m_buckets.end(), record,
                                        [](std::uint64_t r, const Bucket &b) { return r < b.firstRecord; });
    return after == m_buckets.begin() ? 0 : static_cast<std::size_t>(after - m_buckets.begin() - 1);
}

// The pointer lasts until the cache is cleared or its bucket replaced, which another call of
// leaf() can do: use one leaf before asking for the next. Null means no such bucket, no source or
// a failed read; failures are not cached, so the next call tries again.
const Leaf *ScanStore::leaf(std::size_t bucket)
{
    if (bucket >= m_buckets.size() || !m_source)
        return nullptr;
    const auto found = m_cache.find(bucket);
    if (found != m_cache.end())
        return &found->second;
    if (m_cache.size() >= kCachedLeaves)
        m_cache.clear();
    Leaf read;
    const Bucket &b = m_buckets[bucket];
    // The callers index these arrays by the bucket's count without checking, so a leaf of any
    // other size is refused here.
    if (!m_source->read(b, m_channels, read) || read.time[InstrumentTime].size() != b.count ||
        read.time[ReceivedTime].size() != b.count ||
        read.values.size() != static_cast<std::size_t>(b.count) * static_cast<std::size_t>(m_channels) ||
        read.begin.size() != b.count || read.end.size() != b.count)
        return nullptr;
    return &m_cache.emplace(bucket, std::move(read)).first->second;
}

// Looks for the first bucket that ends at t or later, and reads records only if t lies inside it.
// In a bucket with firstRecord 64 and times 100, 101, 102 and so on, t = 110 gives record 74. If
// the leaf cannot be read, the bucket's first record stands in.
std::uint64_t ScanStore::lowerBound(TimeBase base, std::int64_t t)
{
    const auto found =
        std::partition_point(m_buckets.begin(), m_buckets.end(), [&](const Bucket &b) { return b.lastTime[base] < t; });
    if (found == m_buckets.end())
        return records();
    if (found->firstTime[base] >= t)
        return found->firstRecord;
    // t falls inside this bucket: its records tell where.
    const Leaf *records = leaf(static_cast<std::size_t>(found - m_buckets.begin()));
    if (!records)
        return found->firstRecord;
    const std::vector<std::int64_t> &times = records->time[base];
    return found->firstRecord +
           static_cast<std::uint64_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
}

// A bucket's first and last times are kept in memory, so only records between them need a leaf. A
// record past the end gets the last time, and one whose leaf cannot be read its bucket's first
// time.
std::int64_t ScanStore::time(TimeBase base, std::uint64_t record)
{
    if (m_buckets.empty())
        return 0;
    if (record >= records())
        return lastTime(base);
    const std::size_t index = bucketOf(record);
    const Bucket &b = m_buckets[index];
    const std::uint64_t within = record - b.firstRecord;
    if (within == 0)
        return b.firstTime[base];
    if (within + 1 == b.count)
        return b.lastTime[base];
    const Leaf *records = leaf(index);
    return records ? records->time[base][within] : b.firstTime[base];
}

// A whole bucket is answered from the pyramid without touching the file. A part needs its records;
// if they cannot be read, the extent of the whole bucket is given, which may be wider.
Extent ScanStore::leafExtent(std::size_t bucket, int channel, std::uint32_t from, std::uint32_t to)
{
    Extent result;
    const Bucket &b = m_buckets[bucket];
    if (from == 0 && to == b.count)
        return m_pyramids[static_cast<std::size_t>(channel)].query(bucket, bucket + 1);
    const Leaf *records = leaf(bucket);
    if (!records)
        return m_pyramids[static_cast<std::size_t>(channel)].query(bucket, bucket + 1);
    const auto stride = static_cast<std::size_t>(m_channels);
    for (std::uint32_t i = from; i < to; ++i)
        result.add(records->values[i * stride + static_cast<std::size_t>(channel)]);
    return result;
}

// Only the two end buckets may need reading, the ones between come from the pyramid. With full
// buckets, [10, 200) takes records 10 to 63 of bucket 0, buckets 1 and 2 whole, and the first 8
// records of bucket 3.
Extent ScanStore::extent(int channel, std::uint64_t first, std::uint64_t last)
{
    Extent result;
    last = std::min(last, records());
    if (first >= last || channel < 0 || channel >= m_channels)
        return result;
    const std::size_t firstBucket = bucketOf(first);
    const std::size_t lastBucket = bucketOf(last - 1);
    const Bucket &head = m_buckets[firstBucket];
    const Bucket &tail = m_buckets[lastBucket];
    const auto headFrom = static_cast<std::uint32_t>(first - head.firstRecord);
    const auto tailTo = static_cast<std::uint32_t>(last - tail.firstRecord);
    if (firstBucket == lastBucket)
        return leafExtent(firstBucket, channel, headFrom, tailTo);
    result.add(leafExtent(firstBucket, channel, headFrom, head.count));
    result.add(m_pyramids[static_cast<std::size_t>(channel)].query(firstBucket + 1, lastBucket));
    result.add(leafExtent(lastBucket, channel, 0, tailTo));
    return result;
}

bool ScanStore::values(std::uint64_t record, float *out)
{
    if (record >= records())
        return false;
    const std::size_t index = bucketOf(record);
    const Leaf *records = leaf(index);
    if (!records)
        return false;
    const auto at = static_cast<std::size_t>(record - m_buckets[index].firstRecord);
    std::copy_n(records->values.begin() + static_cast<std::ptrdiff_t>(at * static_cast<std::size_t>(m_channels)),
                m_channels, out);
    return true;
}

bool ScanStore::lineOf(std::uint64_t record, std::uint64_t &begin, std::uint64_t &end)
{
    if (record >= records())
        return false;
    const std::size_t index = bucketOf(record);
    const Leaf *records = leaf(index);
    if (!records)
        return false;
    const auto at = static_cast<std::size_t>(record - m_buckets[index].firstRecord);
    begin = records->begin[at];
    end = records->end[at];
    return true;
}

std::size_t ScanStore::bytes() const
{
    std::size_t total = m_buckets.capacity() * sizeof(Bucket);
    for (const MinMaxPyramid &pyramid : m_pyramids)
        total += pyramid.bytes();
    for (const auto &entry : m_cache)
        total +=
            entry.second.values.capacity() * sizeof(float) + 4 * entry.second.time[0].capacity() * sizeof(std::int64_t);
    return total;
}

} // namespace tarvik::view
