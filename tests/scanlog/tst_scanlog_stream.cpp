// SPDX-License-Identifier: MIT
// A scan log of 1 GiB, made in a folder of the test's own and removed
// after it, streamed through the follower: every record once, in order, at
// its exact offset, with the memory of the process no bigger at the end
// than before the read (the reader holds a line at most, never the file).
#include "scanlog/follower.h"
#include "tarvik_sp/scan_log_text.h"

#include <QTemporaryDir>
#include <QtTest>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>

namespace sl = tarvik::scanlog;
namespace sp = tarvik::sp;

namespace {

constexpr std::uint64_t kSize = std::uint64_t{1} << 30;

// Peak resident memory so far, in KiB.
long peakKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

class Check : public sl::FollowHandler {
public:
    void record(const sl::Record &r) override
    {
        if (r.span.offset != nextOffset || r.fields.seq != records + 1 ||
            r.fields.instrumentMs != static_cast<std::int64_t>(r.fields.seq) * 5 || r.fields.valueCount != 4 ||
            r.values[3] != -0.5)
            ++wrong;
        nextOffset = r.span.end();
        ++records;
    }
    void columns(std::size_t, sl::Span span) override { nextOffset = span.end(); }
    void note(const sl::Note &) override { ++wrong; }
    void malformed(std::string_view, sl::Span) override { ++wrong; }
    std::uint64_t nextOffset = 0;
    std::uint64_t records = 0;
    std::uint64_t wrong = 0;
};

} // namespace

class TestScanLogStream : public QObject {
    Q_OBJECT

private slots:
    void gigabyteStreamsInConstantMemory();
};

void TestScanLogStream::gigabyteStreamsInConstantMemory()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string path = dir.filePath("ScanLog_1.txt").toStdString();
    std::uint64_t written = 0, records = 0;
    {
        std::FILE *file = std::fopen(path.c_str(), "we");
        QVERIFY(file);
        std::string block = sp::formatHeader({"2025-03-01T14:05:09.042+01:00", "COM1", "/dev/ttyUSB0", "X", 0}) +
                            sp::formatColumnNames(4);
        char fields[64];
        while (written + block.size() < kSize) {
            while (block.size() < (1 << 20)) {
                ++records;
                char *end = std::to_chars(fields, fields + 24, records).ptr;
                *end++ = ',';
                end = std::to_chars(end, end + 24, records * 5).ptr;
                block += "2025-03-01T14:05:09.051+01:00,";
                block.append(fields, static_cast<std::size_t>(end - fields));
                block += ",0.1234,1.5000,-0.0021,-0.5\n";
            }
            QCOMPARE(std::fwrite(block.data(), 1, block.size(), file), block.size());
            written += block.size();
            block.clear();
        }
        sp::LogFooter footer;
        footer.ended = "2025-03-01T15:05:09.042+01:00";
        footer.records = records;
        const std::string text = sp::formatFooter(footer);
        QCOMPARE(std::fwrite(text.data(), 1, text.size(), file), text.size());
        written += text.size();
        QCOMPARE(std::fclose(file), 0);
    }

    const long before = peakKiB();
    QVERIFY(before > 0);
    sl::Follower follower(path, sl::Follower::Mode::File);
    Check check;
    QCOMPARE(follower.read(check), written);
    const long after = peakKiB();

    QCOMPARE(check.wrong, std::uint64_t{0});
    QCOMPARE(check.records, records);
    QVERIFY(follower.reader().footer().complete);
    QCOMPARE(follower.reader().footer().records, records);
    QCOMPARE(follower.offset(), written);
    // The follower's 1 MiB read buffer and the reader's line: a few MiB at
    // most, whatever the file's size.
    QVERIFY2(after - before < 8L * 1024, qPrintable(QString("peak grew by %1 KiB").arg(after - before)));
}

QTEST_APPLESS_MAIN(TestScanLogStream)
#include "tst_scanlog_stream.moc"
