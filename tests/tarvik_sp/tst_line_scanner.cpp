// SPDX-License-Identifier: MIT
// The reader's one-pass LineScanner, and the reader's step that reads a
// record line in the walk that finds its end, against LineAssembler on
// randomised streams: the same lines with the same verdicts and texts, the
// same partial line at every read boundary, and the same sorting into
// records, replies and rejects, however the stream is cut into reads.
#include "protocol/lines.h"
#include "protocol/record_checker.h"

#include <QtTest>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace tarvik::protocol;

namespace {

// Pieces a stream is made of: whole protocol lines, record-like fragments
// that are nearly right, and the bytes the assembler's rules turn on.
const char *const kPieces[] = {
    "S,",
    "S,1,0,1.5",
    "S,2,0,-1e3",
    "S,4,7,+.5",
    "S,2,0,-1e3,4",
    "1",
    "23",
    "18446744073709551616",
    "18446744073709551615",
    ",",
    ".",
    "-",
    "e",
    "+",
    "OK",
    "ERR",
    "ERR busy",
    "TARVIK,T1,0042,1.0",
    " ",
    "\r",
    "\n",
    "\r\n",
    "\r\r\n",
    "\n\n",
};
const char kSpecialBytes[] = {'\0', '\t', '\x1f', ' ', '~', '\x7f', '\x80', '\xc3', '\xff', '\r', '\n'};

std::string randomStream(std::mt19937 &random)
{
    std::string stream;
    const int pieces = std::uniform_int_distribution<int>(0, 60)(random);
    for (int i = 0; i < pieces; ++i) {
        switch (std::uniform_int_distribution<int>(0, 10)(random)) {
        case 0: {
            // A run of printable bytes about the longest line, so that the
            // limit falls inside or just outside it, often across reads.
            const auto length =
                std::uniform_int_distribution<std::size_t>(kMaxLineLength - 3, kMaxLineLength + 2)(random);
            stream.append(length, 'a');
            break;
        }
        case 1:
            stream.push_back(
                kSpecialBytes[std::uniform_int_distribution<std::size_t>(0, sizeof kSpecialBytes - 1)(random)]);
            break;
        case 2:
            stream.push_back(char(std::uniform_int_distribution<int>(0, 255)(random)));
            break;
        case 3: {
            // A record about the longest line, its one value's digits
            // taking it inside or just outside the limit.
            const std::string head = "S," + std::to_string(std::uniform_int_distribution<int>(1, 4)(random)) + ",10,";
            const auto length =
                std::uniform_int_distribution<std::size_t>(kMaxLineLength - 2, kMaxLineLength + 1)(random);
            stream += head + std::string(length - head.size(), '7') + "\r\n";
            break;
        }
        case 4:
        case 5:
            // A whole record, now and then out of turn or with a channel more.
            stream += "S," + std::to_string(std::uniform_int_distribution<int>(1, 4)(random)) + ",10,0.5" +
                      (std::uniform_int_distribution<int>(0, 7)(random) != 0 ? "" : ",1") + "\r\n";
            break;
        default:
            stream += kPieces[std::uniform_int_distribution<std::size_t>(0, std::size(kPieces) - 1)(random)];
            break;
        }
    }
    return stream;
}

// What a run of lines came to: each line as kind and text, the partial-line
// state after each read, and the checker's verdicts and counts.
struct Outcome {
    std::vector<std::string> lines;
    std::vector<bool> partialAfterRead;
    std::vector<int> verdicts;
    std::vector<std::string> recordFields;
    std::vector<std::uint64_t> counts;
    std::size_t mostBuffered = 0;

