// SPDX-License-Identifier: MIT
// The ports file's parser and the order of precedence for COM1 to COM5.
#include "ports/ports.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvik::ports {

namespace {

// '\n' is left out because parse cuts the text at it before trimming. '\r' is in, so a file with
// CRLF line ends parses like one with LF alone.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a view into the caller's text and lasts only as long as that does. Text made of
// blanks alone gives an empty view.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The first control character in a device path, or nullopt. A NUL would cut
// the path short where it is opened, and any other one would break the
// lines the path is written into (the scan log's header, the messages).
std::optional<unsigned char> controlCharacterIn(std::string_view device)
{
    for (const char c : device) {
        // Where char is signed, a byte of 0x80 or more would compare as negative and so as below
        // 0x20; without the cast, paths with UTF-8 letters would be refused.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return byte;
    }
    return std::nullopt;
}

std::string controlCharacterText(unsigned char byte)
{
    static const char digits[] = "0123456789abcdef";
    // The high four bits pick the first digit and the low four the second: 0x1b gives digits[1]
    // and digits[11], so "0x1b".
    return std::string("a control character (0x") + digits[byte >> 4] + digits[byte & 0xf] + ")";
}

// What a file that is not a regular one is, for the operator.
std::string kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return std::strerror(EISDIR);
    if (S_ISFIFO(mode))
        return "it is a FIFO, not a regular file";
    if (S_ISCHR(mode))
        return "it is a character device, not a regular file";
    if (S_ISBLK(mode))
        return "it is a block device, not a regular file";
    if (S_ISSOCK(mode))
        return "it is a socket, not a regular file";
    return "it is not a regular file";
}

std::string tooLarge()
{
    return "it is larger than " + std::to_string(kMaxFileSize / 1024) + " KiB, which no ports file is";
}

// The port index of a "COM<n>" key, or what is wrong with the key.
std::optional<int> portIndex(std::string_view key, std::string &problem)
{
    const std::string shown(key);
    // substr throws when it starts past the end, so the start is capped at the key's length. A
    // short key such as "CO" then has no digits and is reported as unknown.
    const std::string_view digits = key.substr(key.size() < 3 ? key.size() : 3);
    const bool numbered = key.substr(0, 3) == "COM" && !digits.empty() &&
                          digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!numbered) {
        problem = shown.empty() ? "no key before '='" : "unknown key '" + shown + "': the keys are COM1 to COM5";
        return std::nullopt;
    }
    // The length is tested first, so "COM10" and "COM01" are refused here as well as "COM0" and
    // "COM6". '0' + kPortCount is '5', the highest digit let through.
    if (digits.size() != 1 || digits[0] < '1' || digits[0] > '0' + kPortCount) {
        problem = shown + " is not a port: the ports are COM1 to COM5";
        return std::nullopt;
    }
    return digits[0] - '1';
}

} // namespace

// Each line that is neither blank nor a comment ends as exactly one entry or one note, and the
// first valid line for a port is the one that counts.
ParsedFile parse(std::string_view text, const std::string &fileName)
{
    ParsedFile parsed;
    int lineNumber = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may have no '\n': end is then npos, and end + 1 would wrap to 0, remove
        // nothing and loop for ever.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Counted before blank lines and comments are skipped, so the number is the line's place
        // in the file; withAssignment in edit.cpp relies on it to pick the line to rewrite.
        ++lineNumber;

        line = trim(line);
        if (line.empty() || line.front() == '#')
            continue;
        const auto note = [&](const std::string &what) {
            // This text is the note being built and hides the outer one, which is the rest of the
            // file.
            std::string text = fileName;
            text.append(" line ").append(std::to_string(lineNumber)).append(": ").append(what).append("; line ignored");
            parsed.notes.push_back(std::move(text));
        };
        // Only the first '=' separates, so a device may hold others: "COM1 = /dev/a=b" maps COM1
        // to "/dev/a=b".
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            note("expected COM<n> = DEVICE");
            continue;
        }
        std::string problem;
        const std::optional<int> index = portIndex(trim(line.substr(0, equals)), problem);
        if (!index) {
            note(problem);
            continue;
        }
        const std::string_view device = trim(line.substr(equals + 1));
        const std::string name = portName(*index);
        // The order of these tests matters. Empty comes first because front() needs a character,
        // and blanks come before control characters, so a tab inside the device is reported as a
        // second word. The duplicate test is last: a malformed line never takes a port's place
        // from a valid one further down.
        if (device.empty()) {
            note("no device after " + name + " =");
        } else if (std::find_if(device.begin(), device.end(), isBlank) != device.end()) {
            note("more than one word after " + name + " = (comments go on lines of their own)");
        } else if (const std::optional<unsigned char> control = controlCharacterIn(device)) {
            note("the device path holds " + controlCharacterText(*control));
        } else if (device.front() != '/') {
            note("the device '" + std::string(device) + "' is not an absolute path");
        } else if (const auto &earlier = parsed.entries[static_cast<std::size_t>(*index)]) {
            note(name + " is already given on line " + std::to_string(earlier->line));
        } else {
            parsed.entries[static_cast<std::size_t>(*index)] = Entry{std::string(device), lineNumber};
        }
    }
    return parsed;
}

std::string describe(const Mapping &mapping)
{
    switch (mapping.source) {
    case Source::Environment:
        return "the environment variable " + mapping.origin;
    case Source::UserFile:
    case Source::MachineFile:
        return mapping.origin + " line " + std::to_string(mapping.line);
    case Source::Default:
        break;
    }
    return "the default";
}

