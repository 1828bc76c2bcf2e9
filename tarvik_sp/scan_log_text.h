// SPDX-License-Identifier: MIT
// Every line of a scan log's text: header, records, notes and footer, as
// pure functions of their values, so that all of it can be tested on
// strings. docs/scanlog.md describes the file.
#ifndef TARVIK_SP_SCAN_LOG_TEXT_H
#define TARVIK_SP_SCAN_LOG_TEXT_H

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace tarvik::sp {

// ISO 8601 local time with milliseconds and the offset from UTC, e.g.
// 2025-03-01T14:05:09.042+01:00.
std::string isoTime(const timespec &when);
std::string isoTimeNow();

struct LogHeader {
    std::string started;
    std::string port;       // "COM1"
    std::string device;     // "/dev/ttyUSB0"
    std::string instrument; // the identity line
    int average = 0;        // 0: none was set
};
std::string formatHeader(const LogHeader &header);

// The line of column names, "received,seq,instrument_ms,v1,...,vN", that
// comes before the first record, so that CSV readers name the columns.
std::string formatColumnNames(int values);

enum class RunEnd {
    Stopped,     // an acknowledged Stop
    WithoutStop, // the program ended during the run
    PortLost,
    LogFailed, // the log could not be written any more
};

struct LogFooter {
    std::string ended;
    RunEnd end = RunEnd::Stopped;
    std::string reason; // for PortLost and LogFailed
    // Of the lines in the file.
    std::uint64_t records = 0;
    std::uint64_t gaps = 0;
    // Of the lines received and not logged.
    std::uint64_t rejectedOverlong = 0;
    std::uint64_t rejectedNonPrintable = 0;
    std::uint64_t rejectedMalformed = 0;
};
std::string formatFooter(const LogFooter &footer);

// Notes, each a whole line.
std::string formatGapNote(std::uint64_t expected, std::uint64_t received);
std::string formatAveragingNote(int average, std::string_view from);
std::string formatStallNote(std::string_view since);
std::string formatResumeNote(std::string_view from);

// Whole lines on their way into the log, with the counts of what they hold.
class LogBatch {
public:
    // fields: the record after its "S,", as received.
    void addRecord(std::string_view received, std::string_view fields);
    void addGap(std::uint64_t expected, std::uint64_t received);
    // A note made by one of the format functions above.
    void addNote(const std::string &note) { append(note); }
    void clear();

    bool empty() const { return size_ == 0; }
    // Valid until the batch next changes.
    std::string_view text() const { return {text_.data(), size_}; }
    std::uint64_t records() const { return records_; }
    std::uint64_t gaps() const { return gaps_; }
    // The values in each record (the first one's count): 0 before a record.
    int valuesPerRecord() const { return values_; }

private:
    // Room for size more bytes at the end of the text.
    char *grow(std::size_t size);
    void append(std::string_view text);

    // The text is the first size_ bytes: the string only grows, so that a
    // record is copied in without the string's own zero fill before it.
    std::string text_;
    std::size_t size_ = 0;
    std::uint64_t records_ = 0;
    std::uint64_t gaps_ = 0;
    int values_ = 0;
};

// The record lines and gap notes among the whole lines at the start of text
// (a line without its LF does not count; nor does the line of column names).
void countLines(std::string_view text, std::uint64_t &records, std::uint64_t &gaps);
// Where the last whole record line at the start of text ends: 0 if there
// is none. The notes after it belong to records that did not make it.
std::size_t endOfWholeRecords(std::string_view text);

} // namespace tarvik::sp

#endif
