// SPDX-License-Identifier: MIT
// Cutting the instrument's byte stream into lines, two ways: the general
// assembler, and the reader's scanner that looks at each read in place.
#include "protocol/lines.h"

#include <cstdint>
#include <cstring>

namespace tarvik::protocol {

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

} // namespace tarvik::protocol
