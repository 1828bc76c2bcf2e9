// SPDX-License-Identifier: MIT
// A scan log read back: its lines classified and parsed into the header,
// the line of column names, records, notes and the footer, each with its
// byte range in the file, from bytes fed in any pieces (a line without its
// LF is held back until the LF comes). docs/scanlog.md describes the file.
#ifndef TARVIK_SCANLOG_H
#define TARVIK_SCANLOG_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::scanlog {

// The most values a record may have (the protocol's channel limit).
inline constexpr std::size_t kMaxValues = 64;

// A line's place in the file: its first byte and its length with the LF.
struct Span {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t end() const { return offset + length; }
};

// ---- records ---------------------------------------------------------------

struct RecordFields {
    std::uint64_t seq = 0;
    std::int64_t instrumentMs = 0;
    // Milliseconds since the epoch, UTC; only filled when asked for.
    std::int64_t receivedMs = 0;
    std::size_t valueCount = 0;
};

// "2025-03-01T14:05:09.042+01:00" as milliseconds since the epoch; false if
// text is not such a time.
bool parseTime(std::string_view text, std::int64_t &ms);

// The last time parsed, for a stream of them: records a millisecond apart
// share all but their seconds and milliseconds, so those are all that is
// read again while the rest of the text is the same bytes as before.
struct TimeCache {
    char key[23] = {}; // the text's bytes 0-16 and 23-28
    std::int64_t minuteMs = 0;
    bool valid = false;
};
// The same as parseTime, through cache.
bool parseTime(std::string_view text, std::int64_t &ms, TimeCache &cache);

// Parses one record line (without its LF): received,seq,instrument_ms,v1..vN.
// values has room for maxValues; a record with more, or with none, or any
// field that is not a number, is not a record. No allocation, no locale.
bool parseRecord(std::string_view line, double *values, std::size_t maxValues, RecordFields &fields,
                 bool wantReceived = false);
// The same, the received time read through cache (wantReceived: not null).
bool parseRecord(std::string_view line, double *values, std::size_t maxValues, RecordFields &fields, TimeCache *cache);

enum class LineKind {
    Record,
    Columns,   // received,seq,instrument_ms,v1,...
    Comment,   // a "#" line: header, note or footer
    Malformed, // neither: a record that does not parse
};

// One whole line of a chunk, as forEachLine gives it.
struct ChunkLine {
    LineKind kind = LineKind::Malformed;
    Span span;             // in the file
    std::string_view text; // without the LF
    RecordFields fields;   // for a record
    const double *values = nullptr;
};

// Visits every whole line of chunk, a piece of the file that starts at byte
// chunkOffset of it. Unless chunk starts at a line's start (atLineStart),
// the bytes up to its first LF belong to the line before and are skipped.
// The bytes after the last LF are not a whole line here. visit(const
// ChunkLine &) is called per line; the values it points to are only valid
// during the call. Returns where in chunk the bytes not visited start (0
// when no LF ends a line begun in it): a stream's next chunk begins there.
template <class Visit>
std::size_t forEachLine(std::string_view chunk, std::uint64_t chunkOffset, bool atLineStart, std::size_t maxValues,
                        bool wantReceived, Visit &&visit);

// For parallel parsing of a file mapped whole: visits the whole lines of
// file whose first byte is in [from, to), the line that starts before from
// excepted (it belongs to the range before). Ranges that split the file
// visit every line once. Returns the offset just past the last line visited.
template <class Visit>
std::size_t forEachLineIn(std::string_view file, std::size_t from, std::size_t to, std::size_t maxValues,
                          bool wantReceived, Visit &&visit);

// ---- the header, notes and footer ------------------------------------------

struct Header {
    std::string title;   // "# Tarvik scan log"
    std::string started; // as written
    std::string port;    // "COM1"
    std::string device;  // "/dev/ttyUSB0"
    std::string instrument;
    int averaging = 0; // 0: "instrument default"
    std::string columns;
    Span span; // from the first header line to the end of the last one
};

