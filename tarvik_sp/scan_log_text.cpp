// SPDX-License-Identifier: MIT
// The scan log's lines.
#include "tarvik_sp/scan_log_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tarvik::sp {

namespace {

// formatGapNote writes this prefix and countLines looks for it, so a gap note spelt any other way
// would drop out of the count.
constexpr std::string_view kGapNote = "# gap: ";
constexpr std::string_view kColumnNames = "received,seq,instrument_ms";

// Anything that is not empty, a '#' line or the column names counts as a record. The names are
// compared as a prefix, so the line matches however many value columns follow them.
bool isRecordLine(std::string_view line)
{
    return !line.empty() && line[0] != '#' && line.substr(0, kColumnNames.size()) != kColumnNames;
}

std::string endText(const LogFooter &footer)
{
    switch (footer.end) {
    case RunEnd::Stopped:
        return "stopped";
    case RunEnd::WithoutStop:
        return "ended without Stop";
    case RunEnd::PortLost:
        return "port lost (" + footer.reason + ")";
    case RunEnd::LogFailed:
        return "scan log not writable (" + footer.reason + ")";
    }
    // Reached only if end holds a value outside the enumerators.
    return {};
}

} // namespace

std::string isoTime(const timespec &when)
{
    tm local{};
    localtime_r(&when.tv_sec, &local);
    char stamp[40];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    long offset = local.tm_gmtoff / 60;
    // The sign is taken before the offset is made positive, because / and % on a negative number
    // would put a minus into both fields. An offset of -12600 s is -210 minutes, printed as
    // -03:30.
    const char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    char tail[48];
    // The milliseconds are cut, not rounded: 999999999 ns gives .999, so they never carry into the
    // seconds already formatted.
    std::snprintf(tail, sizeof tail, ".%03ld%c%02ld:%02ld", when.tv_nsec / 1000000L, sign, offset / 60, offset % 60);
    return std::string(stamp, length) + tail;
}

std::string isoTimeNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return isoTime(now);
}

std::string formatHeader(const LogHeader &header)
{
    return "# Tarvik scan log\n# started: " + header.started + "\n# port: " + header.port + " (" + header.device +
           ")\n# instrument: " + header.instrument + "\n# averaging: " +
           (header.average > 0 ? std::to_string(header.average) : std::string("instrument default")) +
           "\n# columns: received,seq,instrument_ms,values...\n";
}

std::string formatColumnNames(int values)
{
    std::string names(kColumnNames);
    // With values at 0 or below, only the three fixed names are written.
    for (int i = 1; i <= values; ++i)
        names += ",v" + std::to_string(i);
    return names + "\n";
}

std::string formatFooter(const LogFooter &footer)
{
    const std::uint64_t rejected = footer.rejectedOverlong + footer.rejectedNonPrintable + footer.rejectedMalformed;
    return "# ended: " + footer.ended + "\n# end: " + endText(footer) +
           "\n# records: " + std::to_string(footer.records) + "\n# rejected lines: " + std::to_string(rejected) +
           " (over-long " + std::to_string(footer.rejectedOverlong) + ", non-printable " +
           std::to_string(footer.rejectedNonPrintable) + ", malformed " + std::to_string(footer.rejectedMalformed) +
           ")\n# sequence gaps: " + std::to_string(footer.gaps) + "\n";
}

std::string formatGapNote(std::uint64_t expected, std::uint64_t received)
{
    return std::string(kGapNote) + "expected seq " + std::to_string(expected) + ", received " +
           std::to_string(received) + "\n";
}

std::string formatAveragingNote(int average, std::string_view from)
{
    return "# averaging: " + std::to_string(average) + " from " + std::string(from) + "\n";
}

std::string formatStallNote(std::string_view since)
{
    return "# stall: no records since " + std::string(since) + "\n";
}

std::string formatResumeNote(std::string_view from)
{
    return "# stall over: records again from " + std::string(from) + "\n";
}

// Counts the new bytes as text before they are written, so the caller must fill all of them, and
// do so before the next call, which may move the buffer. The first small request makes 4096 bytes,
// later ones at least double the room. size_ never exceeds text_.size(), which keeps the
// subtraction from wrapping.
char *LogBatch::grow(std::size_t size)
{
    if (text_.size() - size_ < size)
        text_.resize(std::max({text_.size() * 2, size_ + size, std::size_t{4096}}));
    char *const out = &text_[size_];
    size_ += size;
    return out;
}

void LogBatch::append(std::string_view text)
{
    std::memcpy(grow(text.size()), text.data(), text.size());
}

// The number of values comes from the commas: "17,250,1.5,2.5" has three, hence two values. The
// two bytes beyond both texts are for the comma between them and the closing LF.
void LogBatch::addRecord(std::string_view received, std::string_view fields)
{
    // seq and instrument ms come before the values.
    if (values_ == 0)
        values_ = static_cast<int>(std::count(fields.begin(), fields.end(), ',')) - 1;
    // One growth of the text, then the stamp and the fields copied in: the
    // reader adds some million records a second.
    char *out = grow(received.size() + fields.size() + 2);
    std::memcpy(out, received.data(), received.size());
    out += received.size();
    *out++ = ',';
    std::memcpy(out, fields.data(), fields.size());
    out[fields.size()] = '\n';
    ++records_;
}

void LogBatch::addGap(std::uint64_t expected, std::uint64_t received)
{
    append(formatGapNote(expected, received));
    ++gaps_;
}

void LogBatch::clear()
{
    // Keeps its room for the next batch.
    size_ = 0;
    records_ = 0;
    gaps_ = 0;
    // Lets the next batch take its column count from its own first record.
    values_ = 0;
}

// Sets both counts afresh rather than adding to them, so a caller keeping totals adds the results
// itself, as ScanLog::writeLines does.
void countLines(std::string_view text, std::uint64_t &records, std::uint64_t &gaps)
{
    records = 0;
    gaps = 0;
    for (;;) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return;
        const std::string_view line = text.substr(0, end);
        if (isRecordLine(line))
            ++records;
        else if (line.substr(0, kGapNote.size()) == kGapNote)
            ++gaps;
        text.remove_prefix(end + 1);
    }
}

// For "t,1,5,7", a gap note and an unfinished "t,2", the result is 8, just past the first LF.
// Column names with no whole record after them give 0, so they are cut away too.
std::size_t endOfWholeRecords(std::string_view text)
{
    std::size_t end = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t lineEnd = text.find('\n', start);
        if (lineEnd == std::string_view::npos)
            return end;
        // A note does not move end by itself, but a later whole record moves it past both, which
        // keeps notes between records.
        if (isRecordLine(text.substr(start, lineEnd - start)))
            end = lineEnd + 1;
        start = lineEnd + 1;
    }
}

} // namespace tarvik::sp