FileText readFile(const std::string &path)
{
    FileText result;
    const auto refuse = [&](const std::string &reason) {
        result.state = FileText::State::Refused;
        // A read can fail, or pass the cap, after some text has been gathered; a refused file must
        // not hand out part of its lines.
        result.text.clear();
        result.problem = "cannot read " + path + ": " + reason;
        return result;
    };
    // A device is not even opened: opening a terminal raises its DTR line,
    // which resets many boards.
    struct stat st {};
    // A failing stat is not reported here: open then normally fails too, and its errno tells a
    // missing file from an unreadable one. stat follows symbolic links, so a link to a regular
    // file is accepted.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return refuse(kindOf(st.st_mode));
    // O_NONBLOCK: should a FIFO have taken the file's place since, opening
    // it must not wait for a writer. The type is checked again on what was
    // opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // ENOTDIR means that a folder in the path is really a file, so nothing can exist at the
        // path. The state is still the Missing it began with.
        if (errno == ENOENT || errno == ENOTDIR)
            return result;
        return refuse(std::strerror(errno));
    }
    if (fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return refuse(std::strerror(error));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(kindOf(st.st_mode));
    }
    if (st.st_size > static_cast<off_t>(kMaxFileSize)) {
        ::close(fd);
        return refuse(tooLarge());
    }
    // A file that grows while it is read is cut off at the cap all the same.
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            result.text.append(buffer, static_cast<std::size_t>(got));
            // Tested after each piece, so the text never grows more than one buffer, 4096 bytes,
            // past the cap. A file of exactly kMaxFileSize bytes passes.
            if (result.text.size() > kMaxFileSize) {
                ::close(fd);
                return refuse(tooLarge());
            }
            continue;
        }
        // A signal arrived before any data was read; the same read is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            return refuse(std::strerror(error));
        }
        // Here got is 0, the end of the file.
        break;
    }
    ::close(fd);
    result.state = FileText::State::Read;
    return result;
}

std::string portName(int index)
{
    return "COM" + std::to_string(index + 1);
}

const char *processEnvironment(const char *name)
{
    return std::getenv(name);
}

std::string environmentVariable(int index)
{
    return "TARVIK_SP_COM" + std::to_string(index + 1);
}

std::string defaultDevice(int index)
{
    return "/dev/ttyS" + std::to_string(index);
}

std::string userFile(const GetEnv &getEnv)
{
    // A relative XDG_CONFIG_HOME is to be ignored, as the base directory
    // rules say: it would make the file depend on the working folder.
    const char *config = getEnv("XDG_CONFIG_HOME");
    // An empty variable fails this test too, its first character being the NUL.
    if (config && config[0] == '/')
        return std::string(config) + "/tarvik/ports.conf";
    std::string home;
    if (const char *variable = getEnv("HOME"); variable && variable[0] == '/') {
        home = variable;
    } else {
        passwd entry{};
        passwd *found = nullptr;
        // getpwuid_r puts the entry's strings in this buffer and pw_dir points into it, so the
        // path is copied to home before the buffer goes. A user without an entry gives 0 with
        // found still null, hence both tests.
        std::vector<char> buffer(16384);
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
            found->pw_dir[0] == '/')
            home = found->pw_dir;
    }
    if (home.empty())
        return {};
    return home + "/.config/tarvik/ports.conf";
}

// The sources are applied from weakest to strongest, each overwriting the ports it names.
Mappings resolve(const GetEnv &getEnv, const std::string &userFilePath, const std::string &machineFilePath)
{
    Mappings result;
    for (int index = 0; index < kPortCount; ++index)
        result.ports[static_cast<std::size_t>(index)] = Mapping{defaultDevice(index), Source::Default, {}, 0};

    // The machine's file first, so that the user's file overrides it.
    const std::pair<const std::string *, Source> files[] = {{&machineFilePath, Source::MachineFile},
                                                            {&userFilePath, Source::UserFile}};
    for (const auto &[path, source] : files) {
        if (path->empty())
            continue;
        const FileText file = readFile(*path);
        // A refused file leaves a note and a missing one leaves none; both leave the mappings as
        // they are.
        if (file.state == FileText::State::Refused)
            result.notes.push_back(file.problem);
        if (file.state != FileText::State::Read)
            continue;
        ParsedFile parsed = parse(file.text, *path);
        result.notes.insert(result.notes.end(), parsed.notes.begin(), parsed.notes.end());
        // Overriding goes port by port: if the machine's file maps COM1 and COM2 and the user's
        // file only COM2, COM1 keeps the machine's device.
        for (std::size_t index = 0; index < parsed.entries.size(); ++index) {
            if (const auto &entry = parsed.entries[index])
                result.ports[index] = Mapping{entry->device, source, *path, entry->line};
        }
    }
    for (int index = 0; index < kPortCount; ++index) {
        const std::string variable = environmentVariable(index);
        const char *value = getEnv(variable.c_str());
        // An empty variable counts as unset, so the port keeps what the files or the default gave
        // it.
        if (!value || *value == '\0')
            continue;
        if (const std::optional<unsigned char> control = controlCharacterIn(value)) {
            result.notes.push_back("the environment variable " + variable + " holds " + controlCharacterText(*control) +
                                   "; ignored");
            continue;
        }
        result.ports[static_cast<std::size_t>(index)] = Mapping{value, Source::Environment, variable, 0};
    }
    return result;
}

std::string userFile()
{
    return userFile(processEnvironment);
}

Mappings resolve()
{
    return resolve(processEnvironment, userFile(), kMachineFile);
}

} // namespace tarvik::ports
