// SPDX-License-Identifier: MIT
// The scan log's lines read back: the record parser, the notes and the
// footer, and the Reader that turns fed bytes into whole lines.
#include "scanlog/scanlog.h"

#include <cerrno>
#include <charconv>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace tarvik::scanlog {

namespace {

// Turns the bytes of a scan log into typed items: header, column count, records, notes, footer and
// malformed spans. Reader::feed cuts the bytes into lines at LF, keeping an unfinished line for
// the next feed, and line() sorts each by a state that moves from Header to Body to Footer and not
// back. Record lines go through parseRecord, which tries quick digit loops first and falls back to
// from_chars. Spans are file offsets that include the LF, so bytes must be fed in file order.
// readFile and readText run a Reader over a whole input and gather what it finds through a
// Collector.
constexpr std::string_view kColumnNames = "received,seq,instrument_ms";
// Compared with the whole line, not as a prefix: a title with anything added matches no header
// key, so line() ends the header there and passes it on as a note.
constexpr std::string_view kTitle = "# Tarvik scan log";
// Longer lines than any the writer makes are not kept whole while they wait
// for their LF: a file without one must not fill the memory.
constexpr std::size_t kMaxLine = std::size_t{64} * 1024;

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of being read past its end.
bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// "# key: value" → value, if the line has that key.
bool valueOf(std::string_view line, std::string_view key, std::string_view &value)
{
    // The 4 counts "# " before the key and ": " after it. Testing the ": " right behind the key
    // keeps "stall" from matching a "# stall over: " line.
    if (line.size() < key.size() + 4 || line[0] != '#' || line[1] != ' ' || line.substr(2, key.size()) != key ||
        line.substr(2 + key.size(), 2) != ": ")
        return false;
    // A view into line, valid as long as the line's bytes are. For "# port: COM1" and key "port"
    // it starts at 4 + 4 = 8 and is "COM1".
    value = line.substr(key.size() + 4);
    return true;
}

// True when the whole text is one unsigned number that fits T. On false, value may still have
// changed: "12x" stores 12 and then fails the end test, while an overflow leaves value alone.
template <class T> bool wholeNumber(std::string_view text, T &value)
{
    // from_chars takes a minus sign for signed types, so signs are refused here whatever T is.
    if (text.empty() || text[0] == '+' || text[0] == '-')
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Reads exactly count characters without a bounds check; parseTime has checked the length of the
// text before it calls this.
bool digits(const char *p, int count, int &value)
{
    value = 0;
    for (int i = 0; i < count; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        value = value * 10 + (p[i] - '0');
    }
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(int y, int m, int d)
{
    // January and February count as months 10 and 11 of the year before, which puts the leap day
    // at the end of the counted year. 2025-03-01 then has y 2025, era 5, yoe 25, doy 0 and doe
    // 9131, giving 730485 + 9131 - 719468 = 20148 days.
    if (m <= 2)
        --y;
    // Division truncates toward zero, so negative years are shifted first. January of year 0
    // becomes y = -1, which must fall in era -1 with yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = static_cast<int>(y - era * 400);
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The first two commas separate the three fixed columns and each further one brings a value: five
// commas mean 3 values. Fewer than two give 0 rather than wrapping below zero.
std::size_t columnValues(std::string_view line)
{
    // received,seq,instrument_ms,v1,...,vN
    std::size_t commas = 0;
    for (const char c : line)
        if (c == ',')
            ++commas;
    return commas >= 2 ? commas - 2 : 0;
}

// The instrument's values, "-1.2345": at most 15 digits and no exponent,
// read exactly as from_chars reads them (both the digits and the power of
// ten are exact doubles, and one division rounds correctly) in a fraction of
// its time. nullptr for anything else, which from_chars then reads.
const char *fastDecimal(const char *p, const char *end, double &value)
{
    static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const bool negative = p != end && *p == '-';
    // The sign is put back at the end by negating the double, not the integer, so "-0.0" keeps its
    // sign.
    if (negative)
        ++p;
    std::uint64_t mantissa = 0;
    const char *const first = p;
    // A character below '0' wraps to a large unsigned number, so the one comparison with 9 refuses
    // both sides of the digit range. The end is tested first because the text need not be
    // NUL-terminated.
    for (unsigned d; p != end && (d = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9; ++p)
        mantissa = mantissa * 10 + d;
    auto digitCount = p - first;
    std::ptrdiff_t fraction = 0;
    if (p != end && *p == '.') {
        const char *const point = ++p;
        for (unsigned d; p != end && (d = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9; ++p)
            mantissa = mantissa * 10 + d;
        fraction = p - point;
        digitCount += fraction;
    }
    // A second point, an exponent, or not a number: from_chars decides.
    if ((p != end && *p != ',') || digitCount == 0 || digitCount > 15)
        return nullptr;
    // "-1.2345" arrives here as mantissa 12345 with fraction 4, so it becomes 12345 / 1e4 = 1.2345
    // and is then negated.
    const double magnitude = static_cast<double>(mantissa) / kPowers[fraction];
    value = negative ? -magnitude : magnitude;
    return p;
}

// A whole number of up to 18 digits, as from_chars reads it: where its
// digits end, nullptr when there are none or more (from_chars decides those).
const char *shortWhole(const char *p, const char *end, std::uint64_t &value)
{
    std::uint64_t v = 0;
    const char *const first = p;
    for (unsigned d; p != end && (d = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9; ++p)
        v = v * 10 + d;
    // 18 digits stay below 2^63, so the loop has not wrapped and parseRecord can negate the result
    // as a signed 64-bit number.
    if (p == first || p - first > 18)
        return nullptr;
    value = v;
    return p;
}

} // namespace

bool parseTime(std::string_view t, std::int64_t &ms)
{
    TimeCache cache;
    return parseTime(t, ms, cache);
}

bool parseTime(std::string_view t, std::int64_t &ms, TimeCache &cache)
{
    // 2025-03-01T14:05:09.042+01:00
    if (t.size() != 29 || t[19] != '.')
        return false;
    const char *p = t.data();
    int second, milli;
    // Seconds and milliseconds are outside the cache key, so they are checked on each call before
    // the cache is consulted. 60 is let through for a leap second.
    if (!digits(p + 17, 2, second) || !digits(p + 20, 3, milli) || second > 60)
        return false;
    // The key is the 17 characters up to the seconds plus the 6 of the UTC offset. A match means
    // that these were validated when the entry was stored, so the separator and range checks and
    // the date arithmetic can be skipped.
    if (cache.valid && std::memcmp(cache.key, p, 17) == 0 && std::memcmp(cache.key + 17, p + 23, 6) == 0) {
        ms = cache.minuteMs + second * 1000 + milli;
        return true;
    }
    if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || (t[23] != '+' && t[23] != '-') ||
        t[26] != ':')
        return false;
    int year, month, day, hour, minute, offH, offM;
    if (!digits(p, 4, year) || !digits(p + 5, 2, month) || !digits(p + 8, 2, day) || !digits(p + 11, 2, hour) ||
        !digits(p + 14, 2, minute) || !digits(p + 24, 2, offH) || !digits(p + 27, 2, offM))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || offM > 59)
        return false;
    // The offset is subtracted from local time to reach UTC: 14:05 at +01:00 is minute 845 - 60 =
    // 785 of the day. For 2025-03-01 that makes 20148 * 1440 + 785 = 29013905 minutes since 1970.
    const std::int64_t offset = (std::int64_t{offH} * 60 + offM) * (t[23] == '-' ? -1 : 1);
    const std::int64_t minutes = daysFromCivil(year, month, day) * 1440 + std::int64_t{hour} * 60 + minute - offset;
    // Stored only after the checks above have passed, since a later hit relies on them. A failed
    // parse leaves the earlier entry usable.
    std::memcpy(cache.key, p, 17);
    std::memcpy(cache.key + 17, p + 23, 6);
    cache.minuteMs = minutes * 60000;
    cache.valid = true;
    ms = cache.minuteMs + second * 1000 + milli;
    return true;
}

bool parseRecord(std::string_view line, double *values, std::size_t maxValues, RecordFields &fields, bool wantReceived)
{
    TimeCache cache;
    // This cache lasts for one line; a caller with many lines gains by passing its own to the
    // other overload. A null cache means that the received time is not wanted.
    return parseRecord(line, values, maxValues, fields, wantReceived ? &cache : nullptr);
}

// Walks the line once from left to right: received, seq, instrument_ms, then the values. On false,
// fields and values may already hold what was read before the bad part, so they must not be used.
bool parseRecord(std::string_view line, double *values, std::size_t maxValues, RecordFields &fields, TimeCache *cache)
{
    const char *p = line.data();
    const char *const end = p + line.size();
    const char *comma = static_cast<const char *>(std::memchr(p, ',', line.size()));
    if (!comma || comma == p)
        return false;
    // Without a cache the first field only has to be non-empty; its text is not checked and
    // receivedMs is not written.
    if (cache && !parseTime(std::string_view(p, static_cast<std::size_t>(comma - p)), fields.receivedMs, *cache))
        return false;
    p = comma + 1;
    if (p == end || *p < '0' || *p > '9')
        return false;
    const char *next = shortWhole(p, end, fields.seq);
    // None or more than 18 digits: from_chars settles it, taking longer numbers that still fit and
    // failing on overflow.
    if (!next) {
        const auto seq = std::from_chars(p, end, fields.seq);
        if (seq.ec != std::errc())
            return false;
        next = seq.ptr;
    }
    if (next == end || *next != ',')
        return false;
    p = next + 1;
    if (p == end || *p == '+')
        return false;
    const bool negative = *p == '-';
    std::uint64_t magnitude = 0;
    // The sign is skipped for the quick path only. The from_chars fallback starts at p again and
    // reads the minus itself.
    next = shortWhole(negative ? p + 1 : p, end, magnitude);
    if (next) {
        fields.instrumentMs = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    } else {
        const auto ms = std::from_chars(p, end, fields.instrumentMs);
        if (ms.ec != std::errc())
            return false;
        next = ms.ptr;
    }
    if (next == end || *next != ',')
        return false;
    p = next;
    std::size_t count = 0;
    while (p != end) {
        // p is at the comma before a value.
        ++p;
        // Tested before the value is written, so at most maxValues doubles are stored; a line with
        // one more value is refused, not cut short.
        if (count == maxValues)
            return false;
        // from_chars accepts no leading plus, so it is stepped over here.
        if (p != end && *p == '+')
            ++p;
        // Numbers only: from_chars would take "nan" and "inf" too.
        const char *digit = p != end && *p == '-' ? p + 1 : p;
        // A trailing comma leaves p at the end and is refused here, as is an empty value between
        // two commas.
        if (digit == end || ((*digit < '0' || *digit > '9') && *digit != '.'))
            return false;
        next = fastDecimal(p, end, values[count]);
        if (!next) {
            auto value = std::from_chars(p, end, values[count], std::chars_format::general);
            if (value.ec != std::errc())
                return false;
            next = value.ptr;
        }
        // Catches text stuck to a number, such as "1.2x", where from_chars stops at the x without
        // an error.
        if (next != end && *next != ',')
            return false;
        ++count;
        p = next;
    }
    if (count == 0)
        return false;
    fields.valueCount = count;
    return true;
}

namespace detail {

// Judges a line by itself, without Reader's state: a column line is recognised wherever it stands,
// and footer lines are plain comments here. An empty line is Malformed.
LineKind classify(std::string_view line, double *values, std::size_t maxValues, RecordFields &fields, TimeCache *cache)
{
    if (!line.empty() && line[0] == '#')
        return LineKind::Comment;
    if (startsWith(line, kColumnNames))
        return LineKind::Columns;
    return parseRecord(line, values, maxValues, fields, cache) ? LineKind::Record : LineKind::Malformed;
}

} // namespace detail

// Keeps the full text in any case; kind is set only when the wording after the key matches too, so
// a note with an unfamiliar wording still reaches the handler.
Note parseNote(std::string_view line, Span span)
{
    Note note;
    note.span = span;
    note.text = std::string(line);
    std::string_view value;
    if (valueOf(line, "gap", value)) {
        constexpr std::string_view a = "expected seq ", b = ", received ";
        const std::size_t split = value.find(b);
        // The prefix test must come first: it guarantees that split lies behind the prefix, so the
        // subtraction cannot wrap. "expected seq 5, received 8" has split 14 and a prefix of 13,
        // which leaves the one character "5".
        if (startsWith(value, a) && split != std::string_view::npos &&
            wholeNumber(value.substr(a.size(), split - a.size()), note.expected) &&
            wholeNumber(value.substr(split + b.size()), note.received))
            note.kind = NoteKind::Gap;
    } else if (valueOf(line, "averaging", value)) {
        const std::size_t from = value.find(" from ");
        if (from != std::string_view::npos && wholeNumber(value.substr(0, from), note.averaging)) {
            note.kind = NoteKind::Averaging;
            note.time = std::string(value.substr(from + 6));
        }
    } else if (valueOf(line, "stall", value)) {
        constexpr std::string_view since = "no records since ";
        if (startsWith(value, since)) {
            note.kind = NoteKind::Stall;
            note.time = std::string(value.substr(since.size()));
        }
    } else if (valueOf(line, "stall over", value)) {
        constexpr std::string_view from = "records again from ";
        if (startsWith(value, from)) {
            note.kind = NoteKind::StallOver;
            note.time = std::string(value.substr(from.size()));
        }
    }
    return note;
}

// ---- Reader ----------------------------------------------------------------

void Reader::feed(std::string_view bytes, Handler &handler)
{
    // The line begun in an earlier feed.
    if (!pending_.empty() || overlong_) {
        const void *lf = std::memchr(bytes.data(), '\n', bytes.size());
        const std::size_t take =
            lf ? static_cast<std::size_t>(static_cast<const char *>(lf) - bytes.data()) : bytes.size();
        // Gives up the text but goes on counting, so the spans of later lines stay right. With
        // 60000 bytes pending and 6000 more, the length becomes 66000, and the reported span 66001
        // with its LF.
        if (!overlong_ && pending_.size() + take > kMaxLine) {
            overlong_ = true;
            overlongLength_ = pending_.size();
            pending_.clear();
        }
        if (overlong_)
            overlongLength_ += take;
        else
            pending_.append(bytes.data(), take);
        if (!lf)
            return;
        bytes.remove_prefix(take + 1);
        if (overlong_) {
            const Span span{lineStart_, overlongLength_ + 1};
            overlong_ = false;
            lineStart_ = span.end();
            // The text is empty because the line's bytes were not kept; the span still says where
            // they are in the file.
            handler.malformed({}, span);
        } else {
            // Moved into a local so that the text stays alive during the callbacks while pending_
            // is already empty; the clear is needed because a moved-from string has no specified
            // content.
            const std::string whole = std::move(pending_);
            pending_.clear();
            const Span span{lineStart_, whole.size() + 1};
            lineStart_ = span.end();
            line(whole, span, handler);
        }
    }
    const char *p = bytes.data();
    const char *const end = p + bytes.size();
    for (;;) {
        // Lines that lie whole within bytes are passed as views without a copy, so a handler must
        // copy any text it wants to keep.
        const void *lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!lf)
            break;
        const char *const lineEnd = static_cast<const char *>(lf);
        const std::string_view text(p, static_cast<std::size_t>(lineEnd - p));
        const Span span{lineStart_, text.size() + 1};
        lineStart_ = span.end();
        line(text, span, handler);
        p = lineEnd + 1;
    }
    const auto rest = static_cast<std::size_t>(end - p);
    if (rest > kMaxLine) {
        overlong_ = true;
        overlongLength_ = rest;
    } else {
        pending_.assign(p, rest);
    }
}

// offset must be the start of a line. Above 0 the header is taken as passed, so header() is not
// called for what follows; at 0 the state is left as it is.
void Reader::resumeAt(std::uint64_t offset)
{
    lineStart_ = offset;
    pending_.clear();
    overlong_ = false;
    if (state_ == State::Header && offset > 0)
        state_ = State::Body;
}

void Reader::truncatedTo(std::uint64_t size)
{
    // The end of what was fed so far, including the unfinished line. A size at or beyond it takes
    // nothing away.
    const std::uint64_t read = lineStart_ + (overlong_ ? overlongLength_ : pending_.size());
    if (size >= read)
        return;
    // The cut falls within the unfinished line, which the handler has not seen yet, so trimming it
    // is enough. Of an overlong line only the length can be trimmed, as its text is gone.
    if (size >= lineStart_) {
        if (overlong_)
            overlongLength_ = size - lineStart_;
        else
            pending_.resize(static_cast<std::size_t>(size - lineStart_));
        return;
    }
    // The cut reaches into lines already handed out. These cannot be taken back, so only the
    // position moves; the state and the counts stay.
    lineStart_ = size;
    pending_.clear();
    overlong_ = false;
}

void Reader::endHeader(Handler &handler)
{
    // Set before the callback and before line() calls itself again, so the repeated line is
    // handled as body and the recursion ends after one step.
    state_ = State::Body;
    handler.header(header_);
}

void Reader::line(std::string_view text, Span span, Handler &handler)
{
    if (state_ == State::Header) {
        // An "# ended: " line is a comment too, but it starts the footer; it leaves the header
        // here and is handled by the body code below.
        if (!text.empty() && text[0] == '#' && !startsWith(text, "# ended: ")) {
            std::string_view value;
            // A length of 0 means that no header line has been seen yet, so this one fixes where
            // the header starts.
            if (header_.span.length == 0)
                header_.span.offset = span.offset;
            header_.span.length = span.end() - header_.span.offset;
            if (text == kTitle) {
                header_.title = std::string(text);
            } else if (valueOf(text, "started", value)) {
                header_.started = std::string(value);
            } else if (valueOf(text, "port", value)) {
                // "COM1 (/dev/ttyUSB0)"
                const std::size_t open = value.find(" (");
                if (open != std::string_view::npos && value.back() == ')') {
                    header_.port = std::string(value.substr(0, open));
                    // The 3 stands for " (" and ")". In "COM1 (/dev/ttyUSB0)", 19 characters with
                    // open at 4, the device starts at 6 and has 19 - 4 - 3 = 12.
                    header_.device = std::string(value.substr(open + 2, value.size() - open - 3));
                } else {
                    header_.port = std::string(value);
                }
            } else if (valueOf(text, "instrument", value)) {
                header_.instrument = std::string(value);
            } else if (valueOf(text, "averaging", value) && value.find(" from ") == std::string_view::npos) {
                if (value != "instrument default" && !wholeNumber(value, header_.averaging))
                    handler.malformed(text, span);
            } else if (valueOf(text, "columns", value)) {
                // The header's last line.
                header_.columns = std::string(value);
                endHeader(handler);
            } else {
                // A note before the header ended: a header cut short.
                endHeader(handler);
                line(text, span, handler);
            }
            return;
        }
        endHeader(handler);
    }

    if (state_ == State::Footer) {
        std::string_view value;
        footer_.span.length = span.end() - footer_.span.offset;
        bool ok = true;
        if (valueOf(text, "end", value)) {
            footer_.endText = std::string(value);
            footer_.reason.clear();
            if (value == "stopped") {
                footer_.end = RunEnd::Stopped;
            } else if (value == "ended without Stop") {
                footer_.end = RunEnd::WithoutStop;
            } else {
                constexpr std::string_view lost = "port lost (", failed = "scan log not writable (";
                const bool isLost = startsWith(value, lost), isFailed = startsWith(value, failed);
                if ((isLost || isFailed) && value.back() == ')') {
                    footer_.end = isLost ? RunEnd::PortLost : RunEnd::LogFailed;
                    const std::size_t skip = (isLost ? lost : failed).size();
                    // Takes what stands between the parentheses: "port lost (EIO)" has 15
                    // characters and a prefix of 11, so 15 - 11 - 1 = 3 are left, "EIO".
                    footer_.reason = std::string(value.substr(skip, value.size() - skip - 1));
                } else {
                    footer_.end = RunEnd::Unknown;
                    ok = false;
                }
            }
        } else if (valueOf(text, "records", value)) {
            ok = wholeNumber(value, footer_.records);
        } else if (valueOf(text, "rejected lines", value)) {
            // "2 (over-long 1, non-printable 0, malformed 1)"
            unsigned long long all = 0, overlong = 0, nonPrintable = 0, malformed = 0;
            int used = 0;
            // sscanf needs a terminating NUL, which a view into the line does not have.
            const std::string copy(value);
            // %n is not counted in the result and is reached only after the closing parenthesis
            // has matched. Comparing it with the length refuses both a missing parenthesis and
            // text after it; the example above gives 45.
            ok = std::sscanf(copy.c_str(), "%llu (over-long %llu, non-printable %llu, malformed %llu)%n", &all,
                             &overlong, &nonPrintable, &malformed, &used) == 4 &&
                 static_cast<std::size_t>(used) == copy.size();
            if (ok) {
                footer_.rejected = all;
                footer_.rejectedOverlong = overlong;
                footer_.rejectedNonPrintable = nonPrintable;
                footer_.rejectedMalformed = malformed;
            }
        } else if (valueOf(text, "sequence gaps", value)) {
            ok = wholeNumber(value, footer_.gaps);
            // The footer's last line: complete if all before it parsed.
            footer_.complete = ok && footerLines_ == 4 && footerOk_;
        } else {
            ok = false;
        }
        ++footerLines_;
        footerOk_ = footerOk_ && ok;
        if (!ok)
            handler.malformed(text, span);
        // Called after each footer line with all that is known so far, so a log that breaks off
        // within its footer still delivers the part it has. A handler should replace what it got
        // before.
        handler.footer(footer_);
        return;
    }

    // The body.
    if (!text.empty() && text[0] == '#') {
        std::string_view value;
        if (valueOf(text, "ended", value)) {
            state_ = State::Footer;
            footer_ = Footer();
            footer_.ended = std::string(value);
            footer_.span = span;
            footerLines_ = 1;
            footerOk_ = true;
            handler.footer(footer_);
            return;
        }
        const Note note = parseNote(text, span);
        if (note.kind == NoteKind::Gap)
            ++gaps_;
        handler.note(note);
        return;
    }
    // Taken as column names only before the first record and while no count is set. Later the same
    // text fails as a record, because "seq" is not a number.
    if (values_ == 0 && records_ == 0 && startsWith(text, kColumnNames)) {
        values_ = columnValues(text);
        handler.columns(values_, span);
        return;
    }
    Record record;
    record.span = span;
    record.line = text;
    // Before the first record of a file without column names, its own count
    // sets the file's.
    const std::size_t most = values_ != 0 ? values_ : kMaxValues;
    // parseRecord refuses a line with too many values, and the count test one with too few: in a
    // file of 3 values, a line with 2 parses but is still malformed.
    if (!parseRecord(text, valueBuffer_, most, record.fields, wantReceived_ ? &times_ : nullptr) ||
        (values_ != 0 && record.fields.valueCount != values_)) {
        handler.malformed(text, span);
        return;
    }
    if (values_ == 0)
        values_ = record.fields.valueCount;
    // The buffer is reused for the next record, so a handler that keeps values must copy them, as
    // Collector does.
    record.values = valueBuffer_;
    ++records_;
    handler.record(record);
}

// ---- whole files -----------------------------------------------------------

namespace {

// Stores what a Reader reports in a ScanLogFile. It holds a reference, so the log must outlive it.
class Collector : public Handler {
public:
    explicit Collector(ScanLogFile &log) : log_(log) {}
    void header(const Header &header) override { log_.header = header; }
    void columns(std::size_t values, Span span) override
    {
        log_.hasColumns = true;
        log_.valueCount = values;
        log_.columnsSpan = span;
    }
    void record(const Record &record) override
    {
        log_.records.push_back(
            {record.span, record.fields, std::vector<double>(record.values, record.values + record.fields.valueCount)});
    }
    void note(const Note &note) override { log_.notes.push_back(note); }
    // Runs once per footer line; overwriting leaves the fullest state.
    void footer(const Footer &footer) override
    {
        log_.hasFooter = true;
        log_.footer = footer;
    }
    void malformed(std::string_view, Span span) override { log_.malformed.push_back(span); }

private:
    ScanLogFile &log_;
};

} // namespace

// False means that open or read failed, with errno telling why; after a failed read, log keeps
// what was gathered up to then.
bool readFile(const std::string &path, ScanLogFile &log, bool wantReceived)
{
    log = ScanLogFile();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    Reader reader(wantReceived);
    Collector collector(log);
    std::string buffer(1 << 20, '\0');
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // close may change errno, so the read's error is kept across it.
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        if (got == 0)
            break;
        reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), collector);
        log.size += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    // The file ended within its header, so header() was not called; what the reader has gathered
    // is taken directly.
    if (!reader.headerDone() && log.header.span.length > 0)
        log.header = reader.header();
    // Without column names the count comes from the first record, which the reader knows but does
    // not report through columns().
    if (log.valueCount == 0)
        log.valueCount = reader.valueCount();
    // A last line without its LF is not parsed; it shows up only as this number of bytes.
    log.pendingBytes = log.size - reader.offset();
    return true;
}

// The same result as readFile for text already in memory, fed in one piece; a last line without LF
// is likewise left pending.
ScanLogFile readText(std::string_view text, bool wantReceived)
{
    ScanLogFile log;
    Reader reader(wantReceived);
    Collector collector(log);
    reader.feed(text, collector);
    if (!reader.headerDone())
        log.header = reader.header();
    if (log.valueCount == 0)
        log.valueCount = reader.valueCount();
    log.size = text.size();
    log.pendingBytes = text.size() - reader.offset();
    return log;
}

} // namespace tarvik::scanlog
