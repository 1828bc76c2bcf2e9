// SPDX-License-Identifier: MIT
// Which device each of COM1 to COM5 is: the ports file's format and the
// order in which the environment, the user's file, the machine's file and
// the default decide.
#ifndef TARVIK_PORTS_H
#define TARVIK_PORTS_H

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::ports {

inline constexpr int kPortCount = 5; // COM1 .. COM5
inline constexpr const char *kMachineFile = "/etc/tarvik/ports.conf";

// "COM<index + 1>": the name of the port at index 0 to kPortCount - 1.
std::string portName(int index);

// A ports file is a few lines; anything longer is not one.
inline constexpr std::size_t kMaxFileSize = 64 * 1024;

// What reading a ports file came to.
struct FileText {
    enum class State {
        Read,    // text holds the whole file
        Missing, // no file there, which is no error
        Refused, // problem says why: not a regular file, too large, or unreadable
    };
    State state = State::Missing;
    std::string text;
    std::string problem; // "cannot read <path>: <reason>"
};

// Reads the file at path, if it is a regular file of at most kMaxFileSize
// bytes; never blocks on a FIFO nor reads an endless device.
FileText readFile(const std::string &path);

// One valid "COM<n> = /absolute/device" line.
struct Entry {
    std::string device;
    int line = 0; // 1-based
};

// A ports file's contents. notes holds one text per malformed line, each
// naming the file, the line number and what is wrong; such lines are
// ignored.
struct ParsedFile {
    std::array<std::optional<Entry>, kPortCount> entries;
    std::vector<std::string> notes;
};

// fileName only goes into the notes.
ParsedFile parse(std::string_view text, const std::string &fileName);

enum class Source { Environment, UserFile, MachineFile, Default };

struct Mapping {
    std::string device;
    Source source = Source::Default;
    std::string origin; // the variable's name or the file's path; empty for the default
    int line = 0;       // in the file, for a file's mapping
};

// Where a mapping comes from, for the operator: "the environment variable
// TARVIK_SP_COM2", "/etc/tarvik/ports.conf line 3", "the default".
std::string describe(const Mapping &mapping);

struct Mappings {
    std::array<Mapping, kPortCount> ports;
    // Malformed lines of both files, and files that exist but are not read
    // (see readFile).
    std::vector<std::string> notes;
};

using GetEnv = std::function<const char *(const char *)>;

// The process's own environment, as a GetEnv.
const char *processEnvironment(const char *name);

// "TARVIK_SP_COM<index + 1>"
std::string environmentVariable(int index);
// "/dev/ttyS<index>"
std::string defaultDevice(int index);

// $XDG_CONFIG_HOME/tarvik/ports.conf when that variable is an absolute
// path, else ~/.config/tarvik/ports.conf; empty when there is no home folder.
std::string userFile(const GetEnv &getEnv);
// The same with the process's environment.
std::string userFile();

// The whole decision: a non-empty TARVIK_SP_COM<n> wins, then the user's
// file, then the machine's file, then /dev/ttyS<n-1>. A file that does not
// exist is no error. An empty file path is skipped.
Mappings resolve(const GetEnv &getEnv, const std::string &userFilePath, const std::string &machineFilePath);
// The same with the process's environment and the standard files.
Mappings resolve();

} // namespace tarvik::ports

#endif
