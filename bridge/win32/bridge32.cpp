// SPDX-License-Identifier: MIT
// tarvik-bridge32.exe: loads the 32-bit driver library named on its command
// line and serves the console's calls to it over standard input and output,
// in the frames of bridge/protocol.h. Plain C++ and Win32: it runs under Wine
// on Linux and natively on 64-bit Windows.
//
// Usage: tarvik-bridge32.exe ABSOLUTE-PATH-OF-THE-DLL
#include "abi/Tarvik_SP.h"
#include "bridge/protocol.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <string>

namespace {

namespace proto = tarvik::bridge;

HANDLE channelIn = INVALID_HANDLE_VALUE;
HANDLE channelOut = INVALID_HANDLE_VALUE;
// Notes may come from any of the library's threads while a result is sent.
CRITICAL_SECTION writeLock;

std::string utf8(const wchar_t *text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size - 1));
    return out;
}

// The message with its inserts (%1, %2, ... and their !format!) put in:
// %1 is insert, the others, whose arguments are not known here, are dropped.
std::string withInserts(const std::string &message, const std::string &insert)
{
    std::string out;
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message[i] != '%' || i + 1 >= message.size() || message[i + 1] < '1' || message[i + 1] > '9') {
            out += message[i];
            continue;
        }
        std::size_t end = i + 1;
        while (end < message.size() && message[end] >= '0' && message[end] <= '9')
            ++end;
        const bool first = message.compare(i + 1, end - i - 1, "1") == 0;
        if (end < message.size() && message[end] == '!') {
            const std::size_t close = message.find('!', end + 1);
            if (close != std::string::npos)
                end = close + 1;
        }
        if (first)
            out += insert;
        i = end - 1;
    }
    return out;
}

// Windows' own text for an error code, on one line. It is read without its
// inserts, as their number and kind vary with the code; insert is what %1
// stands for (the library's path, for a load error), when there is one.
std::string windowsReason(DWORD code, const std::string &insert = {})
{
    wchar_t *text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string reason = length ? withInserts(utf8(text), insert) : std::string();
    LocalFree(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
        reason.pop_back();
    for (char &c : reason)
        if (c == '\r' || c == '\n')
            c = ' ';
    if (reason.empty())
        reason = "error " + std::to_string(code);
    else
        reason += " (error " + std::to_string(code) + ")";
    return reason;
}

bool writeAll(const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        if (!WriteFile(channelOut, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr) ||
            written == 0)
            return false;
        done += written;
    }
    return true;
}

void send(proto::FrameType type, const std::string &payload)
{
    EnterCriticalSection(&writeLock);
    const bool sent = writeAll(proto::encode(type, payload));
    LeaveCriticalSection(&writeLock);
    // The console is gone: nobody is left to serve.
    if (!sent)
        ExitProcess(0);
}

// False at the end of the input (the console closed it or died).
bool readAll(void *buffer, std::size_t size)
{
    auto *bytes = static_cast<char *>(buffer);
    std::size_t done = 0;
    while (done < size) {
        DWORD got = 0;
        if (!ReadFile(channelIn, bytes + done, static_cast<DWORD>(size - done), &got, nullptr) || got == 0)
            return false;
        done += got;
    }
    return true;
}

bool receive(proto::Frame &frame)
{
    unsigned char header[proto::kHeaderSize];
    if (!readAll(header, sizeof header))
        return false;
    const int length = proto::decodeHeader(header, frame);
    if (length < 0)
        return false;
    frame.payload.assign(static_cast<std::size_t>(length), '\0');
    return length == 0 || readAll(&frame.payload[0], frame.payload.size());
}

// The pipes to the console stay private to the bridge: the process's
// standard handles, and the C runtime's descriptors 0 to 2, are pointed at
// NUL, so that whatever the library prints or reads cannot touch the frames.
bool takeStandardHandles()
{
    const HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, GetStdHandle(STD_INPUT_HANDLE), self, &channelIn, 0, FALSE, DUPLICATE_SAME_ACCESS) ||
        !DuplicateHandle(self, GetStdHandle(STD_OUTPUT_HANDLE), self, &channelOut, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return false;
    const int nul = _open("NUL", _O_RDWR | _O_BINARY);
    if (nul < 0)
        return false;
    _dup2(nul, 0);
    _dup2(nul, 1);
    _close(nul);
    const HANDLE nulHandle = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
    if (nulHandle == INVALID_HANDLE_VALUE)
        return false;
    SetStdHandle(STD_INPUT_HANDLE, nulHandle);
    SetStdHandle(STD_OUTPUT_HANDLE, nulHandle);
    return true;
}

