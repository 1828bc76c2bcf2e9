// SPDX-License-Identifier: MIT
// The scan-log reader against the writer's own text: every kind of line
// read back with its byte range, bytes fed in any pieces, a last line
// still being written, a file cut back to its last whole record, the
// record parser's rejections, and the parallel chunk split.
#include "scanlog/scanlog.h"
#include "tarvik_sp/scan_log_text.h"

#include <QtTest>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace sl = tarvik::scanlog;
namespace sp = tarvik::sp;

namespace {

// The log text together with the record lines it contains, so that a test can look up where a
// record lies in the text and compare a reported byte range with the exact bytes. Notes and footer
// are not kept in the list, since the tests rebuild or slice those themselves.
struct Fixture {
    std::string text;
    std::vector<std::string> records; // their lines, with the LF
};

// Builds one record line with a constant received time, so that every record made here must read
// back as the same 1740834309051 ms. Both values are printed with four decimals. The values
// writtenRun passes, multiples of 0.5 and -1.25, survive that rounding unchanged, which lets the
// tests compare doubles exactly.
std::string recordLine(std::uint64_t seq, std::int64_t ms, double a, double b)
{
    char fields[96];
    std::snprintf(fields, sizeof fields, "%llu,%lld,%.4f,%.4f", static_cast<unsigned long long>(seq),
                  static_cast<long long>(ms), a, b);
    return "2025-03-01T14:05:09.051+01:00," + std::string(fields) + "\n";
}

// A run with every note the writer makes, ended as end says.
Fixture writtenRun(sp::RunEnd end, const std::string &reason)
{
    Fixture f;
    f.text = sp::formatHeader({"2025-03-01T14:05:09.042+01:00", "COM2", "/dev/pts/7", "TARVIK,SP-4,00123,2.1", 16});
    f.text += sp::formatStallNote("2025-03-01T14:05:09.042+01:00");
    f.text += sp::formatResumeNote("2025-03-01T14:05:14.100+01:00");
    f.text += sp::formatColumnNames(2);
    // Puts a record into both the text and the list, which keeps the two in the same order. Seq 5,
    // for example, gives instrument time 120000 + 500 = 120500 and the values 2.5 and -1.25.
    auto add = [&f](std::uint64_t seq) {
        f.records.push_back(
            recordLine(seq, 120000 + static_cast<std::int64_t>(seq) * 100, static_cast<double>(seq) * 0.5, -1.25));
        f.text += f.records.back();
    };
    add(1);
    add(2);
    // The note matches the jump around it: after seq 2 the next expected is 3, but 5 is what
    // comes. Seqs 3 and 4 are therefore absent from the records.
    f.text += sp::formatGapNote(3, 5);
    add(5);
    f.text += sp::formatAveragingNote(32, "2025-03-01T14:05:09.400+01:00");
    add(6);
    sp::LogFooter footer;
    footer.ended = "2025-03-01T14:05:10.002+01:00";
    footer.end = end;
    footer.reason = reason;
    // The counts are set by hand and have to agree with the lines added above: four calls of add
    // and one gap note. Change them together with those lines.
    footer.records = 4;
    footer.gaps = 1;
    // Three different counts, so that a reader mixing up two of the causes would be caught. Their
    // sum, 6, is what the tests expect as the total rejected.
    footer.rejectedOverlong = 1;
    footer.rejectedNonPrintable = 2;
    footer.rejectedMalformed = 3;
    f.text += sp::formatFooter(footer);
    return f;
}

// Cuts out the bytes a span names. substr shortens a length that runs past the end of the text
// instead of failing, so a span too long on the very last line would still look right here. That
// is why the footer's end is also compared with the text size.
std::string slice(const std::string &text, sl::Span span)
{
    return text.substr(static_cast<std::size_t>(span.offset), static_cast<std::size_t>(span.length));
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data only fills the table
// for the slot of the same name, which then runs once per row.
class TestScanLog : public QObject {
    Q_OBJECT

private slots:
    void readsWhatTheWriterWrites_data();
    void readsWhatTheWriterWrites();
    void piecesReadAsTheWhole_data();
    void piecesReadAsTheWhole();
    void holdsBackALastLineWithoutItsLf();
    void fileCutBackToItsLastWholeRecord();
    void recordParser_data();
    void recordParser();
    void valuesReadAsFromCharsReadsThem();
    void receivedTime_data();
    void receivedTime();
    void chunksSplitAnywhereVisitEveryLineOnce();
    void overlongLineIsMalformedNotKept();
};

void TestScanLog::readsWhatTheWriterWrites_data()
{
    // The enums travel through the table as int, which needs no metatype registration. Writer and
    // reader each have their own RunEnd, so a row pairs the two by name instead of relying on
    // equal numeric values.
    QTest::addColumn<int>("end");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("expected");
    QTest::newRow("stopped") << int(sp::RunEnd::Stopped) << QString() << int(sl::RunEnd::Stopped);
    QTest::newRow("without stop") << int(sp::RunEnd::WithoutStop) << QString() << int(sl::RunEnd::WithoutStop);
    // The reason itself contains parentheses, so a reader that treats brackets as delimiters must
    // still return the text whole.
    QTest::newRow("port lost") << int(sp::RunEnd::PortLost) << "device (unplugged)" << int(sl::RunEnd::PortLost);
    QTest::newRow("log failed") << int(sp::RunEnd::LogFailed) << "No space left on device"
                                << int(sl::RunEnd::LogFailed);
}

void TestScanLog::readsWhatTheWriterWrites()
{
    QFETCH(int, end);
    QFETCH(QString, reason);
    QFETCH(int, expected);
    const Fixture f = writtenRun(static_cast<sp::RunEnd>(end), reason.toStdString());
    const sl::ScanLogFile log = sl::readText(f.text, true);

    QCOMPARE(log.header.title, std::string("# Tarvik scan log"));
    QCOMPARE(log.header.started, std::string("2025-03-01T14:05:09.042+01:00"));
    QCOMPARE(log.header.port, std::string("COM2"));
    QCOMPARE(log.header.device, std::string("/dev/pts/7"));
    QCOMPARE(log.header.instrument, std::string("TARVIK,SP-4,00123,2.1"));
    QCOMPARE(log.header.averaging, 16);
    QCOMPARE(log.header.columns, std::string("received,seq,instrument_ms,values..."));
    // The header's span covers all of its lines and stops before the column names, which have a
    // span of their own, checked below.
    QCOMPARE(slice(f.text, log.header.span),
             sp::formatHeader({"2025-03-01T14:05:09.042+01:00", "COM2", "/dev/pts/7", "TARVIK,SP-4,00123,2.1", 16}));
    QVERIFY(log.hasColumns);
    // The number of values comes back as 2, the argument given to formatColumnNames, so the three
    // leading columns (received, seq, instrument_ms) are not counted in it.
    QCOMPARE(log.valueCount, std::size_t{2});
    QCOMPARE(slice(f.text, log.columnsSpan), sp::formatColumnNames(2));

    // Offsets exact: each record's byte range is its line.
    QCOMPARE(log.records.size(), f.records.size());
    const std::uint64_t seqs[] = {1, 2, 5, 6};
    for (std::size_t i = 0; i < log.records.size(); ++i) {
        const auto &record = log.records[i];
        QCOMPARE(slice(f.text, record.span), f.records[i]);
        QCOMPARE(record.fields.seq, seqs[i]);
        QCOMPARE(record.fields.instrumentMs, static_cast<std::int64_t>(120000 + seqs[i] * 100));
        // 14:05:09.051 at +01:00 is 13:05:09.051 UTC, which is 1740834309051 ms after the epoch.
        QCOMPARE(record.fields.receivedMs, std::int64_t{1740834309051});
        QCOMPARE(record.values, (std::vector<double>{static_cast<double>(seqs[i]) * 0.5, -1.25}));
    }

    // Guards the loop below, which reads four notes by index. Their order is the order of the
    // lines in the text, although records lie between them.
    QCOMPARE(log.notes.size(), std::size_t{4});
    const sl::NoteKind kinds[] = {sl::NoteKind::Stall, sl::NoteKind::StallOver, sl::NoteKind::Gap,
                                  sl::NoteKind::Averaging};
    const std::string texts[] = {sp::formatStallNote("2025-03-01T14:05:09.042+01:00"),
                                 sp::formatResumeNote("2025-03-01T14:05:14.100+01:00"), sp::formatGapNote(3, 5),
                                 sp::formatAveragingNote(32, "2025-03-01T14:05:09.400+01:00")};
    for (std::size_t i = 0; i < 4; ++i) {
        QCOMPARE(log.notes[i].kind, kinds[i]);
        QCOMPARE(slice(f.text, log.notes[i].span), texts[i]);
        // A note's text comes without its LF while its span includes the LF, so the two differ by
        // that one byte.
        QCOMPARE(log.notes[i].text + "\n", texts[i]);
    }
    QCOMPARE(log.notes[0].time, std::string("2025-03-01T14:05:09.042+01:00"));
    QCOMPARE(log.notes[1].time, std::string("2025-03-01T14:05:14.100+01:00"));
    QCOMPARE(log.notes[2].expected, std::uint64_t{3});
    QCOMPARE(log.notes[2].received, std::uint64_t{5});
    QCOMPARE(log.notes[3].averaging, 32);
    QCOMPARE(log.notes[3].time, std::string("2025-03-01T14:05:09.400+01:00"));

    QVERIFY(log.hasFooter);
    QVERIFY(log.footer.complete);
    QCOMPARE(int(log.footer.end), expected);
    QCOMPARE(log.footer.reason, reason.toStdString());
    QCOMPARE(log.footer.ended, std::string("2025-03-01T14:05:10.002+01:00"));
    QCOMPARE(log.footer.records, std::uint64_t{4});
    QCOMPARE(log.footer.gaps, std::uint64_t{1});
    // The total of the three causes below: 1 + 2 + 3.
    QCOMPARE(log.footer.rejected, std::uint64_t{6});
    QCOMPARE(log.footer.rejectedOverlong, std::uint64_t{1});
    QCOMPARE(log.footer.rejectedNonPrintable, std::uint64_t{2});
    QCOMPARE(log.footer.rejectedMalformed, std::uint64_t{3});
    // The footer is the last thing in the text, so its span has to end exactly at the text's size.
    QCOMPARE(log.footer.span.end(), std::uint64_t{f.text.size()});
    // Searching backwards from position 0 can only match at the start, which makes this a test for
    // a prefix.
    QVERIFY(slice(f.text, log.footer.span).rfind("# ended: ", 0) == 0);
    QVERIFY(log.malformed.empty());
    QCOMPARE(log.pendingBytes, std::uint64_t{0});
}

void TestScanLog::piecesReadAsTheWhole_data()
{
    QTest::addColumn<int>("piece");
    // With single bytes, each line is split at all of its positions, and its LF arrives in a call
    // of its own.
    QTest::newRow("one byte") << 1;
    QTest::newRow("seven bytes") << 7;
    // A record line of the fixture is 54 bytes long, so a piece of 61 can finish one line and
    // carry the beginning of the next in the same call.
    QTest::newRow("a line and a bit") << 61;
}

namespace {

// Every item as one line of text, to compare whole readings.
class Transcript : public sl::Handler {
public:
    // Leaves out the device, the averaging and the span; those are compared field by field in
    // readsWhatTheWriterWrites.
    void header(const sl::Header &h) override { out += "H " + h.started + h.port + h.instrument + "\n"; }
    void columns(std::size_t values, sl::Span span) override { add("C", std::to_string(values), span); }
    // The values come without a length of their own, so fields.valueCount bounds the loop.
    // to_string prints six decimals, enough for the fixture's values to stay distinct.
    void record(const sl::Record &r) override
    {
        std::string values;
        for (std::size_t i = 0; i < r.fields.valueCount; ++i)
            values += std::to_string(r.values[i]) + ";";
        add("R", std::to_string(r.fields.seq) + "," + std::to_string(r.fields.instrumentMs) + "," + values, r.span);
    }
    void note(const sl::Note &n) override { add("N", n.text, n.span); }
    void footer(const sl::Footer &f) override
    {
        add("F", f.endText + std::to_string(f.records) + (f.complete ? " complete" : ""), f.span);
    }
    void malformed(std::string_view line, sl::Span span) override { add("M", std::string(line), span); }

    std::string out;

private:
    // Appends kind, text and byte range, for example "R 1,120100,0.500000;-1.250000; @offset+54".
    // When the text is empty two spaces stand before the @, and overlongLineIsMalformedNotKept
    // searches for just that.
    void add(const char *kind, const std::string &what, sl::Span span)
    {
        out += std::string(kind) + " " + what + " @" + std::to_string(span.offset) + "+" + std::to_string(span.length) +
               "\n";
    }
};

} // namespace

void TestScanLog::piecesReadAsTheWhole()
{
    QFETCH(int, piece);
    const Fixture f = writtenRun(sp::RunEnd::Stopped, {});
    Transcript whole, pieces;
    sl::Reader one;
    one.feed(f.text, whole);
    sl::Reader many;
    // The last piece may be shorter than the others, because substr stops at the end of the text.
    for (std::size_t at = 0; at < f.text.size(); at += static_cast<std::size_t>(piece))
        many.feed(std::string_view(f.text).substr(at, static_cast<std::size_t>(piece)), pieces);
    QCOMPARE(pieces.out, whole.out);
    // Each line of the fixture ends in an LF, so nothing is left waiting and the offset reaches
    // the full size.
    QCOMPARE(many.offset(), std::uint64_t{f.text.size()});
    QCOMPARE(many.records(), std::uint64_t{4});
    QCOMPARE(many.gapNotes(), std::uint64_t{1});
    QVERIFY(many.hasFooter());
    QVERIFY(many.footer().complete);
}

void TestScanLog::holdsBackALastLineWithoutItsLf()
{
    const Fixture f = writtenRun(sp::RunEnd::Stopped, {});
    // The offset just past the last record's LF, which is also the footer's first byte. The search
    // is unambiguous because the seq makes that record's line unique.
    const std::size_t lastRecordEnd = f.text.find(f.records.back()) + f.records.back().size();
    // Cut inside the last record, then inside the footer's first line.
    for (const std::size_t cut : {lastRecordEnd - 10, lastRecordEnd + 4}) {
        // A fresh reader for each cut, so that the counts start from zero again.
        Transcript seen;
        sl::Reader reader;
        reader.feed(std::string_view(f.text).substr(0, cut), seen);
        // The offset stands at the start of the unfinished line. A cut 10 bytes before the
        // record's end leaves the offset at that record's beginning with 44 bytes pending and
        // three records read. A cut 4 bytes into the footer leaves the offset at lastRecordEnd
        // with 4 bytes pending and all four records read.
        QCOMPARE(reader.offset(), std::uint64_t{cut < lastRecordEnd ? f.text.rfind('\n', cut) + 1 : lastRecordEnd});
        QCOMPARE(reader.pendingBytes(), cut - reader.offset());
        QCOMPARE(reader.records(), std::uint64_t{cut < lastRecordEnd ? 3u : 4u});
        // An unfinished line must wait and not be reported as malformed. The LF in front ties the
        // search to the start of a transcript line, and M cannot be the first line because the
        // header comes before it.
        QVERIFY(seen.out.find("\nM ") == std::string::npos);
        QVERIFY(!reader.hasFooter());
        // The rest arrives: the line is read whole.
        reader.feed(std::string_view(f.text).substr(cut), seen);
        QCOMPARE(reader.records(), std::uint64_t{4});
        QVERIFY(reader.footer().complete);
        QCOMPARE(reader.pendingBytes(), std::uint64_t{0});
    }
}

void TestScanLog::fileCutBackToItsLastWholeRecord()
{
    // A write that fell short left half a record; the writer cut the file
    // back to its last whole record, then the footer came.
    const Fixture f = writtenRun(sp::RunEnd::LogFailed, "No space left on device");
    const std::size_t lastRecordEnd = f.text.find(f.records.back()) + f.records.back().size();
    const std::string before = f.text.substr(0, lastRecordEnd);
    const std::string footer = f.text.substr(lastRecordEnd);
    // These 20 bytes end inside the received time, right after "14:05:09.", so there is no LF and
    // no complete field.
    const std::string halfRecord = recordLine(7, 120700, 1, 2).substr(0, 20);

    Transcript seen;
    sl::Reader reader;
    reader.feed(before + halfRecord, seen);
    QCOMPARE(reader.pendingBytes(), std::uint64_t{halfRecord.size()});
    // Has to come before the footer is fed. Otherwise the 20 pending bytes would still stand in
    // front of the footer's first line and the two would be read as one line. Only the unfinished
    // bytes are dropped: the offset stays at before.size().
    reader.truncatedTo(before.size());
    QCOMPARE(reader.pendingBytes(), std::uint64_t{0});
    QCOMPARE(reader.offset(), std::uint64_t{before.size()});
    reader.feed(footer, seen);

    Transcript clean;
    sl::Reader direct;
    direct.feed(f.text, clean);
    // The transcripts contain byte ranges, so this also shows that the offsets after the cut
    // continue as if the half record had not been written.
    QCOMPARE(seen.out, clean.out);
    QCOMPARE(int(reader.footer().end), int(sl::RunEnd::LogFailed));

    // A file left so, without its footer (the disk stayed full): only whole
    // lines are in it, read as such.
    const sl::ScanLogFile left = sl::readText(before);
    QCOMPARE(left.records.size(), std::size_t{4});
    QVERIFY(!left.hasFooter);
    QVERIFY(left.malformed.empty());
}

void TestScanLog::recordParser_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("maxValues");
    QTest::addColumn<bool>("ok");
    // The seq is given as text because its largest value, 18446744073709551615, does not fit a
    // signed 64-bit column. In rows with ok false the last three columns are not compared.
    QTest::addColumn<QString>("seq");
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QList<double>>("values");
    const QString t = "2025-03-01T14:05:09.051+01:00,";
    QTest::newRow("four values") << t + "1,120345,0.1234,1.5000,-0.0021,3.0000" << 64 << true << "1" << 120345LL
                                 << QList<double>{0.1234, 1.5, -0.0021, 3.0};
    // from_chars does not accept a leading plus, so "+1.5" needs handling by the parser itself. A
    // negative instrument_ms is allowed, unlike a negative seq.
    QTest::newRow("signs, exponents, bare point")
        << t + "7,-5,+1.5,-2e-3,.5,3." << 64 << true << "7" << -5LL << QList<double>{1.5, -0.002, 0.5, 3.0};
    QTest::newRow("largest seq") << t + "18446744073709551615,0,1" << 64 << true << "18446744073709551615" << 0LL
                                 << QList<double>{1};
    // Whole numbers of up to 18 digits are read by the parser's own path,
    // longer ones as from_chars reads them.
    QTest::newRow("18 and 19 digits, leading zeros") << t + "0000000000000000007,-999999999999999999,1" << 64 << true
                                                     << "7" << -999999999999999999LL << QList<double>{1};
    // The magnitude, 2^63, is one more than the largest positive value, so reading the digits as a
    // positive int64 and negating afterwards would overflow.
    QTest::newRow("instrument_ms, the least") << t + "1,-9223372036854775808,1" << 64 << true << "1"
                                              << std::numeric_limits<qint64>::min() << QList<double>{1};
    QTest::newRow("instrument_ms overflows")
        << t + "1,9223372036854775808,1" << 64 << false << "" << 0LL << QList<double>{};
    QTest::newRow("instrument_ms a sign alone") << t + "1,-,1" << 64 << false << "" << 0LL << QList<double>{};
    QTest::newRow("exactly the most values") << t + "1,2,1,2,3" << 3 << true << "1" << 2LL << QList<double>{1, 2, 3};
    // A fourth value where three fit makes the whole record fail; it is not cut down to the first
    // three.
    QTest::newRow("more values than asked") << t + "1,2,1,2,3,4" << 3 << false << "" << 0LL << QList<double>{};
    QTest::newRow("no value") << t + "1,2" << 64 << false << "" << 0LL << QList<double>{};
    QTest::newRow("empty value") << t + "1,2,1,,3" << 64 << false << "" << 0LL << QList<double>{};
    QTest::newRow("trailing comma") << t + "1,2,1," << 64 << false << "" << 0LL << QList<double>{};
    // from_chars by itself reads "nan" and "inf" as numbers, so the parser has to turn them away
    // explicitly.
    QTest::newRow("nan") << t + "1,2,nan" << 64 << false << "" << 0LL << QList<double>{};
    QTest::newRow("inf") << t + "1,2,-inf" << 64 << false << "" << 0LL << QList<double>{};
    // from_chars stops at the V and still reports success, so the parser must also check that the
    // number reaches to the end of its field.
    QTest::newRow("text after a value") << t + "1,2,1.5V" << 64 << false << "" << 0LL << QList<double>{};
    QTest::newRow("negative seq") << t + "-1,2,1" << 64 << false << "" << 0LL << QList<double>{};
    QTest::newRow("seq overflows") << t + "18446744073709551616,2,1" << 64 << false << "" << 0LL << QList<double>{};
    QTest::newRow("seq not a number") << t + "x,2,1" << 64 << false << "" << 0LL << QList<double>{};
    QTest::newRow("no received") << ",1,2,3" << 64 << false << "" << 0LL << QList<double>{};
    QTest::newRow("cut in the seq") << t + "12" << 64 << false << "" << 0LL << QList<double>{};
    QTest::newRow("received not a time") << "yesterday,1,2,3" << 64 << false << "" << 0LL << QList<double>{};
}

void TestScanLog::recordParser()
{
    QFETCH(QString, line);
    QFETCH(int, maxValues);
    QFETCH(bool, ok);
    const std::string text = line.toStdString();
    // maxValues tells the parser how much room there is, so no row may ask for more than
    // kMaxValues.
    double parsed[sl::kMaxValues];
    sl::RecordFields fields;
    QCOMPARE(sl::parseRecord(text, parsed, static_cast<std::size_t>(maxValues), fields, true), ok);
    if (!ok)
        return;
    QFETCH(QString, seq);
    QFETCH(qint64, ms);
    QFETCH(QList<double>, values);
    QCOMPARE(QString::number(fields.seq), seq);
    QCOMPARE(fields.instrumentMs, ms);
    QCOMPARE(QList<double>(parsed, parsed + fields.valueCount), values);
}

// The hand-picked texts sit around the limits of exact decimal reading: 15 and 16 digits, many
// decimals, exponents. 9007199254740993 is 2^53 + 1, which no double can hold; it has to round to
// 9007199254740992 as from_chars does.
void TestScanLog::valuesReadAsFromCharsReadsThem()
{
    // The parser's own path for plain decimals must give the very double
    // from_chars gives, sign of zero included.
    std::vector<std::string> texts = {"0",
                                      "-0",
                                      "-0.0000",
                                      "5.",
                                      ".5",
                                      "123456789012345",
                                      "1234567890123456",
                                      "0.000000000000001",
                                      "999999999999999",
                                      "9007199254740993",
                                      "1e5",
                                      "-2.5E-3",
                                      "0.1",
                                      "0.3",
                                      "1.0000000000000002"};
    // The seed is constant, so a text that fails comes up again on the next run.
    std::mt19937_64 random(11);
    for (int i = 0; i < 200000; ++i) {
        char text[64];
        // A whole number below 1000000 scaled by 2^-30 to 2^9, which ranges from 0 or about 1e-9
        // up to roughly 5.1e8.
        const double magnitude =
            std::ldexp(static_cast<double>(random() % 1000000), static_cast<int>(random() % 40) - 30);
        // With 0 to 11 decimals the texts have from one to about twenty digits, on both sides of
        // what a double holds exactly. Small negative numbers print as "-0.00" and the like, which
        // exercises the sign of zero.
        std::snprintf(text, sizeof text, "%.*f", static_cast<int>(random() % 12),
                      random() % 2 == 1 ? -magnitude : magnitude);
        texts.emplace_back(text);
    }
    for (const std::string &text : texts) {
        // The same text stands twice in the line, because a value is ended by a comma in the
        // middle but by the end of the line in last place.
        std::string line = "2025-03-01T14:05:09.051+01:00,1,2,";
        line += text;
        line += ',';
        line += text;
        double parsed[2];
        sl::RecordFields fields;
        QVERIFY2(sl::parseRecord(line, parsed, 2, fields), text.c_str());
        double expected = 0;
        // None of the texts begins with a plus, so from_chars can read each of them and serve as
        // the reference.
        std::from_chars(text.data(), text.data() + text.size(), expected);
        // Equal values of the same sign: -0 is not 0 here.
        QVERIFY2(parsed[0] == expected && parsed[1] == expected && std::signbit(parsed[0]) == std::signbit(expected) &&
                     std::signbit(parsed[1]) == std::signbit(expected),
                 text.c_str());
    }
}

void TestScanLog::receivedTime_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("ms");
    QTest::newRow("east of UTC") << "2025-03-01T14:05:09.051+01:00" << true << 1740834309051LL;
    QTest::newRow("UTC") << "1970-01-01T00:00:00.000+00:00" << true << 0LL;
    // 23:30 at -05:30 is 05:00 UTC on the following day, March 1, because 2024 has a February 29.
    // The offset is subtracted, so a western one moves the time forward.
    QTest::newRow("west, across midnight and a leap day") << "2024-02-29T23:30:00.999-05:30" << true << 1709269200999LL;
    QTest::newRow("before the epoch") << "1969-12-31T23:59:59.999+00:00" << true << -1LL;
    QTest::newRow("no milliseconds") << "2025-03-01T14:05:09+01:00" << false << 0LL;
    // The offset must be written as digits; a Z for UTC is refused.
    QTest::newRow("no offset") << "2025-03-01T14:05:09.051Z" << false << 0LL;
    QTest::newRow("month 13") << "2025-13-01T14:05:09.051+01:00" << false << 0LL;
    QTest::newRow("letter in the hour") << "2025-03-01T1x:05:09.051+01:00" << false << 0LL;
    // Beside the first row's minute: what a cache of it must read afresh.
    QTest::newRow("the next second") << "2025-03-01T14:05:10.000+01:00" << true << 1740834310000LL;
    QTest::newRow("the next minute") << "2025-03-01T14:06:00.000+01:00" << true << 1740834360000LL;
    // An offset one hour further east gives a time 3600000 ms earlier. A cache that compared only
    // date, hour and minute would return the first row's result here.
    QTest::newRow("the same clock, another offset") << "2025-03-01T14:05:09.051+02:00" << true << 1740830709051LL;
    QTest::newRow("letter in the seconds") << "2025-03-01T14:05:0x.051+01:00" << false << 0LL;
    QTest::newRow("second 61") << "2025-03-01T14:05:61.051+01:00" << false << 0LL;
    QTest::newRow("comma for the point") << "2025-03-01T14:05:09,051+01:00" << false << 0LL;
}

