// SPDX-License-Identifier: MIT
// The text of the protocol's lines: parsing what either side sends and
// formatting what either side writes.
#include "protocol/syntax.h"

#include "protocol/record_fields.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace tarvik::protocol {

namespace {

// A decimal integer without sign, as the sequence number and the
// instrument's clock are written; refuses what does not fit in 64 bits.
bool parseUnsigned(std::string_view text, std::uint64_t &value)
{
    // The largest 64-bit number has 20 digits. Leading zeros count towards the length.
    if (text.empty() || text.size() > 20)
        return false;
    std::uint64_t result = 0;
    for (char c : text) {
        if (!walk::isDigit(c))
            return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, as a wrapped sum could look valid. With result at
        // 1844674407370955161, a digit 5 gives exactly that limit and passes; a digit 6 lowers the
        // limit by one and is refused.
        if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// Splits off the text up to the next comma (or the end).
std::string_view takeField(std::string_view &rest, bool &more)
{
    const auto comma = rest.find(',');
    std::string_view field = rest.substr(0, comma);
    // Tells an empty last field from no field: after "a," rest is empty but more is true, after
    // "a" more is false.
    more = comma != std::string_view::npos;
    rest = more ? rest.substr(comma + 1) : std::string_view();
    return field;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    // substr() cuts at the end of text, so a text shorter than prefix just compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

// ---- parsing ---------------------------------------------------------------

bool parseRecord(std::string_view text, Record &record)
{
    // Two bytes compared as such: a call to compare them costs more.
    if (text.size() < 2 || text[0] != 'S' || text[1] != ',')
        return false;
    const std::string_view fields = text.substr(2);
    const char *p = fields.data();
    const char *const end = p + fields.size();
    // Filled apart, so the caller's record stays as it was when the line is refused.
    Record parsed;
    if (!walk::takeRecordFields(p, end, parsed, walk::atFieldEnd) || p != end)
        return false;
    parsed.fields = fields;
    record = parsed;
    return true;
}

bool parseIdentity(std::string_view text, Identity &identity)
{
    std::string_view rest = text;
    bool more = false;
    // A missing comma after any of the first three fields means the line ended early.
    if (takeField(rest, more) != kIdentityMaker || !more)
        return false;
    const std::string_view model = takeField(rest, more);
    if (model.empty() || !more)
        return false;
    const std::string_view serial = takeField(rest, more);
    if (serial.empty() || !more)
        return false;
    const std::string_view firmware = takeField(rest, more);
    // Here a comma is the error: "TARVIK,M,1,2,x" has a field too many.
    if (firmware.empty() || more)
        return false;
    // Copied only once the whole line has passed, so a refused line leaves identity untouched.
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
    // The echo is cut the same way as formatOk() and formatError() cut it, so a command longer
    // than kEchoLength still matches its answer.
    const std::string_view echo = echoOf(commandLine);
    if (startsWith(text, "OK ") && text.substr(3) == echo) {
        reply.ok = true;
        reply.reason.clear();
        return true;
    }
    if (!startsWith(text, "ERR ") || !startsWith(text.substr(4), echo))
        return false;
    // In range, since text is known to hold "ERR " and the whole echo.
    const std::string_view rest = text.substr(4 + echo.size());
    if (rest.empty()) {
        reply.ok = false;
        reply.reason.clear();
        return true;
    }
    // The echo must end here: for the command "AVG 1", the line "ERR AVG 10" leaves "0" and
    // belongs to another command.
    if (rest[0] != ' ')
        return false;
    reply.ok = false;
    reply.reason = rest.substr(1);
    return true;
}

bool isReply(std::string_view text)
{
    // A bare "OK" or "ERR" counts as an answer here, though parseReply() matches it to no command.
    return text == "OK" || text == "ERR" || startsWith(text, "OK ") || startsWith(text, "ERR ");
}

bool parseAccepted(std::string_view text, std::string_view &commandLine)
{
    if (!startsWith(text, "OK "))
        return false;
    // A view into text, holding at most what the sender echoed, so a long command may appear cut.
    commandLine = text.substr(3);
    return true;
}

Command parseCommand(std::string_view text)
{
    // Stays Unknown unless a branch below matches. The fixed commands must match whole: "RUN "
    // with a trailing space is Unknown.
    Command command;
    if (text == kIdentifyCommand) {
        command.kind = Command::Kind::Identify;
    } else if (text == kRunCommand) {
        command.kind = Command::Kind::Run;
    } else if (text == kStopCommand) {
        command.kind = Command::Kind::Stop;
    } else if (startsWith(text, "AVG ")) {
        // Set before the argument is read, so "AVG x" is an Average with validArgument false, not
        // an Unknown command.
        command.kind = Command::Kind::Average;
        std::string_view argument = text.substr(4);
        bool negative = false;
        // One sign at most is taken off; in "--5" the second reaches parseUnsigned(), which
        // refuses it.
        if (!argument.empty() && (argument[0] == '-' || argument[0] == '+')) {
            negative = argument[0] == '-';
            argument.remove_prefix(1);
        }
        std::uint64_t magnitude = 0;
        // Up to 18 digits always fits; longer is out of any range anyway.
        if (argument.size() <= 18 && parseUnsigned(argument, magnitude)) {
            // The range is not checked here: "AVG -5" gives a valid argument of -5, which
            // isValidAverage() then turns down.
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
    return std::string(kIdentifyCommand);
}

std::string formatAverageCommand(int average)
{
    return "AVG " + std::to_string(average);
}

std::string formatRunCommand()
{
    return std::string(kRunCommand);
}

std::string formatStopCommand()
{
    return std::string(kStopCommand);
}

std::string formatOk(std::string_view commandLine)
{
    return "OK " + std::string(echoOf(commandLine));
}

std::string formatError(std::string_view commandLine, std::string_view reason)
{
    std::string line = "ERR " + std::string(echoOf(commandLine));
    // Without a reason no space is added, so the line ends with the echo, the form parseReply()
    // reads as a refusal with an empty reason.
    if (!reason.empty())
        line += ' ' + std::string(reason);
    return line;
}

std::string formatBadLineError()
{
    return "ERR bad line";
}

std::string formatIdentity(const Identity &identity)
{
    // Fields are joined as they are. parseIdentity() reads the line back only if none is empty or
    // holds a comma.
    return std::string(kIdentityMaker) + ',' + identity.model + ',' + identity.serial + ',' + identity.firmware;
}

std::string formatRecord(std::uint64_t seq, std::uint64_t instrumentMs, const double *values, int channels,
                         int decimals)
{
    std::string line = "S," + std::to_string(seq) + ',' + std::to_string(instrumentMs);
    char buffer[64];
    // At least one channel is needed for a line that parseRecord() accepts, and at most
    // kMaxChannels.
    for (int i = 0; i < channels; ++i) {
        // A non-finite value has no place on the wire; the instrument would
        // clip, so does its stand-in.
        double value = values[i];
        if (!std::isfinite(value))
            value = 0.0;
        // The comma is part of the format, so each value brings its own separator: 1.5 with four
        // decimals adds ",1.5000". snprintf returns the length the full text needs, which may
        // exceed the buffer, so the append below is capped at the 63 characters stored before the
        // terminator.
        const int length = std::snprintf(buffer, sizeof buffer, ",%.*f", decimals, value);
        if (length > 0)
            line.append(buffer, static_cast<std::size_t>(length) < sizeof buffer ? static_cast<std::size_t>(length)
                                                                                 : sizeof buffer - 1);
    }
    return line;
}

} // namespace tarvik::protocol
