// SPDX-License-Identifier: MIT
// The instrument's line protocol: line assembly, parsing and formatting,
// shared by the driver library and the simulator.
#include "protocol/protocol.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tarvik::protocol {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A decimal integer without sign, as the sequence number and the
// instrument's clock are written; refuses what does not fit in 64 bits.
bool parseUnsigned(std::string_view text, std::uint64_t &value)
{
    if (text.empty() || text.size() > 20)
        return false;
    std::uint64_t result = 0;
    for (char c : text) {
        if (!isDigit(c))
            return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// The record's fields are read in one pass, each up to the comma that ends
// it: a field is what lies between commas, and none of them may hold one.

// Skips an optional sign.
void skipSign(const char *&p, const char *end)
{
    if (p < end && (*p == '+' || *p == '-'))
        ++p;
}

// Skips a run of digits and tells how long it was.
std::size_t skipDigits(const char *&p, const char *end)
{
    const char *start = p;
    while (p < end && isDigit(*p))
        ++p;
    return static_cast<std::size_t>(p - start);
}

// Whether the field ends at p: at a comma or at the end of the text.
bool atFieldEnd(const char *p, const char *end)
{
    return p == end || *p == ',';
}

// Whether a record's field ends at p, in the two places records are read:
// in a line on its own, at a comma or at the line's end; straight from a
// read's buffer, at a comma or at the CR or LF that ends the line.
bool atLineFieldEnd(const char *p, const char *end)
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

// A record line at the start of [begin, end), read in the one walk that
// also finds its end: the record's bytes are all printable, so a line the
// walk reads to its CR LF or LF needs no other look. lineEnd is set to the
// CR or LF. Anything else, a line cut off by the buffer's end included, is
// left to the general path.
bool scanRecordLine(const char *begin, const char *end, Record &record, const char *&lineEnd)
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

// Splits off the text up to the next comma (or the end).
std::string_view takeField(std::string_view &rest, bool &more)
{
    const auto comma = rest.find(',');
    std::string_view field = rest.substr(0, comma);
    more = comma != std::string_view::npos;
    rest = more ? rest.substr(comma + 1) : std::string_view();
    return field;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

std::string withEndOfLine(std::string_view text)
{
    std::string line;
    line.reserve(text.size() + kEndOfLine.size());
    line.append(text);
    line.append(kEndOfLine);
    return line;
}

} // namespace

// ---- LineAssembler ---------------------------------------------------------

void LineAssembler::feed(const char *data, std::size_t size)
{
    // Dropping what was scanned already keeps the buffer no larger than the
    // bytes that are not taken yet.
    if (inputPos_ >= input_.size())
        input_.clear();
    else if (inputPos_ > 0)
        input_.erase(0, inputPos_);
    inputPos_ = 0;
    input_.append(data, size);
}

bool LineAssembler::next(Line &line)
{
    while (inputPos_ < input_.size()) {
        const auto c = static_cast<unsigned char>(input_[inputPos_++]);
        if (pendingCr_) {
            pendingCr_ = false;
            if (c == '\n') {
                finishLine(line);
                return true;
            }
            // A CR that does not end the line is a control byte like any other.
            nonPrintable_ = true;
            countByte();
        }
        if (c == '\n') {
            // A bare LF ends a line too.
            finishLine(line);
            return true;
        }
        started_ = true;
        if (c == '\r') {
            pendingCr_ = true;
            continue;
        }
        const bool printable = c >= 0x20 && c <= 0x7e;
        if (!printable)
            nonPrintable_ = true;
        countByte();
        if (printable && !overlong_)
            current_.push_back(static_cast<char>(c));
    }
    return false;
}

void LineAssembler::countByte()
{
    ++length_;
    if (length_ > kMaxLineLength && !overlong_) {
        overlong_ = true;
        // Nothing of an over-long line is ever used: free it now.
        std::string().swap(current_);
    }
}

void LineAssembler::finishLine(Line &line)
{
    line.kind = overlong_ ? Line::Kind::Overlong : nonPrintable_ ? Line::Kind::NonPrintable : Line::Kind::Text;
    line.text.swap(current_);
    current_.clear();
    started_ = overlong_ = nonPrintable_ = pendingCr_ = false;
    length_ = 0;
}

bool LineAssembler::hasPartialLine() const
{
    return started_ || pendingCr_;
}

std::size_t LineAssembler::bufferedBytes() const
{
    return input_.capacity() + current_.capacity();
}

void LineAssembler::clear()
{
    input_.clear();
    inputPos_ = 0;
    current_.clear();
    started_ = overlong_ = nonPrintable_ = pendingCr_ = false;
    length_ = 0;
}

// ---- LineScanner -----------------------------------------------------------

namespace {

bool isPrintable(char c)
{
    // 0x20..0x7E; a byte above 0x7F is negative as a char and wraps too.
    return static_cast<unsigned char>(c - 0x20) <= 0x5e;
}

// Whether every byte is printable ASCII, eight at a time: a record line is
// some fifty bytes, and this is the one look each of them gets.
bool allPrintable(const char *text, std::size_t size)
{
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    std::uint64_t bad = 0;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text + i, 8);
        const std::uint64_t del = word ^ (kOnes * 0x7f);
        // Per byte, the top bit of: below 0x20, equal to 0x7F, above 0x7F.
        bad |= ((word - kOnes * 0x20) & ~word) | ((del - kOnes) & ~del) | word;
    }
    if ((bad & kHighs) != 0)
        return false;
    for (; i < size; ++i) {
        if (!isPrintable(text[i]))
            return false;
    }
    return true;
}

} // namespace

