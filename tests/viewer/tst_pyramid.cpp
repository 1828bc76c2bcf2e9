// SPDX-License-Identifier: MIT
// The min/max pyramid and the pixel columns over it, against brute force
// on random data with planted single-record spikes.
#include "tests/viewer/MemorySource.h"
#include "viewer/Columns.h"
#include "viewer/MinMaxPyramid.h"
#include "viewer/ScanStore.h"

#include <QTest>
#include <cmath>
#include <random>

using namespace tarvik::view;

namespace {

// A random walk per channel on an irregular clock (steps of 0 to 3 ms, so
// that several records share a millisecond), with spikes planted at
// single records.
MemoryRecords makeRecords(std::size_t count, int channels, unsigned seed, std::vector<std::size_t> &spikes)
{
    // The seed fixes the data, so a failing row fails again with the same records. The time step
    // is `random() % 4`, which never goes back but may be 0, and the received clock runs twice as
    // fast as the instrument clock, so the two time bases give different column edges over one
    // run.
    std::mt19937 random(seed);
    MemoryRecords records;
    records.channels = channels;
    std::int64_t t = 1000;
    std::vector<float> level(static_cast<std::size_t>(channels), 0.0f);
    std::normal_distribution<float> step(0.0f, 0.01f);
    for (std::size_t r = 0; r < count; ++r) {
        t += static_cast<std::int64_t>(random() % 4);
        records.instrument.push_back(t);
        records.received.push_back(1700000000000 + t * 2);
        for (int c = 0; c < channels; ++c) {
            level[static_cast<std::size_t>(c)] += step(random);
            records.values.push_back(level[static_cast<std::size_t>(c)]);
        }
    }
    // Even s plants -1000 - s and odd s plants 1000 + s: -1000, 1001, -1002 and so on to 1011. The
    // walk moves by about 0.01 a record, so even after 2 million records it is typically some 14
    // from zero, and a magnitude of 1000 tells a spike from the walk. The count test keeps the
    // modulo from dividing by zero.
    for (int s = 0; s < 12 && count > 0; ++s) {
        const std::size_t at = random() % count;
        const int channel = static_cast<int>(random() % static_cast<unsigned>(channels));
        records.values[at * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)] =
            (s % 2) != 0 ? 1000.0f + static_cast<float>(s) : -1000.0f - static_cast<float>(s);
        // The record is kept without its channel, so a test that looks a spike up has to search
        // the channels for it.
        spikes.push_back(at);
    }
    return records;
}

} // namespace

// Qt Test runs the private slots by name, and a slot ending in _data supplies the rows for the
// slot without that ending. Since the Q_OBJECT class is declared in a .cpp file, its .moc has to
// be included at the end.
class PyramidTest : public QObject {
    Q_OBJECT

private slots:
    void queriesMatchBruteForce_data();
    void queriesMatchBruteForce();
    void columnsMatchBruteForce_data();
    void columnsMatchBruteForce();
    void spikesInWholeRunView();
    void memoryIsASmallShareOfTheRecords();
};

void PyramidTest::queriesMatchBruteForce_data()
{
    // Sizes up to 64 get every range checked, larger ones a random sample. 1024 and 1025 lie on
    // either side of the point where a binary tree needs one more level.
    QTest::addColumn<int>("size");
    QTest::newRow("one bucket") << 1;
    QTest::newRow("two") << 2;
    QTest::newRow("odd") << 37;
    QTest::newRow("power of two") << 1024;
    QTest::newRow("one past a power of two") << 1025;
    QTest::newRow("large") << 50000;
}