    void take(Line::Kind kind, std::string_view text, RecordChecker &checker, RecordChecker::Outcome verdict)
    {
        lines.push_back(std::to_string(int(kind)) + ':' + std::string(text));
        verdicts.push_back(int(verdict));
        if (verdict == RecordChecker::Outcome::Record)
            recordFields.push_back(std::string(checker.record().fields) + (checker.gapBefore() ? " gap" : ""));
    }
    void finish(const RecordChecker &checker)
    {
        counts = {checker.records(), checker.rejectedOverlong(), checker.rejectedNonPrintable(),
                  checker.rejectedMalformed(), checker.gaps()};
    }
};

Outcome throughAssembler(const std::string &stream, const std::vector<std::size_t> &reads)
{
    LineAssembler assembler;
    RecordChecker checker;
    Outcome outcome;
    std::size_t at = 0;
    for (const std::size_t size : reads) {
        assembler.feed(stream.data() + at, size);
        at += size;
        Line line;
        while (assembler.next(line))
            outcome.take(line.kind, line.text, checker, checker.check(line));
        outcome.partialAfterRead.push_back(assembler.hasPartialLine());
    }
    outcome.finish(checker);
    return outcome;
}

// Through the scanner alone (fused false) or the reader's step, which
// reads record lines in one walk and hands the rest to the scanner.
Outcome throughScanner(const std::string &stream, const std::vector<std::size_t> &reads, bool fused)
{
    LineScanner scanner;
    RecordChecker checker;
    Outcome outcome;
    std::size_t at = 0;
    for (const std::size_t size : reads) {
        // A buffer of exactly the read's size, so that reading past it is
        // an error the sanitizer build reports.
        const std::vector<char> buffer(stream.begin() + std::ptrdiff_t(at), stream.begin() + std::ptrdiff_t(at + size));
        at += size;
        const char *pos = buffer.data();
        const char *const end = buffer.data() + buffer.size();
        LineView line;
        RecordChecker::Outcome verdict{};
        if (fused) {
            while (checker.next(scanner, pos, end, line, verdict))
                outcome.take(line.kind, line.text, checker, verdict);
        } else {
            while (scanner.next(pos, end, line))
                outcome.take(line.kind, line.text, checker, checker.check(line));
        }
        outcome.partialAfterRead.push_back(scanner.hasPartialLine());
        outcome.mostBuffered = std::max(outcome.mostBuffered, scanner.bufferedBytes());
    }
    outcome.finish(checker);
    return outcome;
}

// Read sizes from one byte to several lines' worth, with now and then a
// read of nothing.
std::vector<std::size_t> randomReads(std::size_t total, std::mt19937 &random)
{
    std::vector<std::size_t> reads;
    const std::size_t largest = std::uniform_int_distribution<int>(0, 1)(random) != 0 ? 8 : 3000;
    while (total > 0) {
        const std::size_t size = std::min(total, std::uniform_int_distribution<std::size_t>(0, largest)(random));
        reads.push_back(size);
        total -= size;
    }
    return reads;
}

} // namespace

class LineScannerEquivalence : public QObject {
    Q_OBJECT

private slots:
    void sameAsAssembler();
};

void LineScannerEquivalence::sameAsAssembler()
{
    // A fixed seed: a failure names the stream that shows it, every time.
    std::mt19937 random(20261222);
    // What the streams held, so that a generator that stopped making some
    // kind of line cannot pass unnoticed.
    std::map<int, int> kinds;
    std::map<int, int> verdicts;
    int gaps = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string stream = randomStream(random);
        const std::vector<std::size_t> reads = randomReads(stream.size(), random);
        const Outcome expected = throughAssembler(stream, reads);
        for (const bool fused : {false, true}) {
            const Outcome got = throughScanner(stream, reads, fused);
            const QByteArray shown = (fused ? "(reader's step) " : "(scanner) ") +
                                     QByteArray::fromStdString(stream).toPercentEncoding(" ,.+-");
            QVERIFY2(got.lines == expected.lines, qPrintable("lines differ for stream " + shown));
            QVERIFY2(got.partialAfterRead == expected.partialAfterRead,
                     qPrintable("partial line differs for " + shown));
            QVERIFY2(got.verdicts == expected.verdicts, qPrintable("verdicts differ for " + shown));
            QVERIFY2(got.recordFields == expected.recordFields, qPrintable("records differ for " + shown));
            QVERIFY2(got.counts == expected.counts, qPrintable("counts differ for " + shown));
            // One line kept and the printable bytes of one, allowing for growth.
            QVERIFY2(got.mostBuffered <= 4 * kMaxLineLength, qPrintable("too much kept for " + shown));
            for (const std::string &line : got.lines)
                ++kinds[line[0] - '0'];
            for (const int verdict : got.verdicts)
                ++verdicts[verdict];
            gaps += int(got.counts[4]);
        }
    }
    for (const auto kind : {Line::Kind::Text, Line::Kind::Overlong, Line::Kind::NonPrintable})
        QVERIFY2(kinds[int(kind)] > 100, qPrintable(QString::number(int(kind))));
    for (const auto verdict :
         {RecordChecker::Outcome::Record, RecordChecker::Outcome::Reply, RecordChecker::Outcome::Identity,
          RecordChecker::Outcome::Blank, RecordChecker::Outcome::Rejected})
        QVERIFY2(verdicts[int(verdict)] > 100, qPrintable(QString::number(int(verdict))));
    QVERIFY2(gaps > 100, qPrintable(QString::number(gaps)));
}

QTEST_GUILESS_MAIN(LineScannerEquivalence)

#include "tst_line_scanner.moc"