bool LineScanner::next(const char *&pos, const char *end, LineView &line)
{
    if (pos >= end)
        return false;
    const auto *newline = static_cast<const char *>(std::memchr(pos, '\n', static_cast<std::size_t>(end - pos)));
    if (!newline) {
        carry(pos, end);
        pos = end;
        return false;
    }
    const char *begin = pos;
    pos = newline + 1;
    if (!carrying_) {
        finish(begin, newline, line);
        return true;
    }
    carry(begin, newline);
    carrying_ = false;
    if (overlong_) {
        line.kind = Line::Kind::Overlong;
        line.text = {};
        return true;
    }
    // Views partial_, which stays as it is until the next line is begun.
    finish(partial_.data(), partial_.data() + partial_.size(), line);
    return true;
}

void LineScanner::carry(const char *begin, const char *end)
{
    if (!carrying_) {
        carrying_ = true;
        overlong_ = false;
        partial_.clear();
    }
    if (overlong_)
        return;
    const auto size = static_cast<std::size_t>(end - begin);
    // Beyond kMaxLineLength + 1 raw bytes the line is over-long whether or
    // not its last byte turns out to be the CR of its ending.
    if (partial_.size() + size > kMaxLineLength + 1) {
        overlong_ = true;
        partial_.clear();
        return;
    }
    partial_.append(begin, size);
}

void LineScanner::finish(const char *begin, const char *end, LineView &line)
{
    auto size = static_cast<std::size_t>(end - begin);
    // A CR right before the LF is the line ending; any other is a control byte.
    if (size > 0 && begin[size - 1] == '\r')
        --size;
    if (size > kMaxLineLength) {
        line.kind = Line::Kind::Overlong;
        line.text = {};
    } else if (allPrintable(begin, size)) {
        line.kind = Line::Kind::Text;
        line.text = std::string_view(begin, size);
    } else {
        line.kind = Line::Kind::NonPrintable;
        printable_.clear();
        for (std::size_t i = 0; i < size; ++i) {
            if (isPrintable(begin[i]))
                printable_.push_back(begin[i]);
        }
        line.text = printable_;
    }
}

void LineScanner::clear()
{
    partial_.clear();
    printable_.clear();
    carrying_ = overlong_ = false;
}

// ---- parsing ---------------------------------------------------------------

bool parseRecord(std::string_view text, Record &record)
{
    // Two bytes compared as such: a call to compare them costs more.
    if (text.size() < 2 || text[0] != 'S' || text[1] != ',')
        return false;
    const std::string_view fields = text.substr(2);
    const char *p = fields.data();
    const char *const end = p + fields.size();
    Record parsed;
    if (!takeRecordFields(p, end, parsed, atFieldEnd) || p != end)
        return false;
    parsed.fields = fields;
    record = parsed;
    return true;
}

bool parseIdentity(std::string_view text, Identity &identity)
{
    std::string_view rest = text;
    bool more = false;
    if (takeField(rest, more) != kIdentityMaker || !more)
        return false;
    const std::string_view model = takeField(rest, more);
    if (model.empty() || !more)
        return false;
    const std::string_view serial = takeField(rest, more);
    if (serial.empty() || !more)
        return false;
    const std::string_view firmware = takeField(rest, more);
    if (firmware.empty() || more)
        return false;
    identity.model = model;
    identity.serial = serial;
    identity.firmware = firmware;
    return true;
}

