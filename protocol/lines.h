// SPDX-License-Identifier: MIT
// Cutting the instrument's byte stream into lines: the general assembler
// that the simulator and the tests feed, and the reader's scanner that
// looks at each read where it lies. No I/O here. docs/protocol.md describes
// the wire format.
#ifndef TARVIK_PROTOCOL_LINES_H
#define TARVIK_PROTOCOL_LINES_H

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik::protocol {

// Ends every line either side writes; the one place that writes a line to
// the port adds it, the formatters do not.
inline constexpr std::string_view kEndOfLine = "\r\n";
// Longest line either side accepts, without its CR LF.
inline constexpr std::size_t kMaxLineLength = 1024;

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

} // namespace tarvik::protocol

#endif
