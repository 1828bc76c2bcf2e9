// SPDX-License-Identifier: MIT
// The viewer's store of a scan log's records.
#include "ScanStore.h"

#include <algorithm>

namespace tarvik::view {

namespace {

// Leaves read again for one view are few (two per pixel column at most);
// this many keeps a whole view's worth between repaints.
constexpr std::size_t kCachedLeaves = 8192;

} // namespace

void BucketBuilder::add(std::int64_t instrumentMs, std::int64_t receivedMs, const float *values, std::uint64_t begin,
                        std::uint64_t end)
{
    if (open.count == 0) {
        open.firstRecord = records_;
        open.begin = begin;
        open.firstTime[InstrumentTime] = instrumentMs;
        open.firstTime[ReceivedTime] = receivedMs;
        openExtents.assign(static_cast<std::size_t>(channels_), Extent{});
    }
    ++open.count;
    open.end = end;
    open.lastTime[InstrumentTime] = instrumentMs;
    open.lastTime[ReceivedTime] = receivedMs;
    for (int c = 0; c < channels_; ++c)
        openExtents[static_cast<std::size_t>(c)].add(values[c]);
    ++records_;
    if (open.count == kBucketRecords)
        close();
}

void BucketBuilder::close()
{
    if (open.count == 0)
        return;
    buckets.push_back(open);
    extents.insert(extents.end(), openExtents.begin(), openExtents.end());
    open = Bucket{};
    openExtents.clear();
}

void ScanStore::reset(int channels)
{
    channels_ = channels;
    buckets_.clear();
    pyramids_.assign(static_cast<std::size_t>(channels), MinMaxPyramid{});
    cache_.clear();
}

void ScanStore::setSource(std::shared_ptr<RecordSource> source)
{
    source_ = std::move(source);
    cache_.clear();
}

void ScanStore::putBucket(const Bucket &bucket, const Extent *extents, bool replaceLast)
{
    if (replaceLast && !buckets_.empty()) {
        buckets_.back() = bucket;
        cache_.erase(buckets_.size() - 1);
        for (int c = 0; c < channels_; ++c)
            pyramids_[static_cast<std::size_t>(c)].replaceLast(extents[c]);
        return;
    }
    buckets_.push_back(bucket);
    for (int c = 0; c < channels_; ++c)
        pyramids_[static_cast<std::size_t>(c)].append(extents[c]);
}

std::uint64_t ScanStore::records() const
{
    return buckets_.empty() ? 0 : buckets_.back().firstRecord + buckets_.back().count;
}

std::size_t ScanStore::bucketOf(std::uint64_t record) const
{
    const auto after = std::upper_bound(buckets_.begin(), buckets_.end(), record,
                                        [](std::uint64_t r, const Bucket &b) { return r < b.firstRecord; });
    return after == buckets_.begin() ? 0 : static_cast<std::size_t>(after - buckets_.begin() - 1);
}

const Leaf *ScanStore::leaf(std::size_t bucket)
{
    if (bucket >= buckets_.size() || !source_)
        return nullptr;
    const auto found = cache_.find(bucket);
    if (found != cache_.end())
        return &found->second;
    if (cache_.size() >= kCachedLeaves)
        cache_.clear();
    Leaf read;
    const Bucket &b = buckets_[bucket];
    if (!source_->read(b, channels_, read) || read.time[InstrumentTime].size() != b.count ||
        read.time[ReceivedTime].size() != b.count ||
        read.values.size() != static_cast<std::size_t>(b.count) * static_cast<std::size_t>(channels_) ||
        read.begin.size() != b.count || read.end.size() != b.count)
        return nullptr;
    return &cache_.emplace(bucket, std::move(read)).first->second;
}

std::uint64_t ScanStore::lowerBound(TimeBase base, std::int64_t t)
{
    const auto found =
        std::partition_point(buckets_.begin(), buckets_.end(), [&](const Bucket &b) { return b.lastTime[base] < t; });
    if (found == buckets_.end())
        return records();
    if (found->firstTime[base] >= t)
        return found->firstRecord;
    // t falls inside this bucket: its records tell where.
    const Leaf *records = leaf(static_cast<std::size_t>(found - buckets_.begin()));
    if (!records)
        return found->firstRecord;
    const std::vector<std::int64_t> &times = records->time[base];
    return found->firstRecord +
           static_cast<std::uint64_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
}

std::int64_t ScanStore::time(TimeBase base, std::uint64_t record)
{
    if (buckets_.empty())
        return 0;
    if (record >= records())
        return lastTime(base);
    const std::size_t index = bucketOf(record);
    const Bucket &b = buckets_[index];
    const std::uint64_t within = record - b.firstRecord;
    if (within == 0)
        return b.firstTime[base];
    if (within + 1 == b.count)
        return b.lastTime[base];
    const Leaf *records = leaf(index);
    return records ? records->time[base][within] : b.firstTime[base];
}

Extent ScanStore::leafExtent(std::size_t bucket, int channel, std::uint32_t from, std::uint32_t to)
{
    Extent result;
    const Bucket &b = buckets_[bucket];
    if (from == 0 && to == b.count)
        return pyramids_[static_cast<std::size_t>(channel)].query(bucket, bucket + 1);
    const Leaf *records = leaf(bucket);
    if (!records)
        return pyramids_[static_cast<std::size_t>(channel)].query(bucket, bucket + 1);
    const std::size_t stride = static_cast<std::size_t>(channels_);
    for (std::uint32_t i = from; i < to; ++i)
        result.add(records->values[i * stride + static_cast<std::size_t>(channel)]);
    return result;
}

Extent ScanStore::extent(int channel, std::uint64_t first, std::uint64_t last)
{
    Extent result;
    last = std::min(last, records());
    if (first >= last || channel < 0 || channel >= channels_)
        return result;
    const std::size_t firstBucket = bucketOf(first);
    const std::size_t lastBucket = bucketOf(last - 1);
    const Bucket &head = buckets_[firstBucket];
    const Bucket &tail = buckets_[lastBucket];
    const auto headFrom = static_cast<std::uint32_t>(first - head.firstRecord);
    const auto tailTo = static_cast<std::uint32_t>(last - tail.firstRecord);
    if (firstBucket == lastBucket)
        return leafExtent(firstBucket, channel, headFrom, tailTo);
    result.add(leafExtent(firstBucket, channel, headFrom, head.count));
    result.add(pyramids_[static_cast<std::size_t>(channel)].query(firstBucket + 1, lastBucket));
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
    const std::size_t at = static_cast<std::size_t>(record - buckets_[index].firstRecord);
    std::copy_n(records->values.begin() + static_cast<std::ptrdiff_t>(at * static_cast<std::size_t>(channels_)),
                channels_, out);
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
    const std::size_t at = static_cast<std::size_t>(record - buckets_[index].firstRecord);
    begin = records->begin[at];
    end = records->end[at];
    return true;
}

std::size_t ScanStore::bytes() const
{
    std::size_t total = buckets_.capacity() * sizeof(Bucket);
    for (const MinMaxPyramid &pyramid : pyramids_)
        total += pyramid.bytes();
    for (const auto &entry : cache_)
        total +=
            entry.second.values.capacity() * sizeof(float) + 4 * entry.second.time[0].capacity() * sizeof(std::int64_t);
    return total;
}

} // namespace tarvik::view
