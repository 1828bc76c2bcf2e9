// SPDX-License-Identifier: MIT
// tarvik-publish's configuration file: its format, where it is looked for,
// the rule that it and the password file be private to their owner, and
// the folder it follows by default.
#ifndef TARVIK_PUBLISH_CONFIG_H
#define TARVIK_PUBLISH_CONFIG_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::publish {

inline constexpr const char *kMachineConfig = "/etc/tarvik/publish.conf";

struct Config {
    std::string host = "localhost";
    int port = 0; // 0: 1883, or 8883 with TLS
    std::string station;
    std::string folder; // empty: the console's folder
    std::string username;
    std::string passwordFile;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    int keepalive = 30;

    bool tls() const { return !caFile.empty(); }
    int brokerPort() const { return port != 0 ? port : (tls() ? 8883 : 1883); }
};

struct Parsed {
    Config config;
    // One text per bad line, "FILE line N: what is wrong", and per
    // contradiction between lines.
    std::vector<std::string> errors;
};

// fileName only goes into the errors.
Parsed parse(std::string_view text, const std::string &fileName);

using GetEnv = std::function<const char *(const char *)>;

// $XDG_CONFIG_HOME/tarvik (when that is an absolute path), else
// ~/.config/tarvik; empty without a home folder.
std::string userConfigFolder(const GetEnv &getEnv);

// The configuration file to read: the user's when it exists, else the
// machine's when it exists, else none (the defaults).
std::string findConfig(const GetEnv &getEnv);

// Where the checkpoint goes: beside the configuration file, publish.conf's
// publish.checkpoint, unless that is the machine's (which a user cannot
// write) or there is none: then in the user's folder.
std::string checkpointPath(const std::string &configPath, const GetEnv &getEnv);

// The folder the console writes its scan logs to when started from the
// menu: TARVIK_SP_LOGDIR, else Tarvik in the documents folder, else ~/Tarvik.
std::string defaultFolder(const GetEnv &getEnv);

// Reads a file that holds a secret or says where one is, refusing it
// ("... is readable by other users ...") unless only its owner may read or
// write it. nullopt with the reason in error.
std::optional<std::string> readPrivateFile(const std::string &path, std::string &error);

// Reads and parses path (a private file); errors as parse() gives them, or
// the one reason it could not be read.
Parsed load(const std::string &path);

// The password: the first line of the password file, without its line end.
std::optional<std::string> readPassword(const std::string &path, std::string &error);

// The machine's name, for the default station.
std::string hostName();

} // namespace tarvik::publish

#endif
