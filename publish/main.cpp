// SPDX-License-Identifier: MIT
// tarvik-publish's entry point: its options, the configuration and
// password checks before anything is sent, and the signals that stop it.
#include "publish/config.h"
#include "publish/publisher.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace pub = tarvik::publish;

// Turns the command line into settings, checks all that can be checked beforehand, and then hands
// over to one Publisher that runs until it ends. Values are settled in a fixed order: the options
// first, then the configuration file, then the defaults for what is still empty, so --follow wins
// over the file's folder. Next come the secret files and the checkpoint's folder, each able to end
// the program with status 2. The stop signals are turned into a descriptor last, just before the
// Publisher is made, and its run() gives the exit status from there on.
const char kUsage[] = "Usage: tarvik-publish [--follow DIR] [--config FILE] [--once]\n"
                      "Publishes every record of every Tarvik scan log in DIR to an MQTT broker,\n"
                      "resuming after any outage where the broker last acknowledged.\n"
                      "\n"
                      "  --follow DIR   the scan-log folder (default: the configuration's folder,\n"
                      "                 else TARVIK_SP_LOGDIR, else Tarvik in the documents folder)\n"
                      "  --config FILE  the configuration file (default: $XDG_CONFIG_HOME/tarvik/publish.conf,\n"
                      "                 else /etc/tarvik/publish.conf)\n"
                      "  --once         publish what is there, then exit\n"
                      "  -h, --help     show this help and exit\n"
                      "  --version      show the version and exit\n"
                      "\n"
                      "Records go to tarvik/<station>/records, the run's state to the retained\n"
                      "tarvik/<station>/status. See tarvik-publish(1).\n";

void say(const std::string &text)
{
    // The checkpoint writer logs through this function from its own thread too. One fprintf per
    // message keeps the lines whole, since stdio locks the stream for each call.
    std::fprintf(stderr, "tarvik-publish: %s\n", text.c_str());
    std::fflush(stderr);
}

int usageError(const std::string &text)
{
    say(text + " (see --help)");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string folder, configPath;
    bool once = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (argument == "--version") {
            std::printf("tarvik-publish %s\n", TARVIK_VERSION);
            return 0;
        }
        if (argument == "--once") {
            once = true;
        } else if (argument == "--follow" || argument == "--config") {
            // The next argument is taken as the value whatever it looks like, and an empty one is
            // refused here. An option given twice keeps its last value.
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return usageError(argument + " needs a value");
            (argument == "--follow" ? folder : configPath) = argv[++i];
        } else {
            return usageError((argument.rfind('-', 0) == 0 ? "unknown option " : "unexpected argument ") + argument);
        }
    }

    const pub::GetEnv getEnv = [](const char *name) { return std::getenv(name); };
    if (configPath.empty())
        configPath = pub::findConfig(getEnv);
    pub::Config config;
    // Without a configuration file the defaults of Config stand: localhost, port 1883, no TLS.
    if (!configPath.empty()) {
        const pub::Parsed parsed = pub::load(configPath);
        if (!parsed.errors.empty()) {
            for (const std::string &error : parsed.errors)
                say(error);
            say("the configuration has errors: not started");
            return 2;
        }
        config = parsed.config;
    }
    if (config.station.empty())
        config.station = pub::hostName();
    // Checked once before anything is sent, so that a wrong mode is told at
    // the start; it is read again at each connection.
    if (!config.passwordFile.empty()) {
        std::string error;
        if (!pub::readPassword(config.passwordFile, error)) {
            say(error);
            return 2;
        }
    }
    // The client key is a secret as the password is.
    if (!config.keyFile.empty()) {
        std::string error;
        // Only the check counts, the contents are dropped: the MQTT library is given the file's
        // name and opens it itself.
        if (!pub::readPrivateFile(config.keyFile, error)) {
            say(error);
            return 2;
        }
    }
    if (folder.empty())
        folder = config.folder.empty() ? pub::defaultFolder(getEnv) : config.folder;
    if (folder.empty())
        return usageError("no scan-log folder: give --follow DIR");
    // The Publisher compares this text with the folder saved in the checkpoint, so "/logs/" and
    // "/logs" have to come out the same or the checkpoint would not be used. "/" alone is kept.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::string checkpoint = pub::checkpointPath(configPath, getEnv);
    if (checkpoint.empty())
        return usageError("no home folder for the checkpoint: give --config FILE");
    const std::string checkpointFolder = checkpoint.substr(0, checkpoint.rfind('/'));
    if (!checkpointFolder.empty() && ::access(checkpointFolder.c_str(), W_OK) != 0) {
        // The user's configuration folder may not be there yet.
        std::string made;
        // Makes each folder from the top down: for /home/u/.config/tarvik it tries /home, /home/u,
        // /home/u/.config and, once find() gives npos, the whole path. Failures of mkdir are
        // ignored, as most of these exist already; the access() after the loop decides.
        for (std::size_t at = 1; at != std::string::npos;) {
            at = checkpointFolder.find('/', at + 1);
            made = checkpointFolder.substr(0, at);
            ::mkdir(made.c_str(), 0700);
        }
        if (::access(checkpointFolder.c_str(), W_OK) != 0) {
            say("cannot write the checkpoint in " + checkpointFolder + ": " + std::strerror(errno));
            return 2;
        }
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    // A signalfd gets only signals that are blocked; otherwise their default action would end the
    // process at once, with no last checkpoint. Threads started later inherit this mask, so it has
    // to be set before the Publisher is made.
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int stopFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    // A write to a connection the broker has closed then returns an error, which leads to a new
    // connection, instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    say("following " + folder + ", broker " + config.host + ":" + std::to_string(config.brokerPort()) +
        (config.tls() ? " (TLS)" : "") + ", station " + config.station + ", checkpoint " + checkpoint);
    pub::Publisher::Options options;
    options.config = config;
    options.folder = folder;
    options.checkpointPath = checkpoint;
    options.once = once;
    options.log = say;
    pub::Publisher publisher(options);
    return publisher.run(stopFd);
}
