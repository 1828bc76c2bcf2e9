// SPDX-License-Identifier: MIT
// A scan record's fields, read in one walk: for parseRecord, a line on its
// own, and for the record checker's step, which reads a record line straight
// from a read's buffer up to the line's end. In a header so that the checker's loop has the walk compiled into
// it: the reader takes every record through here.
#ifndef TARVIK_PROTOCOL_RECORD_FIELDS_H
#define TARVIK_PROTOCOL_RECORD_FIELDS_H

#include "protocol/lines.h"
#include "protocol/syntax.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// A field that is a decimal integer without sign, as the sequence number and
// the instrument's clock are written: at most 20 digits that fit in 64 bits.
// The value is summed in the walk that finds the field's end; a sum that
// wrapped is only ever of a field refused below.
template <typename AtEnd> bool takeUnsignedField(const char *&p, const char *end, std::uint64_t &value, AtEnd atEnd)
{
    const char *start = p;
    std::uint64_t result = 0;
    while (p < end && isDigit(*p)) {
        result = result * 10 + static_cast<std::uint64_t>(*p - '0');
        ++p;
    }
    const auto length = p - start;
    if (length == 0 || length > 20 || !atEnd(p, end))
        return false;
    // Nineteen digits always fit; twenty fit up to the largest 64-bit
    // number, which has twenty digits too.
    if (length == 20 && std::memcmp(start, "18446744073709551615", 20) > 0)
        return false;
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

// The same fields read up to a line's known ending, its CR or LF, which no
// field's byte can be: each step stops at it by itself, without looking
// where the buffer ends. These mirror the field readers above.
namespace ended {

inline void skipSign(const char *&p)
{
    if (*p == '+' || *p == '-')
        ++p;
}

inline std::size_t skipDigits(const char *&p)
{
    const char *start = p;
    while (isDigit(*p))
        ++p;
    return static_cast<std::size_t>(p - start);
}

// How many digits lead the eight bytes of word (loaded from memory in its
// order, the first byte lowest), and their value. A counter is some seven
// digits at full rate, and this takes eight of them in a dozen steps where
// one at a time takes several each. Bytes after the first that is not a
// digit are never looked at: a borrow or carry of the byte arithmetic only
// runs towards them.
inline int leadingDigits(std::uint64_t word, std::uint64_t &value)
{
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    const std::uint64_t digits = word - kOnes * '0';
    // Per byte, a high nibble set where the byte is not '0' to '9': one
    // below '0' wraps, one above '9' reaches 16 once 6 is added.
    const std::uint64_t notDigit = (digits | (digits + kOnes * 6)) & (kOnes * 0xf0);
    const int count = notDigit == 0 ? 8 : __builtin_ctzll(notDigit) / 8;
    if (count == 0) {
        value = 0;
        return 0;
    }
    // The digits moved to the top, zeros before them; then pairs, fours and
    // the eight joined, each step a multiply and an add per lane.
    std::uint64_t x = digits << (8 * (8 - count));
    x = (x * 10 + (x >> 8)) & 0x00ff00ff00ff00ffu;
    x = (x * 100 + (x >> 16)) & 0x0000ffff0000ffffu;
    x = (x * 10000 + (x >> 32)) & 0xffffffffu;
    value = x;
    return count;
}

// limit is the first byte that may not be read: the line's CR or LF may.
inline bool takeUnsigned(const char *&p, const char *limit, std::uint64_t &value)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "leadingDigits reads a word's first byte as its lowest");
    static constexpr std::uint64_t kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    const char *start = p;
    std::uint64_t result = 0;
    int count = 8;
    while (count == 8 && limit - p >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, 8);
        std::uint64_t chunk = 0;
        count = leadingDigits(word, chunk);
        // A sum that wrapped is only ever of a counter refused below.
        result = result * kScale[count] + chunk;
        p += count;
    }
    if (count == 8) {
        while (isDigit(*p)) {
            result = result * 10 + static_cast<std::uint64_t>(*p - '0');
            ++p;
        }
    }
    const auto length = p - start;
    if (length == 0 || length > 20 || (length == 20 && std::memcmp(start, "18446744073709551615", 20) > 0))
        return false;
    value = result;
    return true;
}

inline bool skipDecimal(const char *&p)
{
    skipSign(p);
    std::size_t mantissaDigits = skipDigits(p);
    if (*p == '.') {
        ++p;
        mantissaDigits += skipDigits(p);
    }
    if (mantissaDigits == 0)
        return false;
    if (*p == 'e' || *p == 'E') {
        ++p;
        skipSign(p);
        if (skipDigits(p) == 0)
            return false;
    }
    return true;
}

} // namespace ended

// A record line at the start of [begin, end), straight from a read's
// buffer: its end found with memchr, then its fields read in one walk that
// stops at that end. The record's bytes are all printable, so a line the
// walk reads to its CR LF or LF needs no other look. lineEnd is set to its
// CR or LF. False for anything else, a line cut off by the buffer's end or
// longer than a line may be included: that is left to the scanner.
inline bool scanRecordLine(const char *begin, const char *end, Record &record, const char *&lineEnd)
{
    if (end - begin < 2 || begin[0] != 'S' || begin[1] != ',')
        return false;
    // Far enough for the longest line and its CR LF.
    const auto room = std::min(static_cast<std::size_t>(end - begin), kMaxLineLength + 2);
    const auto *newline = static_cast<const char *>(std::memchr(begin, '\n', room));
    if (!newline)
        return false;
    // Past "S,", so there is a byte before the LF: a CR there is the
    // ending's; any other CR stops a field where no field may end.
    const char *stop = newline[-1] == '\r' ? newline - 1 : newline;
    if (static_cast<std::size_t>(stop - begin) > kMaxLineLength)
        return false;
    const char *p = begin + 2;
    Record parsed;
    if (!ended::takeUnsigned(p, stop + 1, parsed.seq) || *p != ',')
        return false;
    ++p;
    if (!ended::takeUnsigned(p, stop + 1, parsed.instrumentMs) || *p != ',')
        return false;
    ++p;
    int channels = 0;
    for (;;) {
        if (!ended::skipDecimal(p) || ++channels > kMaxChannels)
            return false;
        if (*p != ',')
            break;
        ++p; // the comma before the next value
    }
    if (p != stop)
        return false;
    parsed.channels = channels;
    parsed.fields = std::string_view(begin + 2, static_cast<std::size_t>(stop - begin - 2));
    record = parsed;
    lineEnd = stop;
    return true;
}

} // namespace tarvik::protocol::walk

#endif
