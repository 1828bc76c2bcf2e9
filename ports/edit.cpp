// SPDX-License-Identifier: MIT
// Editing a ports file's text line by line.
#include "ports/edit.h"

#include "ports/ports.h"

#include <algorithm>
#include <vector>

namespace tarvik::ports {

namespace {

// The line (1-based) that maps COM<index + 1> now, or 0; found with the
// parser the drivers use, so that the edit hits the line they obey.
int mappingLine(std::string_view text, int index)
{
    const ParsedFile parsed = parse(text, {});
    const auto &entry = parsed.entries[static_cast<std::size_t>(index)];
    return entry ? entry->line : 0;
}

std::string lineFor(int index, const std::string &device)
{
    return portName(index) + " = " + device;
}

// The text cut at each '\n', the separators dropped: joined again with
// '\n', the pieces give the text back byte for byte.
std::vector<std::string> splitLines(std::string_view text)
{
    std::vector<std::string> lines;
    for (;;) {
        const std::size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos)
            return lines;
        text.remove_prefix(end + 1);
    }
}

std::string joinLines(const std::vector<std::string> &lines)
{
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            text += '\n';
        text += lines[i];
    }
    return text;
}

} // namespace

std::string withAssignment(std::string_view text, int index, const std::string &device)
{
    const int line = mappingLine(text, index);
    if (line > 0) {
        std::vector<std::string> lines = splitLines(text);
        std::string &old = lines[static_cast<std::size_t>(line - 1)];
        const bool crlf = !old.empty() && old.back() == '\r';
        old = lineFor(index, device) + (crlf ? "\r" : "");
        return joinLines(lines);
    }
    std::string result(text);
    if (!result.empty() && result.back() != '\n')
        result += '\n';
    return result + lineFor(index, device) + '\n';
}

std::string withoutAssignment(std::string_view text, int index)
{
    // Every line that maps the port, not only the one that counts: with the
    // first gone, a later duplicate would take its place unseen.
    std::vector<std::string> lines = splitLines(text);
    const auto mapsPort = [index](const std::string &line) { return mappingLine(line, index) > 0; };
    lines.erase(std::remove_if(lines.begin(), lines.end(), mapsPort), lines.end());
    return joinLines(lines);
}

} // namespace tarvik::ports