// Every range [first, last), also while the last bucket is being replaced.
void PyramidTest::queriesMatchBruteForce()
{
    QFETCH(int, size);
    std::mt19937 random(static_cast<unsigned>(size));
    std::uniform_real_distribution<float> value(-1, 1);
    MinMaxPyramid pyramid;
    std::vector<Extent> buckets;
    for (int i = 0; i < size; ++i) {
        Extent e;
        e.add(value(random));
        e.add(value(random));
        pyramid.append(e);
        buckets.push_back(e);
        // The open bucket grows once in a while.
        if (i % 3 == 0) {
            // The bucket can only widen, since the value is added to what it holds, and a value of
            // up to three times the usual range often becomes its new extreme. A query that covers
            // the bucket would show the old extreme if replaceLast changed less than everything
            // built on it.
            buckets.back().add(value(random) * 3);
            pyramid.replaceLast(buckets.back());
        }
    }
    // replaceLast must leave the count alone; one that appended would show up here before any
    // range is compared.
    QCOMPARE(pyramid.size(), buckets.size());
    const auto check = [&](std::size_t first, std::size_t last) {
        Extent expected;
        for (std::size_t i = first; i < last; ++i)
            expected.add(buckets[i]);
        // The floats are compared exactly, because taking a minimum or maximum picks an input and
        // rounds nothing. For first == last, expected is a fresh Extent, so the query must return
        // an empty one with the same min and max.
        const Extent got = pyramid.query(first, last);
        if (got.min != expected.min || got.max != expected.max || got.empty() != expected.empty()) {
            QFAIL(qPrintable(QStringLiteral("[%1, %2): %3..%4, expected %5..%6")
                                 .arg(first)
                                 .arg(last)
                                 .arg(got.min)
                                 .arg(got.max)
                                 .arg(expected.min)
                                 .arg(expected.max)));
        }
    };
    const auto n = static_cast<std::size_t>(size);
    if (n <= 64) {
        // Both loops run to n itself, because last is exclusive and empty ranges count too: 37
        // buckets give 38 * 39 / 2 = 741 ranges.
        for (std::size_t first = 0; first <= n; ++first)
            for (std::size_t last = first; last <= n; ++last)
                check(first, last);
    } else {
        for (int i = 0; i < 2000; ++i) {
            std::size_t a = random() % (n + 1), b = random() % (n + 1);
            check(std::min(a, b), std::max(a, b));
        }
        // The whole pyramid and its last bucket alone are ranges that random pairs would seldom
        // hit.
        check(0, n);
        check(n - 1, n);
    }
}

void PyramidTest::columnsMatchBruteForce_data()
{
    QTest::addColumn<int>("records");
    // Both fractions are of the run's time span: -0.2 and 1.5 begin a fifth of the span before the
    // first record and end three tenths after the last.
    QTest::addColumn<double>("startFraction");
    QTest::addColumn<double>("spanFraction");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("base");
    QTest::newRow("whole run") << 300000 << 0.0 << 1.0 << 997 << int(InstrumentTime);
    QTest::newRow("whole run, received time") << 300000 << 0.0 << 1.0 << 640 << int(ReceivedTime);
    QTest::newRow("middle, many buckets a column") << 300000 << 0.31 << 0.2 << 800 << int(InstrumentTime);
    QTest::newRow("a few records a column") << 300000 << 0.5 << 0.002 << 700 << int(InstrumentTime);
    // 300000 records take about 450 s, so this view is some 90 ms wide and a column about 0.1 ms.
    // Times are whole milliseconds, so most columns must come out empty.
    QTest::newRow("fewer records than columns") << 300000 << 0.77 << 0.0002 << 900 << int(InstrumentTime);
    QTest::newRow("past both ends") << 5000 << -0.2 << 1.5 << 512 << int(InstrumentTime);
    QTest::newRow("a short run") << 3 << 0.0 << 1.0 << 100 << int(InstrumentTime);
}

