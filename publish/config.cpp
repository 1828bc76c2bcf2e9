// SPDX-License-Identifier: MIT
// The configuration file's parser and the private files' check.
#include "publish/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvik::publish {

namespace {

// Locates, reads and checks the publisher's settings. findConfig picks a path, load reads it
// through readPrivateFile, which refuses files open to other users, and parse turns the text into
// a Config, gathering errors by line instead of stopping at the first. checkpointPath,
// defaultFolder and hostName derive values from the configuration path, the environment and the
// machine, and readPassword applies the same privacy check to the password file. The environment
// is reached through the GetEnv passed in, and the key table is constant, so calls share no
// changing state.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Takes plain decimal digits only: a sign, a leading zero or an empty text gives nullopt. Six
// digits at most keep value at or below 999999, so the multiplication cannot overflow an int
// before the range is tested.
std::optional<int> number(std::string_view text, int low, int high)
{
    if (text.empty() || text.size() > 6 || text.front() == '0')
        return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

enum class Kind { Text, Path, Port, Keepalive, Station };

// One row of the key table. Exactly one of the two member pointers is set, and it must agree with
// kind: Port and Keepalive store through number, the other kinds through text. parse dereferences
// the pointer its kind implies without testing it.
struct Key {
    const char *name;
    Kind kind;
    std::string Config::*text;
    int Config::*number;
};

// parse sizes its line table from this array and finds keys by name, so a new key of an existing
// kind needs just a row here.
const Key kKeys[] = {
    {"host", Kind::Text, &Config::host, nullptr},
    {"port", Kind::Port, nullptr, &Config::port},
    {"station", Kind::Station, &Config::station, nullptr},
    {"folder", Kind::Path, &Config::folder, nullptr},
    {"username", Kind::Text, &Config::username, nullptr},
    {"password_file", Kind::Path, &Config::passwordFile, nullptr},
    {"ca_file", Kind::Path, &Config::caFile, nullptr},
    {"cert_file", Kind::Path, &Config::certFile, nullptr},
    {"key_file", Kind::Path, &Config::keyFile, nullptr},
    {"keepalive", Kind::Keepalive, nullptr, &Config::keepalive},
};

std::string keyList()
{
    std::string list;
    for (const Key &key : kKeys)
        list.append(list.empty() ? "" : ", ").append(key.name);
    return list;
}

// A relative or unset HOME counts as none and gives "", which callers test before building a path
// on it.
std::string home(const GetEnv &getEnv)
{
    const char *value = getEnv("HOME");
    return value && value[0] == '/' ? std::string(value) : std::string();
}

bool isFile(const std::string &path)
{
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

bool isFolder(const std::string &path)
{
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// XDG_DOCUMENTS_DIR from the environment, else from user-dirs.dirs, where
// it is written "$HOME/Documents".
std::string documentsFolder(const GetEnv &getEnv, const std::string &homeFolder)
{
    const char *named = getEnv("XDG_DOCUMENTS_DIR");
    if (named && named[0] == '/')
        return named;
    const char *config = getEnv("XDG_CONFIG_HOME");
    const std::string dirs =
        (config && config[0] == '/' ? std::string(config) : homeFolder + "/.config") + "/user-dirs.dirs";
    std::ifstream in(dirs);
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view key = "XDG_DOCUMENTS_DIR=\"";
        // The prefix test comes first because back() must not be called on an empty line; an empty
        // line fails the prefix test and is skipped.
        if (line.compare(0, key.size(), key) != 0 || line.back() != '"')
            continue;
        // Drops the prefix and the closing quote. If the line is the prefix alone, its one quote
        // serves as both and the length wraps round to a huge number, which substr cuts to an
        // empty value, skipped below.
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        // With the home folder /home/u, "$HOME/Documents" becomes "/home/u/Documents". No other
        // variable is expanded, and a result that is not absolute is ignored.
        if (value.compare(0, 5, "$HOME") == 0)
            value.replace(0, 5, homeFolder);
        if (!value.empty() && value[0] == '/')
            return value;
    }
    return homeFolder + "/Documents";
}

} // namespace

Parsed parse(std::string_view text, const std::string &fileName)
{
    Parsed parsed;
    Config &config = parsed.config;
    // The line on which each key was accepted, in the order of kKeys; 0 means not given. It serves
    // the duplicate check and the line numbers of the errors raised after the loop.
    int lines[std::size(kKeys)] = {};
    int lineNumber = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a final LF the whole remainder is the last line, so it is still parsed.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++lineNumber;
        line = trim(line);
        if (line.empty() || line.front() == '#')
            continue;
        const auto error = [&](const std::string &what) {
            parsed.errors.push_back(
                std::string(fileName).append(" line ").append(std::to_string(lineNumber)).append(": ").append(what));
        };
        // Only the first = separates, so "username = a=b" gives the value "a=b".
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            error("expected KEY = VALUE");
            continue;
        }
        const std::string name(trim(line.substr(0, equals)));
        const std::string_view value = trim(line.substr(equals + 1));
        const auto key = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const Key &k) { return name == k.name; });
        if (key == std::end(kKeys)) {
            error("unknown key '" + name + "' (the keys are " + keyList() + ")");
            continue;
        }
        // A reference into lines, set only once the value is accepted. A key whose first line was
        // in error may therefore be given again without being called a duplicate.
        int &given = lines[key - std::begin(kKeys)];
        if (given != 0) {
            error(name + " is already given on line " + std::to_string(given));
            continue;
        }
        if (value.empty()) {
            error("no value after " + name + " =");
            continue;
        }
        // Both ends are already trimmed, so a blank left here lies inside the value, as in "port =
        // 1883 # note".
        if (std::find_if(value.begin(), value.end(), isBlank) != value.end()) {
            error("more than one word after " + name + " = (comments go on lines of their own)");
            continue;
        }
        const std::string v(value);
        // A continue in this switch goes on to the next line of the file, leaving the setting
        // untouched; a break leads to the text assignment below it.
        switch (key->kind) {
        case Kind::Text:
            break;
        case Kind::Path:
            if (v.front() != '/') {
                // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once, for a line in error
                error(name + " '" + v + "' is not an absolute path");
                continue;
            }
            break;
        case Kind::Station:
            if (v.find_first_of("/+#") != std::string::npos) {
                error("the station '" + v + "' has a /, + or #, which MQTT topics give a meaning of their own");
                continue;
            }
            break;
        case Kind::Port:
        case Kind::Keepalive: {
            const bool port = key->kind == Kind::Port;
            const std::optional<int> n = port ? number(value, 1, 65535) : number(value, 5, 3600);
            if (!n) {
                // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once, for a line in error
                error(name + " '" + v + "' is not " +
                      (port ? "a port number from 1 to 65535" : "a number of seconds from 5 to 3600"));
                continue;
            }
            config.*(key->number) = *n;
            given = lineNumber;
            // Must not fall through to the text assignment: text is a null member pointer for
            // these kinds.
            continue;
        }
        }
        config.*(key->text) = v;
        given = lineNumber;
    }
    const auto lineOf = [&](const char *name) {
        for (std::size_t i = 0; i < std::size(kKeys); ++i) {
            if (std::strcmp(kKeys[i].name, name) == 0)
                return lines[i];
        }
        return 0;
    };
    // Reports against the line of the key that was given, and says nothing when that key was not
    // accepted. These checks run after the loop because the keys may come in either order.
    const auto needs = [&](const char *name, const char *other, bool missing) {
        if (lineOf(name) != 0 && missing)
            parsed.errors.push_back(fileName + " line " + std::to_string(lineOf(name)) + ": " + name + " needs " +
                                    other + " too");
    };
    // A partner whose own line was refused counts as missing too, so one bad key_file line can
    // yield two errors. A cert_file given alone also yields two, for key_file and ca_file.
    needs("password_file", "username", config.username.empty());
    needs("cert_file", "key_file", config.keyFile.empty());
    needs("key_file", "cert_file", config.certFile.empty());
    needs("cert_file", "ca_file (client certificates are for TLS)", config.caFile.empty());
    return parsed;
}