void TestScanLog::receivedTime()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    std::int64_t ms = 0;
    QCOMPARE(sl::parseTime(text.toStdString(), ms), ok);
    if (ok)
        QTEST(qint64(ms), "ms");
    // The same as Qt's own reading of the time.
    if (ok)
        QCOMPARE(qint64(ms), QDateTime::fromString(text, Qt::ISODateWithMs).toMSecsSinceEpoch());
    // The same through a cache that last read a time of another second of
    // the first row's minute, and the cache still right for that minute.
    sl::TimeCache cache;
    std::int64_t cached = 0;
    // Fills the cache with the minute 14:05 at +01:00 before the row's text is read through it.
    QVERIFY(sl::parseTime("2025-03-01T14:05:59.999+01:00", cached, cache));
    QCOMPARE(sl::parseTime(text.toStdString(), cached, cache), ok);
    if (ok)
        QCOMPARE(qint64(cached), qint64(ms));
    // Runs after failed rows as well, so a rejected text must not leave the cache with a wrong
    // minute. 14:05:00.001 at +01:00 is 1740834300001.
    QVERIFY(sl::parseTime("2025-03-01T14:05:00.001+01:00", cached, cache));
    QCOMPARE(cached, std::int64_t{1740834300001});
}

void TestScanLog::chunksSplitAnywhereVisitEveryLineOnce()
{
    const Fixture f = writtenRun(sp::RunEnd::Stopped, {});
    // The lines as one stream reads them.
    std::vector<std::pair<std::uint64_t, sl::LineKind>> expected;
    sl::forEachLine(f.text, 0, true, 2, false,
                    [&](const sl::ChunkLine &line) { expected.emplace_back(line.span.offset, line.kind); });
    // Makes sure the reference list itself is right, since two lists that are both empty would
    // also compare equal below.
    QCOMPARE(
        std::count_if(expected.begin(), expected.end(), [](const auto &e) { return e.second == sl::LineKind::Record; }),
        std::ptrdiff_t{4});

    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        // Up to five ranges split at random bytes, as threads would take.
        std::vector<std::size_t> cuts = {0, f.text.size()};
        for (int i = 0; i < 4; ++i)
            cuts.push_back(random() % (f.text.size() + 1));
        // Sorting makes neighbouring cuts into adjoining ranges that together cover the text once.
        std::sort(cuts.begin(), cuts.end());
        std::vector<std::pair<std::uint64_t, sl::LineKind>> seen;
        std::uint64_t seqSum = 0;
        for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
            // Each call gets the whole text and only the bounds of its range, so a line crossing a
            // cut can be read in full. It must be reported by exactly one of the ranges it
            // touches.
            sl::forEachLineIn(f.text, cuts[i], cuts[i + 1], 2, false, [&](const sl::ChunkLine &line) {
                seen.emplace_back(line.span.offset, line.kind);
                // Inside the lambda a failed QCOMPARE leaves only the lambda; the failure is
                // recorded, but the loop over the ranges goes on.
                QCOMPARE(slice(f.text, line.span), std::string(line.text) + "\n");
                if (line.kind == sl::LineKind::Record)
                    seqSum += line.fields.seq;
            });
        }
        // Comparing the lists in order rules out missing, repeated and misplaced lines at once.
        QCOMPARE(seen, expected);
        QCOMPARE(seqSum, std::uint64_t{1 + 2 + 5 + 6});
    }

    // A stream's chunks: each next one starts where the last stopped.
    std::vector<std::pair<std::uint64_t, sl::LineKind>> streamed;
    std::size_t at = 0;
    while (at < f.text.size()) {
        // A chunk has to be able to hold a complete line or the reading could not advance. 100
        // bytes take one 54-byte record and the first 46 bytes of the next one, which is then read
        // again from its start.
        const std::string_view chunk = std::string_view(f.text).substr(at, 100);
        // The second argument is where the chunk lies in the text, which makes the spans
        // comparable with those of the single pass.
        const std::size_t used = sl::forEachLine(chunk, at, true, 2, false, [&](const sl::ChunkLine &line) {
            streamed.emplace_back(line.span.offset, line.kind);
        });
        // Ends the test when nothing was consumed; otherwise the loop would not finish.
        QVERIFY(used > 0);
        at += used;
    }
    QCOMPARE(streamed, expected);
}