// Column i holds the records of times in [ceil(start + i*w), ceil(start +
// (i+1)*w)); its extent is theirs, exactly.
void PyramidTest::columnsMatchBruteForce()
{
    QFETCH(int, records);
    QFETCH(double, startFraction);
    QFETCH(double, spanFraction);
    QFETCH(int, width);
    QFETCH(int, base);
    std::vector<std::size_t> spikes;
    const MemoryRecords data = makeRecords(static_cast<std::size_t>(records), 3, 7, spikes);
    std::mt19937 random(11);
    ScanStore store;
    fillStore(data, store, random);
    QCOMPARE(store.records(), data.size());

    const auto timeBase = static_cast<TimeBase>(base);
    const std::vector<std::int64_t> &times = timeBase == InstrumentTime ? data.instrument : data.received;
    const auto first = static_cast<double>(times.front());
    const double span = static_cast<double>(times.back()) - first;
    const double start = first + startFraction * span;
    // The floor of 1 ms keeps the column width above zero when the records share one time, which
    // three records with steps of 0 to 3 ms can do.
    const double msPerColumn = std::max(spanFraction * span, 1.0) / width;
    std::vector<std::uint64_t> bounds;
    columnBounds(store, timeBase, start, msPerColumn, width, bounds);
    QCOMPARE(bounds.size(), static_cast<std::size_t>(width) + 1);

    std::size_t r = 0;
    // Times and edges both rise, so r moves forward through the records once and ends at the
    // number of records before each edge. With start 1000 and 0.4 ms a column the edges are 1000,
    // 1001, 1001, 1002: a record at 1000 falls in column 0, column 1 is empty, and one at 1001
    // falls in column 2.
    for (int i = 0; i <= width; ++i) {
        const double edge = std::ceil(start + i * msPerColumn);
        while (r < times.size() && static_cast<double>(times[r]) < edge)
            ++r;
        QCOMPARE(bounds[static_cast<std::size_t>(i)], static_cast<std::uint64_t>(r));
    }
    for (int c = 0; c < data.channels; ++c) {
        std::vector<Extent> extents;
        columnExtents(store, c, bounds, extents);
        for (std::size_t i = 0; i < extents.size(); ++i) {
            Extent expected;
            for (std::uint64_t k = bounds[i]; k < bounds[i + 1]; ++k)
                expected.add(data.value(k, c));
            // Emptiness is compared first, since min and max mean something only for a column with
            // records.
            QCOMPARE(extents[i].empty(), expected.empty());
            if (!expected.empty()) {
                QCOMPARE(extents[i].min, expected.min);
                QCOMPARE(extents[i].max, expected.max);
            }
        }
    }
}

// A single-record spike shows as its column's extreme in a view of the
// whole run, many thousands of records per column.
void PyramidTest::spikesInWholeRunView()
{
    std::vector<std::size_t> spikes;
    const MemoryRecords data = makeRecords(2000000, 2, 3, spikes);
    std::mt19937 random(5);
    ScanStore store;
    fillStore(data, store, random);
    const int width = 800;
    const auto first = static_cast<double>(data.instrument.front());
    // The last edge is exclusive, so the span is made 1 ms longer than the records' own. Without
    // it the records at the final time would lie past the last column and bounds.back() would fall
    // short of the count.
    const double msPerColumn = (static_cast<double>(data.instrument.back()) + 1 - first) / width;
    std::vector<std::uint64_t> bounds;
    columnBounds(store, InstrumentTime, first, msPerColumn, width, bounds);
    QCOMPARE(bounds.back(), data.size());
    std::vector<Extent> extents[2];
    columnExtents(store, 0, bounds, extents[0]);
    columnExtents(store, 1, bounds, extents[1]);
    for (const std::size_t at : spikes) {
        // The column is the last one whose lower bound is not above the record, which also steps
        // over empty columns: with bounds 0, 3, 3, 7, record 3 gives upper_bound index 3 and so
        // column 2, not the empty column 1.
        const auto column =
            static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), at) - bounds.begin() - 1);
        bool found = false;
        for (int c = 0; c < 2; ++c) {
            // The equality is exact because a spike passes through the minima and maxima
            // unchanged. It needs a column without a larger spike of the same sign in the same
            // channel, which matters when the seed or the width is changed.
            const float v = data.value(at, c);
            if (std::fabs(v) >= 1000)
                found = found || extents[c][column].max == v || extents[c][column].min == v;
        }
        QVERIFY2(found, qPrintable(QStringLiteral("the spike at record %1 is not its column's extreme").arg(at)));
    }
}

// The store keeps buckets, not records: 2 million records of two channels
// are 16 MB as floats, the store a small part of that.
void PyramidTest::memoryIsASmallShareOfTheRecords()
{
    std::vector<std::size_t> spikes;
    const MemoryRecords data = makeRecords(2000000, 2, 9, spikes);
    std::mt19937 random(1);
    ScanStore store;
    fillStore(data, store, random);
    // Only the values are counted, not the two times of a record: 2000000 * 2 * 4 bytes is 16
    // million, so the store must stay below 4 million bytes.
    const std::size_t recordBytes = data.size() * 2 * sizeof(float);
    QVERIFY2(store.bytes() < recordBytes / 4, qPrintable(QString::number(store.bytes())));
}

QTEST_APPLESS_MAIN(PyramidTest)
#include "tst_pyramid.moc"