// A crash in the library ends the bridge at once, without a crash dialog or
// a debugger that would keep it alive; the console sees its pipe close.
LONG WINAPI endOnCrash(EXCEPTION_POINTERS *info)
{
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

// FARPROC to the entry point's own type, through the generic function type
// that every function pointer may be cast to and from.
template <typename Fn> Fn as(FARPROC address)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(address));
}

void TARVIK_SP_CALL forwardMessage(int kind, const char *text)
{
    send(proto::FrameType::Note, proto::notePayload(kind, text));
}

void TARVIK_SP_CALL forwardReasonedMessage(int kind, int reason, const char *text)
{
    send(proto::FrameType::ReasonedNote, proto::reasonedNotePayload(kind, reason, text));
}

class Library {
public:
    explicit Library(HMODULE module) : module_(module) {}

    void call(proto::EntryPoint entry, std::int32_t argument)
    {
        FARPROC &address = entries_[static_cast<std::uint8_t>(entry)];
        if (!address) {
            address = GetProcAddress(module_, proto::entryPointName(entry));
            if (!address) {
                send(proto::FrameType::NoEntryPoint, windowsReason(GetLastError()));
                return;
            }
        }
        unsigned char result = 0;
        switch (entry) {
        case proto::EntryPoint::Run:
            result = as<EX_Run_t>(address)();
            break;
        case proto::EntryPoint::Stop:
            result = as<EX_Stop_t>(address)();
            break;
        case proto::EntryPoint::SetCOMport:
            result = as<EX_SetCOMport_t>(address)(static_cast<unsigned char>(argument));
            break;
        case proto::EntryPoint::SetRemoteAverage:
            result = as<EX_SetRemoteAverage_t>(address)(argument);
            break;
        }
        send(proto::FrameType::Result, std::string(1, static_cast<char>(result)));
    }

    // Answers 1 when the library offers either optional hook, else 0. The
    // second, with reasons, where it has both.
    void messageHook(bool on)
    {
        FARPROC address = GetProcAddress(module_, "EX_SetMessageHandler2");
        if (address) {
            as<EX_SetMessageHandler2_t>(address)(on ? &forwardReasonedMessage : nullptr);
        } else {
            address = GetProcAddress(module_, "EX_SetMessageHandler");
            if (address)
                as<EX_SetMessageHandler_t>(address)(on ? &forwardMessage : nullptr);
        }
        send(proto::FrameType::Result, std::string(1, address ? '\1' : '\0'));
    }

private:
    HMODULE module_;
    FARPROC entries_[proto::kEntryPointCount] = {};
};

} // namespace

int wmain(int argc, wchar_t **argv)
{
    InitializeCriticalSection(&writeLock);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(&endOnCrash);
    if (!takeStandardHandles())
        return 2;
    if (argc != 2) {
        send(proto::FrameType::Hello,
             proto::helloPayload(proto::LoadStatus::NotLoaded, "usage: tarvik-bridge32.exe ABSOLUTE-PATH-OF-THE-DLL"));
        return 2;
    }

    // The library's own dependencies come from its folder and System32
    // only: never the working folder, nor PATH.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    SetDllDirectoryW(L"");
    const HMODULE module =
        LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) {
        const DWORD code = GetLastError();
        send(proto::FrameType::Hello,
             proto::helloPayload(proto::LoadStatus::NotLoaded, windowsReason(code, utf8(argv[1]))));
        return 1;
    }
    send(proto::FrameType::Hello, proto::helloPayload(proto::LoadStatus::Loaded, {}));

    Library library(module);
    proto::Frame frame;
    while (receive(frame)) {
        if (frame.type == proto::FrameType::Call && frame.payload.size() == 5 &&
            static_cast<std::uint8_t>(frame.payload[0]) < proto::kEntryPointCount)
            library.call(static_cast<proto::EntryPoint>(frame.payload[0]), proto::getI32(frame.payload, 1));
        else if (frame.type == proto::FrameType::MessageHook && frame.payload.size() == 1)
            library.messageHook(frame.payload[0] != 0);
        else
            break; // not a frame of this version: the stream cannot be trusted
    }
    // The library is never unloaded: a run may still be going on inside it
    // when the console ends.
    ExitProcess(0);
}
