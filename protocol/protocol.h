// SPDX-License-Identifier: MIT
// The instrument's line protocol, shared by the driver library and the
// simulator: assembling lines from raw bytes, parsing what either side
// sends, formatting what either side answers, and the host's checks of the
// record stream. No I/O here, so all of it can be tested on plain strings.
// docs/protocol.md describes the wire format.
#ifndef TARVIK_SP_PROTOCOL_H
#define TARVIK_SP_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik::protocol {

inline constexpr std::string_view kEndOfLine = "\r\n";
// Longest line either side accepts, without its CR LF.
inline constexpr std::size_t kMaxLineLength = 1024;
inline constexpr int kMaxChannels = 64;
// The averaging the instrument accepts; the library refuses others itself.
inline constexpr int kMinAverage = 1;
inline constexpr int kMaxAverage = 1000;

inline constexpr std::string_view kIdentifyCommand = "*IDN?";
inline constexpr std::string_view kRunCommand = "RUN";
inline constexpr std::string_view kStopCommand = "STOP";
inline constexpr std::string_view kIdentityMaker = "TARVIK";

// One line out of the byte stream. Text holds the printable bytes of the
// line (for a rejected line, only as much as is kept: never more than
// kMaxLineLength).
struct Line {
    enum class Kind {
        Text,         // printable ASCII, at most kMaxLineLength bytes
        Overlong,     // longer than kMaxLineLength; the excess was dropped
        NonPrintable, // held a byte outside 0x20..0x7E (other than its CR LF)
    };
    Kind kind = Kind::Text;
    std::string text;
};

// Cuts a byte stream into lines ended by LF; a CR right before the LF
// belongs to the line ending, any other CR is a non-printable byte. Memory
// stays bounded whatever arrives: an over-long line is marked, not stored.
class LineAssembler {
public:
    // Queues bytes for next(). Bytes queued earlier and not yet taken stay
    // first in line.
    void feed(const char *data, std::size_t size);
    // Takes the next complete line, if the queued bytes hold one.
    bool next(Line &line);
    // Whether a line has been started but not ended yet.
    bool hasPartialLine() const;
    // Bytes held inside, for checking that memory stays bounded.
    std::size_t bufferedBytes() const;
    void clear();

private:
    void countByte();
    void finishLine(Line &line);

    std::string input_; // fed and not yet scanned
    std::size_t inputPos_ = 0;
    std::string current_;    // the line being assembled
    std::size_t length_ = 0; // bytes of the current line, kept or not
    bool started_ = false;
    bool overlong_ = false;
    bool nonPrintable_ = false;
    bool pendingCr_ = false;
};

// One line as LineScanner hands it on: a view, valid until the scanner's
// next call and while the buffer it came from is unchanged. The same rules
// as LineAssembler's Line: a rejected line's text is never more than
// kMaxLineLength bytes, an over-long line's is empty.
struct LineView {
    Line::Kind kind = Line::Kind::Text;
    std::string_view text;
};

// The reader's line assembler: the same cutting and the same verdicts as
// LineAssembler, in one pass over each buffer that read() returns. Line ends
// are found with memchr, a line's bytes are checked as a whole, and a line
// that lies within the buffer is handed on as a view into it; only a line
// begun in an earlier buffer is copied, and never more than one line's worth.
class LineScanner {
public:
    // Takes the next complete line of [pos, end) and moves pos past it. When
    // the rest holds no line end, it is kept as the start of the next line,
    // pos moves to end and the result is false.
    bool next(const char *&pos, const char *end, LineView &line);
    // Whether a line has been started but not ended yet.
    bool hasPartialLine() const { return carrying_; }
    // Bytes held inside, for checking that memory stays bounded.
    std::size_t bufferedBytes() const { return partial_.capacity() + printable_.capacity(); }
    void clear();

private:
    void carry(const char *begin, const char *end);
    void finish(const char *begin, const char *end, LineView &line);

    // The raw bytes of a line begun in an earlier buffer: at most
    // kMaxLineLength + 1 (its last may be the CR of its CR LF), else only
    // overlong_ is kept.
    std::string partial_;
    std::string printable_; // the printable bytes of a non-printable line
    bool carrying_ = false;
    bool overlong_ = false;
};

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

// Each returns a whole line including its CR LF.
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

// ---- the host's view of a run ----------------------------------------------

// Sorts the lines of a run into records, replies and rejects, and keeps the
// counts for the scan log's footer. A record is accepted when it is well
// formed and has as many channels as the run's first accepted record; a
// sequence number other than one more than the previous record's is a gap:
// the record is still accepted and the count resumes from it.
class RecordChecker {
public:
    enum class Outcome {
        Record,   // accepted; see record() and gapBefore()
        Reply,    // OK / ERR, of any command; see replyText()
        Identity, // an identity line: no record, not an error either
        Blank,    // an empty line, ignored
        Rejected, // counted, never logged as a record
    };

    Outcome check(const Line &line) { return check(line.kind, line.text); }
    Outcome check(const LineView &line) { return check(line.kind, line.text); }
    Outcome check(Line::Kind kind, std::string_view text);
    // The reader's step: the next whole line of [pos, end), taken through
    // scanner and checked, as scanner.next() and check() would. A record
    // line that starts at pos and ends in the buffer is read in one walk,
    // which finds its end, checks its bytes and reads its fields at once;
    // every other line goes through the scanner. False when no whole line
    // is left, as scanner.next().
    bool next(LineScanner &scanner, const char *&pos, const char *end, LineView &line, Outcome &outcome);
    // A line cut off by the end of the stream.
    void rejectIncomplete() { ++rejectedMalformed_; }

    // The last accepted record; its fields view the text of the line last
    // given to check(), so it is valid while that line is.
    const Record &record() const { return record_; }
    // The last answer line; valid while the line given to check() is.
    std::string_view replyText() const { return replyText_; }
    bool gapBefore() const { return gapBefore_; }
    std::uint64_t expectedSeq() const { return expectedSeq_; }

    std::uint64_t records() const { return records_; }
    std::uint64_t rejected() const { return rejectedOverlong_ + rejectedNonPrintable_ + rejectedMalformed_; }
    std::uint64_t rejectedOverlong() const { return rejectedOverlong_; }
    std::uint64_t rejectedNonPrintable() const { return rejectedNonPrintable_; }
    std::uint64_t rejectedMalformed() const { return rejectedMalformed_; }
    std::uint64_t gaps() const { return gaps_; }

private:
    Outcome accept(const Record &record);

    Record record_;
    std::string_view replyText_;
    bool gapBefore_ = false;
    bool haveRecord_ = false;
    std::uint64_t expectedSeq_ = 0;
    int channels_ = 0;
    std::uint64_t records_ = 0;
    std::uint64_t rejectedOverlong_ = 0;
    std::uint64_t rejectedNonPrintable_ = 0;
    std::uint64_t rejectedMalformed_ = 0;
    std::uint64_t gaps_ = 0;
};

} // namespace tarvik::protocol

#endif
