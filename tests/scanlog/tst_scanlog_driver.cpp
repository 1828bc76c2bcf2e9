// SPDX-License-Identifier: MIT
// Scan logs that the real Tarvik_SP.so writes against the simulator, read
// back by the reader and, while the run goes on, by the follower: each
// known wave's values where the simulator's documentation puts them, the
// gap notes where the sequence jumps, the footer's counts, and the
// follower's live reading equal to the finished file's.
#include "scanlog/follower.h"
#include "tests/tarvik_sp/driver_harness.h"

#include <QtTest>

#include <cmath>

using namespace drivertest;
namespace sl = tarvik::scanlog;

namespace {

// The waves as tarvik-sim(1) describes them, channel from 0.
double expected(const QString &wave, int channel, std::int64_t ms, bool spikeRecord)
{
    if (wave == "constant")
        return 1.0 + channel;
    if (wave == "staircase")
        return std::floor(static_cast<double>(ms % 5000) / 1000.0);
    if (wave == "sine")
        return std::sin(2 * M_PI * (static_cast<double>(ms % 2000) / 2000.0 - 0.25 * channel));
    return spikeRecord ? 5.0 : 0.0;
}

struct Line {
    sl::Span span;
    std::uint64_t seq;
    std::int64_t ms;
    std::vector<double> values;
    bool operator==(const Line &o) const
    {
        return span.offset == o.span.offset && span.length == o.span.length && seq == o.seq && ms == o.ms &&
               values == o.values;
    }
};

class Collect : public sl::FollowHandler {
public:
    void file(const std::string &path, std::uint64_t) override { files.push_back(path); }
    void record(const sl::Record &r) override
    {
        lines.push_back({r.span, r.fields.seq, r.fields.instrumentMs,
                         std::vector<double>(r.values, r.values + r.fields.valueCount)});
    }
    void malformed(std::string_view line, sl::Span) override { bad.emplace_back(line); }
    std::vector<std::string> files;
    std::vector<Line> lines;
    std::vector<std::string> bad;
};

} // namespace

class ScanLogDriver : public QObject {
    Q_OBJECT

private slots:
    void realLogsReadBack_data();
    void realLogsReadBack();
};

void ScanLogDriver::realLogsReadBack_data()
{
    QTest::addColumn<QString>("wave");
    QTest::addColumn<int>("runMs");
    QTest::newRow("constant") << "constant" << 800;
    QTest::newRow("staircase, over a step") << "staircase" << 2300;
    QTest::newRow("sine") << "sine" << 1200;
    // Long enough for the spike at 5 s of the instrument's clock.
    QTest::newRow("spike") << "spike" << 6000;
}

void ScanLogDriver::realLogsReadBack()
{
    QFETCH(QString, wave);
    QFETCH(int, runMs);
    Simulator sim({"--wave", wave, "--rate", "200", "--channels", "3", "--gap-every", "97"});
    QVERIFY(sim.started());
    RunFixture run(sim.device());
    sl::Follower::Options options;
    options.pollInterval = std::chrono::milliseconds(50);
    sl::Follower follower(run.logFolder().toStdString(), sl::Follower::Mode::Folder, options);
    Collect live;

    QCOMPARE(run.probe.call("run").result, 1);
    QDeadlineTimer runTime(runMs);
    while (!runTime.hasExpired()) {
        follower.wait(std::chrono::milliseconds(50));
        follower.read(live);
    }
    QCOMPARE(run.probe.call("stop").result, 1);
    QVERIFY(waitForFooter(run.logPath()));
    while (!follower.reader().footer().complete) {
        QVERIFY(follower.wait(std::chrono::seconds(5)) || follower.reader().footer().complete);
        follower.read(live);
    }

    sl::ScanLogFile log;
    QVERIFY(sl::readFile(run.logPath().toStdString(), log, true));
    QCOMPARE(live.files, std::vector<std::string>{run.logPath().toStdString()});
    QVERIFY(live.bad.empty());
    QVERIFY(log.malformed.empty());
    QCOMPARE(log.header.port, std::string("COM1"));
    QCOMPARE(QString::fromStdString(log.header.device), sim.device());
    QCOMPARE(log.valueCount, std::size_t{3});
    QVERIFY(log.hasFooter && log.footer.complete);
    QCOMPARE(log.footer.end, sl::RunEnd::Stopped);
    QCOMPARE(log.footer.records, std::uint64_t{log.records.size()});
    QVERIFY(log.records.size() > 100);

    // Read live as it grew, the same as the finished file.
    QCOMPARE(live.lines.size(), log.records.size());
    for (std::size_t i = 0; i < log.records.size(); ++i) {
        const auto &r = log.records[i];
        QVERIFY(live.lines[i] == (Line{r.span, r.fields.seq, r.fields.instrumentMs, r.values}));
    }

    // The values are the wave's, the gaps noted where the sequence jumps.
    std::size_t gapNote = 0, spikes = 0;
    std::int64_t lastMs = -1;
    for (std::size_t i = 0; i < log.records.size(); ++i) {
        const auto &r = log.records[i];
        if (i > 0 && r.fields.seq != log.records[i - 1].fields.seq + 1) {
            while (gapNote < log.notes.size() && log.notes[gapNote].kind != sl::NoteKind::Gap)
                ++gapNote;
            QVERIFY(gapNote < log.notes.size());
            const sl::Note &note = log.notes[gapNote++];
            QCOMPARE(note.expected, log.records[i - 1].fields.seq + 1);
            QCOMPARE(note.received, r.fields.seq);
            QVERIFY(note.span.end() == r.span.offset);
        }
        const std::int64_t ms = r.fields.instrumentMs;
        const bool spikeRecord = ms >= 5000 && (lastMs < 5000 || (ms - 5000) / 10000 != (lastMs - 5000) / 10000);
        if (spikeRecord)
            ++spikes;
        lastMs = ms;
        for (int c = 0; c < 3; ++c)
            QVERIFY2(std::abs(r.values[static_cast<std::size_t>(c)] - expected(wave, c, ms, spikeRecord)) < 1e-4,
                     qPrintable(QString("seq %1 ms %2 channel %3: %4")
                                    .arg(r.fields.seq)
                                    .arg(ms)
                                    .arg(c)
                                    .arg(r.values[static_cast<std::size_t>(c)])));
        // The received time is read too, and runs with the run.
        QVERIFY(r.fields.receivedMs > 1700000000000);
    }
    QVERIFY(log.footer.gaps > 0);
    QCOMPARE(log.footer.gaps, std::uint64_t{gapNote});
    if (wave == "spike")
        QCOMPARE(spikes, std::size_t{1});
    if (wave == "staircase")
        QVERIFY(log.records.back().values[0] >= 1.0);
    QCOMPARE(run.probe.finish(), 0);
}

QTEST_GUILESS_MAIN(ScanLogDriver)
#include "tst_scanlog_driver.moc"