void TestScanLog::overlongLineIsMalformedNotKept()
{
    // A file with a line far longer than any the writer makes: it is not
    // held in memory while it waits for its LF, and comes out malformed
    // with its byte range; the lines after it are read.
    const std::string start = sp::formatHeader({"2025-03-01T14:05:09.042+01:00", "COM1", "/dev/ttyUSB0", "X", 0}) +
                              sp::formatColumnNames(2) + recordLine(1, 1, 1, 2);
    // 1 MiB without an LF, which the loop feeds as 256 pieces of 4096 bytes with no remainder.
    const std::string junk(1 << 20, 'x');
    Transcript seen;
    sl::Reader reader;
    reader.feed(start, seen);
    for (std::size_t at = 0; at < junk.size(); at += 4096) {
        reader.feed(std::string_view(junk).substr(at, 4096), seen);
        // The bytes of the unfinished line are still counted in full, since its byte range is
        // needed once the LF comes.
        QVERIFY(reader.pendingBytes() == at + 4096);
    }
    // The leading LF ends the long line, and the record after it shows that reading resumes at the
    // right byte.
    reader.feed("\n" + recordLine(2, 2, 1, 2), seen);
    QCOMPARE(reader.records(), std::uint64_t{2});
    // The line is reported with empty text, hence the two spaces after M. Its length is 1048577,
    // the junk and its LF.
    QVERIFY2(seen.out.find("M  @" + std::to_string(start.size()) + "+" + std::to_string(junk.size() + 1)) !=
                 std::string::npos,
             seen.out.c_str());
    QCOMPARE(reader.header().averaging, 0);
}

// The tests use no application object or event loop, so the variant of main without one is enough.
// The moc include after it is needed because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_APPLESS_MAIN(TestScanLog)
#include "tst_scanlog.moc"
