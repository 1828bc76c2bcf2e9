// SPDX-License-Identifier: MIT
// The host's checks of a run's lines: records, answers and rejects, and
// their counts for the scan log's footer.
#include "protocol/record_checker.h"

#include "protocol/record_fields.h"

namespace tarvik::protocol {

// The line's kind is settled before its text is looked at, so an overlong or unprintable line
// counts as such even if it starts like a record.
RecordChecker::Outcome RecordChecker::check(Line::Kind kind, std::string_view text)
{
    // Cleared for each line, so that a gap seen earlier is not reported again with a reply or a
    // reject.
    gapBefore_ = false;
    switch (kind) {
    case Line::Kind::Overlong:
        ++rejectedOverlong_;
        return Outcome::Rejected;
    case Line::Kind::NonPrintable:
        ++rejectedNonPrintable_;
        return Outcome::Rejected;
    case Line::Kind::Text:
        break;
    }
    if (text.empty())
        return Outcome::Blank;
    // Records first: they are nearly every line, and no reply starts "S,".
    Record record;
    if (parseRecord(text, record))
        return accept(record);
    if (isReply(text)) {
        replyText_ = text;
        return Outcome::Reply;
    }
    Identity identity;
    if (parseIdentity(text, identity))
        return Outcome::Identity;
    ++rejectedMalformed_;
    return Outcome::Rejected;
}

RecordChecker::Outcome RecordChecker::accept(const Record &record)
{
    // Refused before any state changes: if 8 is expected and arrives with the wrong channel count,
    // 8 stays expected and a good record 9 then counts as a gap.
    if (haveRecord_ && record.channels != channels_) {
        ++rejectedMalformed_;
        return Outcome::Rejected;
    }
    // One gap per break, however many records it spans: 12 where 8 was expected adds one, and 13
    // is expected next. A repeated or lower number is a gap too.
    if (haveRecord_ && record.seq != expectedSeq_) {
        gapBefore_ = true;
        ++gaps_;
    }
    haveRecord_ = true;
    channels_ = record.channels;
    expectedSeq_ = record.seq + 1;
    record_ = record;
    ++records_;
    return Outcome::Record;
}

bool RecordChecker::next(LineScanner &scanner, const char *&pos, const char *end, LineView &line, Outcome &outcome)
{
    // With a partial line held in scanner, pos stands in the middle of a line, where a chance "S,"
    // must not be read as the start of a record.
    if (!scanner.hasPartialLine()) {
        Record record;
        const char *lineEnd = nullptr;
        if (walk::scanRecordLine(pos, end, record, lineEnd)) {
            gapBefore_ = false;
            line.kind = Line::Kind::Text;
            line.text = std::string_view(pos, static_cast<std::size_t>(lineEnd - pos));
            pos = lineEnd + (*lineEnd == '\r' ? 2 : 1);
            outcome = accept(record);
            return true;
        }
    }
    if (!scanner.next(pos, end, line))
        return false;
    outcome = check(line);
    return true;
}

} // namespace tarvik::protocol