// A relative XDG_CONFIG_HOME is ignored in favour of HOME. The result is "" when neither gives an
// absolute path.
std::string userConfigFolder(const GetEnv &getEnv)
{
    const char *config = getEnv("XDG_CONFIG_HOME");
    if (config && config[0] == '/')
        return std::string(config) + "/tarvik";
    const std::string homeFolder = home(getEnv);
    return homeFolder.empty() ? std::string() : homeFolder + "/.config/tarvik";
}

std::string findConfig(const GetEnv &getEnv)
{
    // The user's own file wins over the machine's; the two are not merged. An empty result means
    // neither exists.
    const std::string folder = userConfigFolder(getEnv);
    if (!folder.empty() && isFile(folder + "/publish.conf"))
        return folder + "/publish.conf";
    if (isFile(kMachineConfig))
        return kMachineConfig;
    return {};
}

std::string checkpointPath(const std::string &configPath, const GetEnv &getEnv)
{
    // The machine's configuration does not get a checkpoint beside it: that goes in the user's
    // folder, under the same name the user's own publish.conf would lead to.
    if (configPath.empty() || configPath == kMachineConfig) {
        const std::string folder = userConfigFolder(getEnv);
        return folder.empty() ? std::string() : folder + "/publish.checkpoint";
    }
    std::string path = configPath;
    constexpr std::string_view suffix = ".conf";
    // "/a/b.conf" gives "/a/b.checkpoint", while "/a/b" gives "/a/b.checkpoint" by plain
    // appending. So two configurations that differ only in this suffix share a checkpoint.
    if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        path.resize(path.size() - suffix.size());
    return path + ".checkpoint";
}

