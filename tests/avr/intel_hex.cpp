// SPDX-License-Identifier: MIT
// Record types 00 (data), 01 (end), 02 and 04 (the address's upper part)
// are taken; 03 and 05 (where to start) mean nothing to a flash image.
#include "tests/avr/intel_hex.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace avrtest {

namespace {

// Takes either case; -1 marks any other character, which no digit's value can be.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string hexAddress(std::uint32_t address)
{
    char text[16];
    // Four digits are the least, not the most: 0x10000 prints in full, and even eight digits fit
    // the buffer.
    std::snprintf(text, sizeof text, "0x%04X", address);
    return text;
}

} // namespace

bool parseIntelHex(const std::string &text, HexImage &image, std::string &error)
{
    // Emptied first, so nothing of an earlier image remains; after a failure it holds the records
    // before the faulty line.
    image = {};
    std::istringstream lines(text);
    std::string line;
    // Stays in force for all data records until the next address record replaces it.
    std::uint32_t base = 0;
    int number = 0;
    bool ended = false;
    while (std::getline(lines, line)) {
        ++number;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        if (ended) {
            error = where + "after the end record";
            return false;
        }
        // The shortest record is a colon and five bytes, 11 characters. The length must be odd, a
        // colon plus pairs of digits, or the loop below would read past the last pair.
        if (line[0] != ':' || line.size() < 11 || line.size() % 2 == 0) {
            error = where + "not a record";
            return false;
        }
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 1; i < line.size(); i += 2) {
            const int high = hexDigit(line[i]);
            const int low = hexDigit(line[i + 1]);
            if (high < 0 || low < 0) {
                error = where + "not hexadecimal";
                return false;
            }
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        }
        const std::size_t count = bytes[0];
        // Around the data stand the count, two address bytes, the type and the checksum: a count
        // of 0x10 needs 21 bytes. From here on data[0] to data[count - 1] are known to exist.
        if (bytes.size() != count + 5) {
            error = where + "its length is not its byte count";
            return false;
        }
        // The checksum makes all bytes add up to 0 modulo 256: in ":00000001FF", 0x01 + 0xFF is
        // 0x100, which wraps to 0.
        std::uint8_t sum = 0;
        for (const std::uint8_t byte : bytes)
            sum = static_cast<std::uint8_t>(sum + byte);
        if (sum != 0) {
            error = where + "bad checksum";
            return false;
        }
        const auto offset = static_cast<std::uint32_t>(bytes[1] << 8 | bytes[2]);
        const std::uint8_t *data = bytes.data() + 4;
        switch (bytes[3]) {
        case 0x00:
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint32_t address = base + offset + static_cast<std::uint32_t>(i);
                // emplace() leaves an existing byte alone and reports it, so the address is noted
                // before the later byte replaces the earlier. An address given three times is
                // listed twice.
                if (!image.bytes.emplace(address, data[i]).second) {
                    image.repeated.push_back(address);
                    image.bytes[address] = data[i];
                }
            }
            break;
        case 0x01:
            ended = true;
            break;
        case 0x02:
        case 0x04:
            if (count != 2) {
                error = where + "an address record of " + std::to_string(count) + " bytes";
                return false;
            }
            // Type 02 gives a segment, type 04 the upper 16 bits: 0x1000 in the one and 0x0001 in
            // the other both make the base 0x10000.
            base = static_cast<std::uint32_t>(data[0] << 8 | data[1]) << (bytes[3] == 0x02 ? 4 : 16);
            break;
        case 0x03:
        case 0x05:
            break;
        default:
            error = where + "unknown record type " + std::to_string(bytes[3]);
            return false;
        }
    }
    // A file cut off between two lines has only valid records, and just the missing end record
    // gives it away.
    if (!ended) {
        error = "no end record";
        return false;
    }
    // Noted in file order until now; bootloaderFits() names the first as the lowest.
    std::sort(image.repeated.begin(), image.repeated.end());
    return true;
}

bool readIntelHex(const std::string &path, HexImage &image, std::string &error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open " + path;
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (!parseIntelHex(text.str(), image, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool bootloaderFits(const HexImage &image, std::string &why)
{
    // Must come first, as an empty map has no last element to read below.
    if (image.bytes.empty()) {
        why = "the image is empty";
        return false;
    }
    // The map is ordered by address, so its last key is the highest: 0x7FFF still fits, 0x8000
    // doesn't.
    const std::uint32_t last = image.bytes.rbegin()->first;
    if (last >= kFlashSize) {
        why = "it has bytes up to " + hexAddress(last) + ", past the end of flash at 0x7FFF";
        return false;
    }
    if (!image.repeated.empty()) {
        why = "its records give " + hexAddress(image.repeated.front()) + " twice: its code runs into what follows";
        return false;
    }
    return true;
}

} // namespace avrtest
