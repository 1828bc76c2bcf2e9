// SPDX-License-Identifier: MIT
// The framed protocol between the console and tarvik-bridge32.exe, shared by
// both sides: plain C++17, no system headers, so that the Linux console and
// the 32-bit Windows bridge encode and decode frames with the same code.
// docs/bridge.md describes it.
#ifndef TARVIK_BRIDGE_PROTOCOL_H
#define TARVIK_BRIDGE_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvik::bridge {

inline constexpr std::uint16_t kVersion = 1;

// A frame: type, a zero byte, the payload's length (little-endian), payload.
inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kMaxPayload = 4096;

enum class FrameType : std::uint8_t {
    // Bridge to console.
    Hello = 'H',        // first frame: version, load status, Windows' reason
    Result = 'R',       // an entry point's byte result
    NoEntryPoint = 'E', // the entry point is missing: Windows' reason
    Note = 'N',         // the library's message handler was called: kind, text
    ReasonedNote = 'n', // its second handler was called: kind, reason, text
    // Console to bridge.
    Call = 'C',        // entry point, argument
    MessageHook = 'M', // 1: forward the library's messages, 0: stop
};

enum class EntryPoint : std::uint8_t { Run = 0, Stop = 1, SetCOMport = 2, SetRemoteAverage = 3 };
inline constexpr std::uint8_t kEntryPointCount = 4;

inline const char *entryPointName(EntryPoint entry)
{
    switch (entry) {
    case EntryPoint::Run:
        return "EX_Run";
    case EntryPoint::Stop:
        return "EX_Stop";
    case EntryPoint::SetCOMport:
        return "EX_SetCOMport";
    case EntryPoint::SetRemoteAverage:
        return "EX_SetRemoteAverage";
    }
    return "?";
}

enum class LoadStatus : std::uint8_t { Loaded = 0, NotLoaded = 1 };

struct Frame {
    FrameType type{};
    std::string payload;
};

inline void putU16(std::string &out, std::uint16_t value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

inline void putI32(std::string &out, std::int32_t value)
{
    const auto bits = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((bits >> shift) & 0xFF);
}

inline std::uint16_t getU16(const std::string &in, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(in[at]) | static_cast<unsigned char>(in[at + 1]) << 8);
}

inline std::int32_t getI32(const std::string &in, std::size_t at)
{
    std::uint32_t bits = 0;
    for (int i = 3; i >= 0; --i)
        bits = bits << 8 | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
    return static_cast<std::int32_t>(bits);
}

// A payload longer than kMaxPayload is cut: only texts can be that long.
inline std::string encode(FrameType type, std::string payload)
{
    if (payload.size() > kMaxPayload)
        payload.resize(kMaxPayload);
    std::string frame;
    frame += static_cast<char>(type);
    frame += '\0';
    putU16(frame, static_cast<std::uint16_t>(payload.size()));
    return frame + payload;
}

// Fills the frame's type and returns the payload length that follows, or -1
// when the header is malformed (the stream can then not be trusted).
inline int decodeHeader(const unsigned char (&header)[kHeaderSize], Frame &frame)
{
    const auto length = static_cast<std::uint16_t>(header[2] | header[3] << 8);
    if (header[1] != 0 || length > kMaxPayload)
        return -1;
    frame.type = static_cast<FrameType>(header[0]);
    return length;
}

inline std::string helloPayload(LoadStatus status, const std::string &reason)
{
    std::string payload;
    putU16(payload, kVersion);
    payload += static_cast<char>(status);
    return payload + reason;
}

inline std::string callPayload(EntryPoint entry, std::int32_t argument)
{
    std::string payload(1, static_cast<char>(entry));
    putI32(payload, argument);
    return payload;
}

inline std::string notePayload(std::int32_t kind, const char *text)
{
    std::string payload;
    putI32(payload, kind);
    return payload + (text ? text : "");
}

inline std::string reasonedNotePayload(std::int32_t kind, std::int32_t reason, const char *text)
{
    std::string payload;
    putI32(payload, kind);
    putI32(payload, reason);
    return payload + (text ? text : "");
}

} // namespace tarvik::bridge

#endif
