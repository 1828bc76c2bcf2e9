// SPDX-License-Identifier: MIT
// A 32-bit stand-in for the vendor's driver library, for the bridge's tests.
// Records each call in the file TARVIK_FAKE_LOG, returns the results scripted
// in TARVIK_FAKE_RESULTS ("EX_Run=1,0;EX_Stop=hang"; a result may be a
// number, "hang", "crash", or a number and "+crash" for a crash 300 ms after
// the call has returned; 1 once the script is used up), and prints to its
// standard output and reads its standard input as a careless library would.
// With TARVIK_FAKE_MESSAGE set, EX_Run sends a message through the message
// handler, when one is set. With TARVIK_FAKE_SERIAL set, EX_Run asks the instrument on the chosen COM
// port for its identity and records the answer. With TARVIK_FAKE_CHILD set
// to a command line, EX_SetCOMport starts it as a process of its own and
// leaves it running. Built complete, with EX_Run
// only (STANDIN_RUN_ONLY), and importing a helper DLL (STANDIN_NEEDS_HELPER).
#define TARVIK_SP_BUILDING_LIBRARY
#include "abi/Tarvik_SP.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <string>

#ifdef STANDIN_NEEDS_HELPER
extern "C" __declspec(dllimport) int StandinHelper(void);
#endif

namespace {

std::map<std::string, std::deque<std::string>> results;
unsigned char comPort = 0;
EX_MessageHandler handler = nullptr;
EX_MessageHandler2 handler2 = nullptr;

bool isSet(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value;
}

void log(const std::string &line)
{
    if (const char *path = std::getenv("TARVIK_FAKE_LOG")) {
        if (FILE *file = std::fopen(path, "ab")) {
            std::fprintf(file, "%s\n", line.c_str());
            std::fclose(file);
        }
    }
}

// Everything a library may do to its standard handles.
void scribble(const std::string &what)
{
    std::printf("standin says %s\r\n", what.c_str());
    std::fflush(stdout);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "H\0\2\0xx", 6, &written, nullptr);
}

void loadScript()
{
    std::stringstream entries(std::getenv("TARVIK_FAKE_RESULTS") ? std::getenv("TARVIK_FAKE_RESULTS") : "");
    std::string entry;
    while (std::getline(entries, entry, ';')) {
        const auto eq = entry.find('=');
        if (eq == std::string::npos)
            continue;
        std::stringstream values(entry.substr(eq + 1));
        std::string value;
        while (std::getline(values, value, ','))
            results[entry.substr(0, eq)].push_back(value);
    }
}

void askInstrument()
{
    const std::string name = "\\\\.\\COM" + std::to_string(comPort + 1);
    const HANDLE port = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        log("serial cannot open " + name + ": error " + std::to_string(GetLastError()));
        return;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Wine hands out a handle for a port it has no device for; only a real
    // line has a state.
    if (!GetCommState(port, &dcb)) {
        CloseHandle(port);
        log("serial cannot open " + name + ": not a serial line");
        return;
    }
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    SetCommState(port, &dcb);
    COMMTIMEOUTS timeouts{};
    timeouts.ReadTotalTimeoutConstant = 5000;
    SetCommTimeouts(port, &timeouts);
    DWORD written = 0;
    WriteFile(port, "*IDN?\r\n", 7, &written, nullptr);
    std::string line;
    char c = 0;
    DWORD got = 0;
    while (ReadFile(port, &c, 1, &got, nullptr) && got == 1) {
        if (c == '\n') {
            if (line.rfind("TARVIK,", 0) == 0)
                break;
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    CloseHandle(port);
    log("serial " + line);
}

DWORD WINAPI crash(LPVOID)
{
    *static_cast<volatile int *>(nullptr) = 1;
    return 0;
}

DWORD WINAPI crashLater(LPVOID)
{
    Sleep(300);
    return crash(nullptr);
}

unsigned char respond(const std::string &call, const std::string &entryPoint)
{
    log(call);
    scribble(call);
    auto &queue = results[entryPoint];
    std::string result = "1";
    if (!queue.empty()) {
        result = queue.front();
        queue.pop_front();
    }
    if (result == "hang")
        Sleep(INFINITE);
    if (result == "crash")
        crash(nullptr);
    const std::string::size_type later = result.find("+crash");
    if (later != std::string::npos) {
        result.resize(later);
        CreateThread(nullptr, 0, &crashLater, nullptr, 0, nullptr);
    }
    return static_cast<unsigned char>(std::atoi(result.c_str()));
}

} // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        loadScript();
        scribble("hello");
        // Reading the console's frames here would hang the bridge.
        char byte = 0;
        DWORD got = 0;
        ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr);
    }
    return TRUE;
}

unsigned char TARVIK_SP_CALL EX_Run(void)
{
#ifdef STANDIN_NEEDS_HELPER
    StandinHelper();
#endif
    if (handler2 && isSet("TARVIK_FAKE_MESSAGE"))
        handler2(0, TARVIK_SP_REASON_NO_ANSWER, "stand-in: run requested");
    else if (handler && isSet("TARVIK_FAKE_MESSAGE"))
        handler(0, "stand-in: run requested");
    if (isSet("TARVIK_FAKE_SERIAL"))
        askInstrument();
    return respond("EX_Run", "EX_Run");
}

#ifndef STANDIN_RUN_ONLY
unsigned char TARVIK_SP_CALL EX_Stop(void)
{
    return respond("EX_Stop", "EX_Stop");
}

unsigned char TARVIK_SP_CALL EX_SetCOMport(unsigned char port)
{
    comPort = port;
    if (const char *command = std::getenv("TARVIK_FAKE_CHILD")) {
        std::string line = command;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
            log("child started");
        }
    }
    return respond("EX_SetCOMport " + std::to_string(port), "EX_SetCOMport");
}

unsigned char TARVIK_SP_CALL EX_SetRemoteAverage(int value)
{
    return respond("EX_SetRemoteAverage " + std::to_string(value), "EX_SetRemoteAverage");
}

void TARVIK_SP_CALL EX_SetMessageHandler(EX_MessageHandler newHandler)
{
    handler2 = nullptr;
    handler = newHandler;
}

void TARVIK_SP_CALL EX_SetMessageHandler2(EX_MessageHandler2 newHandler)
{
    handler = nullptr;
    handler2 = newHandler;
}
#endif