enum class NoteKind {
    Gap,       // # gap: expected seq <e>, received <s>
    Averaging, // # averaging: <n> from <time>
    Stall,     // # stall: no records since <time>
    StallOver, // # stall over: records again from <time>
    Other,     // a "#" line between records that the writer does not make
};

struct Note {
    NoteKind kind = NoteKind::Other;
    Span span;
    std::string text;                         // the line without its LF
    std::uint64_t expected = 0, received = 0; // of a gap
    int averaging = 0;                        // of an averaging change
    std::string time;                         // of an averaging change, a stall or its end
};

enum class RunEnd { Stopped, WithoutStop, PortLost, LogFailed, Unknown };

struct Footer {
    std::string ended;
    RunEnd end = RunEnd::Unknown;
    std::string endText; // as written, e.g. "port lost (device unplugged)"
    std::string reason;  // inside the brackets, for PortLost and LogFailed
    std::uint64_t records = 0;
    std::uint64_t rejected = 0;
    std::uint64_t rejectedOverlong = 0;
    std::uint64_t rejectedNonPrintable = 0;
    std::uint64_t rejectedMalformed = 0;
    std::uint64_t gaps = 0;
    Span span;
    // All five lines are there and parse.
    bool complete = false;
};

// A record as the Reader gives it; values are valid during the call only.
struct Record {
    Span span;
    std::string_view line; // without the LF
    RecordFields fields;
    const double *values = nullptr;
};

// What a Reader finds, in the file's order. The default does nothing.
class Handler {
public:
    virtual ~Handler() = default;
    // Once the header is over: at the column line or the first line after
    // the header.
    virtual void header(const Header &) {}
    virtual void columns(std::size_t /*values*/, Span) {}
    virtual void record(const Record &) {}
    virtual void note(const Note &) {}
    // At each footer line; complete once the last one came.
    virtual void footer(const Footer &) {}
    // A line that is neither: a record that does not parse, a "#" line of
    // an unknown kind in the header.
    virtual void malformed(std::string_view /*line*/, Span) {}
};

class Reader {
public:
    explicit Reader(bool wantReceived = false) : wantReceived_(wantReceived) {}

    // Reads bytes that follow those fed so far (or the offset of resumeAt).
    // Whole lines go to handler; a line without its LF is kept until its LF
    // comes in a later feed.
    void feed(std::string_view bytes, Handler &handler);
    // Continues at offset (a line's start) of the same file: a checkpoint.
    // Keeps the header and column count already read; drops a partial line.
    void resumeAt(std::uint64_t offset);
    // The file was cut back to size (a full disk): what was read beyond it
    // is gone. Does nothing if size is not below the bytes read.
    void truncatedTo(std::uint64_t size);

    // Bytes of whole lines read: the offset at which the next line starts.
    std::uint64_t offset() const { return lineStart_; }
    std::uint64_t pendingBytes() const { return overlong_ ? overlongLength_ : pending_.size(); }
    const Header &header() const { return header_; }
    bool headerDone() const { return state_ != State::Header; }
    std::size_t valueCount() const { return values_; }
    const Footer &footer() const { return footer_; }
    bool hasFooter() const { return state_ == State::Footer; }
    std::uint64_t records() const { return records_; }
    std::uint64_t gapNotes() const { return gaps_; }

private:
    enum class State { Header, Body, Footer };
    void line(std::string_view text, Span span, Handler &handler);
    void endHeader(Handler &handler);

    bool wantReceived_;
    State state_ = State::Header;
    std::uint64_t lineStart_ = 0;
    std::string pending_;
    bool overlong_ = false; // the pending line is too long to keep: only its length is
    std::uint64_t overlongLength_ = 0;
    Header header_;
    bool headerSeen_ = false;
    std::size_t values_ = 0;
    Footer footer_;
    int footerLines_ = 0;
    bool footerOk_ = false;
    std::uint64_t records_ = 0;
    std::uint64_t gaps_ = 0;
    double valueBuffer_[kMaxValues] = {};
    TimeCache times_;
};

