// SPDX-License-Identifier: MIT
// The host's view of a run: each line of the stream sorted into a record,
// an answer or a reject, with the counts the scan log's footer gives.
#ifndef TARVIK_PROTOCOL_RECORD_CHECKER_H
#define TARVIK_PROTOCOL_RECORD_CHECKER_H

#include "protocol/lines.h"
#include "protocol/syntax.h"

#include <cstdint>
#include <string_view>

namespace tarvik::protocol {

// Sorts the lines of a run into records, replies and rejects, and keeps the
// counts for the scan log's footer. A record is accepted when it is well
// formed and has as many channels as the run's first accepted record; a
// sequence number other than one more than the previous record's is a gap:
// the record is still accepted and the count resumes from it.
class RecordChecker {
public:
    enum class Outcome {
        Record,   // accepted; see record() and gapBefore()
        Reply,    // OK / ERR, of any command; see replyText()
        Identity, // an identity line: no record, not an error either
        Blank,    // an empty line, ignored
        Rejected, // counted, never logged as a record
    };

    Outcome check(const Line &line) { return check(line.kind, line.text); }
    Outcome check(const LineView &line) { return check(line.kind, line.text); }
    Outcome check(Line::Kind kind, std::string_view text);
    // The reader's step: the next whole line of [pos, end), taken through
    // scanner and checked, as scanner.next() and check() would. A record
    // line that starts at pos and ends in the buffer is read in one walk,
    // which finds its end, checks its bytes and reads its fields at once;
    // every other line goes through the scanner. False when no whole line
    // is left, as scanner.next().
    bool next(LineScanner &scanner, const char *&pos, const char *end, LineView &line, Outcome &outcome);
    // A line cut off by the end of the stream.
    void rejectIncomplete() { ++rejectedMalformed_; }

    // The last accepted record; its fields view the text of the line last
    // given to check(), so it is valid while that line is.
    const Record &record() const { return record_; }
    // The last answer line; valid while the line given to check() is.
    std::string_view replyText() const { return replyText_; }
    bool gapBefore() const { return gapBefore_; }
    std::uint64_t expectedSeq() const { return expectedSeq_; }

    std::uint64_t records() const { return records_; }
    std::uint64_t rejectedOverlong() const { return rejectedOverlong_; }
    std::uint64_t rejectedNonPrintable() const { return rejectedNonPrintable_; }
    std::uint64_t rejectedMalformed() const { return rejectedMalformed_; }
    std::uint64_t gaps() const { return gaps_; }

private:
    // The tests' seam: it reads the counts of rejects together, which the
    // footer lists one by one.
    friend struct RecordCheckerTestAccess;

    Outcome accept(const Record &record);

    Record record_;
    std::string_view replyText_;
    bool gapBefore_ = false;
    bool haveRecord_ = false;
    std::uint64_t expectedSeq_ = 0;
    int channels_ = 0;
    std::uint64_t records_ = 0;
    std::uint64_t rejectedOverlong_ = 0;
    std::uint64_t rejectedNonPrintable_ = 0;
    std::uint64_t rejectedMalformed_ = 0;
    std::uint64_t gaps_ = 0;
};

} // namespace tarvik::protocol

#endif
