// SPDX-License-Identifier: MIT
// The text of the protocol's lines, shared by the driver library and the
// simulator: parsing what either side sends and formatting what either side
// writes, each line bare, without its line end. No I/O here, so all of it
// can be tested on plain strings. docs/protocol.md describes the wire format.
#ifndef TARVIK_PROTOCOL_SYNTAX_H
#define TARVIK_PROTOCOL_SYNTAX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik::protocol {

inline constexpr int kMaxChannels = 64;
// The averaging the instrument accepts; the library refuses others itself.
inline constexpr int kMinAverage = 1;
inline constexpr int kMaxAverage = 1000;

inline constexpr std::string_view kIdentifyCommand = "*IDN?";
inline constexpr std::string_view kRunCommand = "RUN";
inline constexpr std::string_view kStopCommand = "STOP";
inline constexpr std::string_view kIdentityMaker = "TARVIK";

// ---- instrument to host ----------------------------------------------------

struct Record {
    std::uint64_t seq = 0;
    std::uint64_t instrumentMs = 0;
    int channels = 0;
    // "<seq>,<ms>,<v1>,...,<vN>" exactly as received, for the scan log.
    std::string_view fields;
};

// A scan record "S,<seq>,<ms>,<v1>,...,<vN>". The view in record points
// into text.
bool parseRecord(std::string_view text, Record &record);

struct Identity {
    std::string model;
    std::string serial;
    std::string firmware;
};
// "TARVIK,<model>,<serial>,<firmware>"
bool parseIdentity(std::string_view text, Identity &identity);

// Every answer but the identity echoes the command line it answers, cut to
// this many bytes, so that a late answer is never taken for another
// command's.
inline constexpr std::size_t kEchoLength = 64;

// The part of a command line that its answer echoes.
std::string_view echoOf(std::string_view commandLine);

struct Reply {
    bool ok = false;
    std::string reason; // for a refusal: the text after "ERR <command> "
};
// Whether text answers commandLine (without its CR LF): "OK <command>", or
// "ERR <command>" / "ERR <command> <reason>".
bool parseReply(std::string_view text, std::string_view commandLine, Reply &reply);
// Whether text is an answer at all ("OK ...", "ERR ..."), whichever command
// it answers.
bool isReply(std::string_view text);
// For "OK <command>": the command line it echoes.
bool parseAccepted(std::string_view text, std::string_view &commandLine);

// ---- host to instrument ----------------------------------------------------

struct Command {
    enum class Kind { Identify, Average, Run, Stop, Unknown };
    Kind kind = Kind::Unknown;
    // For Average: whether the argument is a decimal integer at all, and its
    // value (out of range values are parsed, the instrument refuses them).
    bool validArgument = false;
    long long average = 0;
};
Command parseCommand(std::string_view text);

// Each returns the bare line, without its CR LF.
std::string formatIdentifyCommand();
std::string formatAverageCommand(int average);
std::string formatRunCommand();
std::string formatStopCommand();
// The answers to commandLine (as received, without its CR LF).
std::string formatOk(std::string_view commandLine);
std::string formatError(std::string_view commandLine, std::string_view reason = {});
// The answer to a line rejected whole, which has nothing to echo.
std::string formatBadLineError();
std::string formatIdentity(const Identity &identity);
// Values are written with the given number of decimals.
std::string formatRecord(std::uint64_t seq, std::uint64_t instrumentMs, const double *values, int channels,
                         int decimals = 4);

bool isValidAverage(long long average);

} // namespace tarvik::protocol

#endif