std::string defaultFolder(const GetEnv &getEnv)
{
    // Used exactly as given, with neither "/Tarvik" added nor a check that it is absolute or
    // exists.
    const char *named = getEnv("TARVIK_SP_LOGDIR");
    if (named && named[0] != '\0')
        return named;
    const std::string homeFolder = home(getEnv);
    if (homeFolder.empty())
        return {};
    std::string documents = documentsFolder(getEnv, homeFolder);
    // Avoids a double slash in the joined path; a lone "/" is kept.
    while (documents.size() > 1 && documents.back() == '/')
        documents.pop_back();
    if (!isFolder(documents) || documents == homeFolder)
        return homeFolder + "/Tarvik";
    return documents + "/Tarvik";
}

std::optional<std::string> readPrivateFile(const std::string &path, std::string &error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat info {};
    // Refuses folders and devices, whose contents are not a settings text.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "cannot read " + path + ": not a regular file";
        ::close(fd);
        return std::nullopt;
    }
    // Checked on the file opened, not on its name, which may change between.
    const auto others = static_cast<unsigned>(info.st_mode) & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH);
    // Execute bits do not count. Mode 0640 leaves 040 and is called readable, 0620 leaves 020 and
    // is called writable; with both, the message says readable.
    if (others != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode) & 07777U);
        error = path + " is " + ((others & (S_IRGRP | S_IROTH)) != 0 ? "readable" : "writable") +
                " by other users (mode " + mode + "): refused; make it private with chmod 600 " + path;
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // An error part way discards what was read, so a caller never gets a shortened text. Only
        // a result of 0, the end of the file, leaves the loop with the text.
        if (got < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        break;
    }
    ::close(fd);
    return text;
}

Parsed load(const std::string &path)
{
    std::string error;
    const std::optional<std::string> text = readPrivateFile(path, error);
    // A file that cannot be read comes back as a Parsed with that one error, so callers handle it
    // like a syntax error.
    if (!text) {
        Parsed parsed;
        parsed.errors.push_back(error);
        return parsed;
    }
    return parse(*text, path);
}

std::optional<std::string> readPassword(const std::string &path, std::string &error)
{
    std::optional<std::string> text = readPrivateFile(path, error);
    if (!text)
        return std::nullopt;
    // Cutting at CR as well as LF keeps a CRLF ending out of the password. Spaces are kept, as
    // they may belong to it.
    const std::size_t end = text->find_first_of("\r\n");
    if (end != std::string::npos)
        text->resize(end);
    if (text->empty()) {
        error = path + " holds no password on its first line";
        return std::nullopt;
    }
    return text;
}

std::string hostName()
{
    char name[256] = {};
    // The last byte stays zero because gethostname need not terminate a name it cuts short.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    std::string station(name);
    // A name with a topic's special characters would change the topic.
    std::replace_if(
        station.begin(), station.end(), [](char c) { return c == '/' || c == '+' || c == '#'; }, '_');
    return station;
}

} // namespace tarvik::publish