std::string_view echoOf(std::string_view commandLine)
{
    return commandLine.substr(0, kEchoLength);
}

bool parseReply(std::string_view text, std::string_view commandLine, Reply &reply)
{
    const std::string_view echo = echoOf(commandLine);
    if (startsWith(text, "OK ") && text.substr(3) == echo) {
        reply.ok = true;
        reply.reason.clear();
        return true;
    }
    if (!startsWith(text, "ERR ") || !startsWith(text.substr(4), echo))
        return false;
    const std::string_view rest = text.substr(4 + echo.size());
    if (rest.empty()) {
        reply.ok = false;
        reply.reason.clear();
        return true;
    }
    if (rest[0] != ' ')
        return false;
    reply.ok = false;
    reply.reason = rest.substr(1);
    return true;
}

bool isReply(std::string_view text)
{
    return text == "OK" || text == "ERR" || startsWith(text, "OK ") || startsWith(text, "ERR ");
}

bool parseAccepted(std::string_view text, std::string_view &commandLine)
{
    if (!startsWith(text, "OK "))
        return false;
    commandLine = text.substr(3);
    return true;
}

Command parseCommand(std::string_view text)
{
    Command command;
    if (text == kIdentifyCommand) {
        command.kind = Command::Kind::Identify;
    } else if (text == kRunCommand) {
        command.kind = Command::Kind::Run;
    } else if (text == kStopCommand) {
        command.kind = Command::Kind::Stop;
    } else if (startsWith(text, "AVG ")) {
        command.kind = Command::Kind::Average;
        std::string_view argument = text.substr(4);
        bool negative = false;
        if (!argument.empty() && (argument[0] == '-' || argument[0] == '+')) {
            negative = argument[0] == '-';
            argument.remove_prefix(1);
        }
        std::uint64_t magnitude = 0;
        // Up to 18 digits always fits; longer is out of any range anyway.
        if (argument.size() <= 18 && parseUnsigned(argument, magnitude)) {
            command.validArgument = true;
            command.average = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
        }
    }
    return command;
}

bool isValidAverage(long long average)
{
    return average >= kMinAverage && average <= kMaxAverage;
}

// ---- formatting ------------------------------------------------------------

std::string formatIdentifyCommand()
{
    return withEndOfLine(kIdentifyCommand);
}

std::string formatAverageCommand(int average)
{
    return withEndOfLine("AVG " + std::to_string(average));
}

std::string formatRunCommand()
{
    return withEndOfLine(kRunCommand);
}

std::string formatStopCommand()
{
    return withEndOfLine(kStopCommand);
}

std::string formatOk(std::string_view commandLine)
{
    return withEndOfLine("OK " + std::string(echoOf(commandLine)));
}

std::string formatError(std::string_view commandLine, std::string_view reason)
{
    std::string line = "ERR " + std::string(echoOf(commandLine));
    if (!reason.empty())
        line += ' ' + std::string(reason);
    return withEndOfLine(line);
}

std::string formatBadLineError()
{
    return withEndOfLine("ERR bad line");
}

std::string formatIdentity(const Identity &identity)
{
    return withEndOfLine(std::string(kIdentityMaker) + ',' + identity.model + ',' + identity.serial + ',' +
                         identity.firmware);
}

std::string formatRecord(std::uint64_t seq, std::uint64_t instrumentMs, const double *values, int channels,
                         int decimals)
{
    std::string line = "S," + std::to_string(seq) + ',' + std::to_string(instrumentMs);
    char buffer[64];
    for (int i = 0; i < channels; ++i) {
        // A non-finite value has no place on the wire; the instrument would
        // clip, so does its stand-in.
        double value = values[i];
        if (!std::isfinite(value))
            value = 0.0;
        const int length = std::snprintf(buffer, sizeof buffer, ",%.*f", decimals, value);
        if (length > 0)
            line.append(buffer, static_cast<std::size_t>(length) < sizeof buffer ? static_cast<std::size_t>(length)
                                                                                 : sizeof buffer - 1);
    }
    line.append(kEndOfLine);
    return line;
}

// ---- RecordChecker ---------------------------------------------------------

RecordChecker::Outcome RecordChecker::check(Line::Kind kind, std::string_view text)
{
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
    if (haveRecord_ && record.channels != channels_) {
        ++rejectedMalformed_;
        return Outcome::Rejected;
    }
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
    if (!scanner.hasPartialLine()) {
        Record record;
        const char *lineEnd = nullptr;
        if (scanRecordLine(pos, end, record, lineEnd)) {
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
