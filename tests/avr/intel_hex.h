// SPDX-License-Identifier: MIT
// Intel HEX images, read by hand: simavr's own reader refuses record type
// 03 (a start address), which bootloader images carry. Shared by the
// simulated board, which loads bootloaders, and the tests, which compare
// what avrdude read back.
#ifndef TARVIK_AVR_INTEL_HEX_H
#define TARVIK_AVR_INTEL_HEX_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace avrtest {

// The ATmega328P's flash: 32 KB, the last two bytes of which a bootloader
// may use for its version.
inline constexpr std::uint32_t kFlashSize = 0x8000;
inline constexpr std::uint32_t kVersionWord = 0x7ffe;

struct HexImage {
    // Address to byte, only the bytes the file gives; the last record wins.
    std::map<std::uint32_t, std::uint8_t> bytes;
    // Addresses more than one record gives, lowest first.
    std::vector<std::uint32_t> repeated;
};

// False with the reason, naming the line, on a malformed file.
bool parseIntelHex(const std::string &text, HexImage &image, std::string &error);
bool readIntelHex(const std::string &path, HexImage &image, std::string &error);

// Whether a bootloader image fits the top of flash: nothing lies past
// 0x7FFF, where a jump would wrap round to the application's vectors, and
// no two records give the same byte, so its code ends at or below 0x7FFD
// when it has a version word at 0x7FFE.
bool bootloaderFits(const HexImage &image, std::string &why);

} // namespace avrtest

#endif