// Parses a note line (without its LF); Other when it is none of the kinds.
Note parseNote(std::string_view line, Span span);

// A whole scan log read into memory: for tests and small files.
struct ScanLogFile {
    Header header;
    std::size_t valueCount = 0;
    Span columnsSpan;
    bool hasColumns = false;
    struct Line {
        Span span;
        RecordFields fields;
        std::vector<double> values;
    };
    std::vector<Line> records;
    std::vector<Note> notes;
    std::vector<Span> malformed;
    Footer footer;
    bool hasFooter = false;
    std::uint64_t size = 0;
    std::uint64_t pendingBytes = 0; // a last line without its LF
};
// Reads the file at path; false with errno set if it cannot be read.
bool readFile(const std::string &path, ScanLogFile &log, bool wantReceived = false);
ScanLogFile readText(std::string_view text, bool wantReceived = false);

// ---- inline ----------------------------------------------------------------

namespace detail {
LineKind classify(std::string_view line, double *values, std::size_t maxValues, RecordFields &fields, TimeCache *cache);
} // namespace detail

namespace detail {
// Lines of buffer starting at p (a line's start) and before limit.
template <class Visit>
const char *visitLines(const char *p, const char *limit, const char *end, std::uint64_t offsetOfBegin,
                       const char *begin, std::size_t maxValues, bool wantReceived, Visit &visit)
{
    double values[kMaxValues];
    TimeCache times;
    if (maxValues > kMaxValues)
        maxValues = kMaxValues;
    while (p < limit) {
        const void *lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!lf)
            break;
        const char *const lineEnd = static_cast<const char *>(lf);
        ChunkLine line;
        line.text = std::string_view(p, static_cast<std::size_t>(lineEnd - p));
        line.span = Span{offsetOfBegin + static_cast<std::uint64_t>(p - begin), line.text.size() + 1};
        line.kind = classify(line.text, values, maxValues, line.fields, wantReceived ? &times : nullptr);
        if (line.kind == LineKind::Record)
            line.values = values;
        visit(static_cast<const ChunkLine &>(line));
        p = lineEnd + 1;
    }
    return p;
}
} // namespace detail

template <class Visit>
std::size_t forEachLine(std::string_view chunk, std::uint64_t chunkOffset, bool atLineStart, std::size_t maxValues,
                        bool wantReceived, Visit &&visit)
{
    const char *const begin = chunk.data();
    const char *const end = begin + chunk.size();
    const char *p = begin;
    if (!atLineStart) {
        const void *lf = std::memchr(p, '\n', chunk.size());
        if (!lf)
            return 0;
        p = static_cast<const char *>(lf) + 1;
    }
    p = detail::visitLines(p, end, end, chunkOffset, begin, maxValues, wantReceived, visit);
    return static_cast<std::size_t>(p - begin);
}

template <class Visit>
std::size_t forEachLineIn(std::string_view file, std::size_t from, std::size_t to, std::size_t maxValues,
                          bool wantReceived, Visit &&visit)
{
    if (to > file.size())
        to = file.size();
    if (from >= to)
        return from;
    const char *const begin = file.data();
    const char *p = begin + from;
    if (from > 0 && file[from - 1] != '\n') {
        const void *lf = std::memchr(p, '\n', file.size() - from);
        if (!lf)
            return from;
        p = static_cast<const char *>(lf) + 1;
    }
    p = detail::visitLines(p, begin + to, begin + file.size(), 0, begin, maxValues, wantReceived, visit);
    return static_cast<std::size_t>(p - begin);
}

} // namespace tarvik::scanlog

#endif
