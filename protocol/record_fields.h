// SPDX-License-Identifier: MIT
// A scan record's fields, read in one walk: for parseRecord, and for the
// record checker's step, which reads a record line straight from a read's
// buffer. In a header so that the checker's loop has the walk compiled into
// it: the reader takes every record through here.
#ifndef TARVIK_PROTOCOL_RECORD_FIELDS_H
#define TARVIK_PROTOCOL_RECORD_FIELDS_H

#include "protocol/lines.h"
#include "protocol/syntax.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace tarvik::protocol::walk {

inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The record's fields are read in one pass, each up to the comma that ends
// it: a field is what lies between commas, and none of them may hold one.

// Skips an optional sign.
inline void skipSign(const char *&p, const char *end)
{
    if (p < end && (*p == '+' || *p == '-'))
        ++p;
}

// Skips a run of digits and tells how long it was.
inline std::size_t skipDigits(const char *&p, const char *end)
{
    const char *start = p;
    while (p < end && isDigit(*p))
        ++p;
    return static_cast<std::size_t>(p - start);
}

// Whether the field ends at p: at a comma or at the end of the text.
inline bool atFieldEnd(const char *p, const char *end)
{
    return p == end || *p == ',';
}

// Whether a record's field ends at p, in the two places records are read:
// in a line on its own, at a comma or at the line's end; straight from a
// read's buffer, at a comma or at the CR or LF that ends the line.
inline bool atLineFieldEnd(const char *p, const char *end)
{
    return p < end && (*p == ',' || *p == '\r' || *p == '\n');
}

// A field that is a decimal integer without sign, as the sequence number and
// the instrument's clock are written: at most 20 digits that fit in 64 bits.
template <typename AtEnd> bool takeUnsignedField(const char *&p, const char *end, std::uint64_t &value, AtEnd atEnd)
{
    const char *start = p;
    skipDigits(p, end);
    const auto length = p - start;
    if (length == 0 || length > 20 || !atEnd(p, end))
        return false;
    std::uint64_t result = 0;
    for (const char *digit = start; digit < p; ++digit) {
        const auto next = static_cast<std::uint64_t>(*digit - '0');
        // Nineteen digits always fit; only a twentieth can overflow.
        if (length == 20 && result > (std::numeric_limits<std::uint64_t>::max() - next) / 10)
            return false;
        result = result * 10 + next;
    }
    value = result;
    return true;
}

// A field that is a channel value: an optionally signed decimal number with
// an optional fraction and exponent. No spaces, no "nan" or "inf", no hex.
template <typename AtEnd> bool skipDecimalField(const char *&p, const char *end, AtEnd atEnd)
{
    skipSign(p, end);
    std::size_t mantissaDigits = skipDigits(p, end);
    if (p < end && *p == '.') {
        ++p;
        mantissaDigits += skipDigits(p, end);
    }
    if (mantissaDigits == 0)
        return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        skipSign(p, end);
        if (skipDigits(p, end) == 0)
            return false;
    }
    return atEnd(p, end);
}

// The fields after "S,": "<seq>,<ms>,<v1>,...,<vN>", each ended as atEnd
// says; p is left where the last value ends.
template <typename AtEnd> bool takeRecordFields(const char *&p, const char *end, Record &parsed, AtEnd atEnd)
{
    // Each of the two counters is followed by a comma, so at least one
    // channel value follows.
    if (!takeUnsignedField(p, end, parsed.seq, atEnd) || p == end || *p != ',')
        return false;
    ++p;
    if (!takeUnsignedField(p, end, parsed.instrumentMs, atEnd) || p == end || *p != ',')
        return false;
    ++p;
    int channels = 0;
    for (;;) {
        if (!skipDecimalField(p, end, atEnd) || ++channels > kMaxChannels)
            return false;
        if (p == end || *p != ',')
            break;
        ++p; // the comma before the next value
    }
    parsed.channels = channels;
    return true;
}

// A record line at the start of [begin, end), straight from a read's
// buffer, read in the one walk that also finds its end: the record's bytes
// are all printable, so a line the walk reads to its CR LF or LF needs no
// other look. lineEnd is set to its CR or LF. False for anything else, a
// line cut off by the buffer's end included: that is left to the scanner.
inline bool scanRecordLine(const char *begin, const char *end, Record &record, const char *&lineEnd)
{
    if (end - begin < 2 || begin[0] != 'S' || begin[1] != ',')
        return false;
    const char *p = begin + 2;
    Record parsed;
    if (!takeRecordFields(p, end, parsed, atLineFieldEnd))
        return false;
    // The value ended at a CR or an LF (p < end): a CR must be the ending's.
    if (*p == '\r' && (p + 1 == end || p[1] != '\n'))
        return false;
    if (static_cast<std::size_t>(p - begin) > kMaxLineLength)
        return false;
    parsed.fields = std::string_view(begin + 2, static_cast<std::size_t>(p - begin - 2));
    record = parsed;
    lineEnd = p;
    return true;
}

} // namespace tarvik::protocol::walk

#endif
