// SPDX-License-Identifier: MIT
// The bridge's life from the console's side: the prefix and its ports, the
// bridge under Wine, the frames of each call, and a bridge that dies or
// hangs replaced at the next call.
#include "driver/BridgeDriver.h"

#include "driver/ChildProcess.h"
#include "driver/DriverBindingError.h"
#include "driver/DriverLocation.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace proto = tarvik::bridge;
using std::chrono::milliseconds;

namespace {

// Wine's helper commands: ending the server and waiting for it.
constexpr milliseconds kServerTimeout{10000};
// After its input closes, time for a bridge to leave on its own.
constexpr milliseconds kGentleEnd{1000};
// A console that has just ended still holds the prefix while its watchdog
// ends its server.
constexpr milliseconds kLockWait{5000};

bool writeAll(int fd, const std::string &bytes)
{
    // A bridge that has died would raise SIGPIPE: it is blocked for this
    // thread and a pending one is taken back, so the console never sees it.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    std::size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += std::size_t(n);
    }
    if (!ok) {
        const timespec zero{};
        sigtimedwait(&pipeSignal, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

// False at the end of the bridge's output.
bool readAll(int fd, void *buffer, std::size_t size)
{
    auto *bytes = static_cast<char *>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

bool makeFolders(const std::string &path)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (mkdir(path.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool exists(const std::string &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

// Removes a folder and everything in it, links not followed.
void removeTree(const std::string &path)
{
    nftw(path.c_str(), &removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string seconds(milliseconds duration)
{
    return std::to_string((duration.count() + 999) / 1000) + " s";
}

} // namespace

BridgeDriver::Options BridgeDriver::optionsFor(const std::string &library)
{
    Options options;
    options.bridgeExe = DriverLocation::bridgeExecutable();
    options.library = library;
    options.prefix = WinePrefix::defaultPath();
    options.resolvePorts = [] { return WinePrefix::assignedPorts(); };
    return options;
}

BridgeDriver::BridgeDriver(Options options) : options_(std::move(options))
{
    if (options_.resolvePorts)
        options_.ports = options_.resolvePorts();
}

BridgeDriver::~BridgeDriver()
{
    end(true);
    if (lock_ >= 0)
        close(lock_);
    if (watchdog_ >= 0)
        close(watchdog_);
}

bool BridgeDriver::isLoaded() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pid_ > 0 && !ended_;
}

std::string BridgeDriver::loadedPath() const
{
    return isLoaded() ? options_.library : std::string();
}

void BridgeDriver::setMessageHandlers(MessageHandlers handlers)
{
    second_ = handlers.second;
    first_ = handlers.first;
    if (isLoaded()) {
        const Busy busy(*this);
        applyMessageHook();
    }
}

unsigned char BridgeDriver::run()
{
    if (options_.resolvePorts && !ChildProcess::abandoned()) {
        WinePrefix::PortMap ports = options_.resolvePorts();
        if (ports != options_.ports) {
            // Wine reads its Ports key only when its server starts.
            options_.ports = std::move(ports);
            const Busy busy(*this);
            end(false);
            running_ = false;
        }
    }
    return call(proto::EntryPoint::Run, 0, options_.runTimeout);
}

unsigned char BridgeDriver::stop()
{
    return call(proto::EntryPoint::Stop, 0, options_.callTimeout);
}

unsigned char BridgeDriver::setComPort(unsigned char port)
{
    comPort_ = port;
    return call(proto::EntryPoint::SetCOMport, port, options_.callTimeout);
}

unsigned char BridgeDriver::setRemoteAverage(int value)
{
    return call(proto::EntryPoint::SetRemoteAverage, value, options_.callTimeout);
}

void BridgeDriver::deliver(int kind, int reason, const char *text)
{
    if (const EX_MessageHandler2 second = second_)
        second(kind, reason, text);
    else if (const EX_MessageHandler first = first_)
        first(kind, text);
}

void BridgeDriver::note(int kind, const std::string &text)
{
    if (hasHandler())
        deliver(kind, TARVIK_SP_REASON_OTHER, text.c_str());
    else
        std::fprintf(stderr, "tarvik: %s\n", text.c_str());
}

void BridgeDriver::failed(const std::string &text)
{
    // A run inside the library ends with its bridge.
    note(running_.exchange(false) ? 1 : 0, text);
}

void BridgeDriver::lockPrefix()
{
    // One console per prefix: a second one would share the first one's Wine
    // server, and its restarts would end the first one's bridge.
    const std::string parent = options_.prefix.substr(0, options_.prefix.rfind('/'));
    const int lock =
        makeFolders(parent) ? open((options_.prefix + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1;
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    int result = lock < 0 ? -1 : flock(lock, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline &&
           !ChildProcess::abandoned()) {
        struct timespec pause {
            0, 50 * 1000 * 1000
        };
        nanosleep(&pause, nullptr);
        result = flock(lock, LOCK_EX | LOCK_NB);
    }
    if (result != 0) {
        const bool busy = lock >= 0 && errno == EWOULDBLOCK;
        const std::string reason = std::strerror(errno);
        if (lock >= 0)
            close(lock);
        throw DriverBindingError("Cannot load the driver library \"" + options_.library + "\": its Wine prefix \"" +
                                 options_.prefix + "\" " +
                                 (busy ? "is in use by another console" : "cannot be locked: " + reason));
    }
    lock_ = lock;
}

void BridgeDriver::startWatchdog()
{
    // The bridge dies with the console (its parent-death signal), but the
    // Wine server, its services and what the library started do not: a
    // process of its own waits for the end of a pipe only the console holds,
    // then ends the server and waits for it. It holds the prefix's lock
    // meanwhile, so that the next console does not start in a prefix whose
    // old server may still save its registry over the new ports.
    const std::string wineserver = ChildProcess::findProgram("wineserver");
    int pipe[2];
    if (wineserver.empty() || pipe2(pipe, O_CLOEXEC) != 0)
        return;
    const pid_t pid = ChildProcess::spawnSurvivor(
        "/bin/sh", {"sh", "-c", "read -r _; \"$0\" -k 2>/dev/null; exec \"$0\" -w 2>/dev/null", wineserver},
        WinePrefix::environment(options_.prefix), pipe[0], lock_);
    close(pipe[0]);
    if (pid < 0) {
        close(pipe[1]);
        return;
    }
    watchdog_ = pipe[1];
}

void BridgeDriver::prepare()
{
    const std::string wine = ChildProcess::findProgram("wine");
    const std::string wineserver = ChildProcess::findProgram("wineserver");
    if (wine.empty() || wineserver.empty())
        throw DriverBindingError("Cannot load the driver library \"" + options_.library +
                                 "\": it is a Windows library and needs Wine (wine and wineserver), which is not "
                                 "installed");
    if (options_.prefix.empty() || options_.prefix[0] != '/')
        throw DriverBindingError("Cannot load the driver library \"" + options_.library +
                                 "\": there is no folder for its Wine prefix (XDG_DATA_HOME or HOME)");
    if (lock_ < 0) {
        lockPrefix();
        startWatchdog();
    }
    if (exists(options_.prefix + "/system.reg"))
        return;
    // Made beside and renamed once whole: a console that ends meanwhile
    // leaves no half-made prefix to be taken for a made one.
    const std::string made = options_.prefix + ".new";
    removeTree(made);
    // Made with no display, so that Wine shows no window of its own, and
    // with a server that does not linger. Once wineboot is done, the
    // services it leaves would keep that server for seconds more: it is
    // ended at once, and saves the registry as it goes.
    const std::vector<std::string> boot = WinePrefix::bootEnvironment(made);
    if (!makeFolders(made) || ChildProcess::runToEnd(wineserver, {"wineserver", "-p0"}, boot, kServerTimeout) != 0 ||
        ChildProcess::runToEnd(wine, {"wine", "wineboot.exe", "--init"}, boot, options_.prefixTimeout) != 0 ||
        ChildProcess::runToEnd(wineserver, {"wineserver", "-k"}, boot, kServerTimeout) < 0 ||
        ChildProcess::runToEnd(wineserver, {"wineserver", "-w"}, boot, options_.prefixTimeout) != 0 ||
        !exists(made + "/system.reg")) {
        if (ChildProcess::abandoned())
            return;
        throw DriverBindingError("Cannot load the driver library \"" + options_.library +
                                 "\": cannot make the Wine prefix \"" + options_.prefix + "\"");
    }
    const std::string modules = WinePrefix::moduleFolder();
    if (!modules.empty())
        WinePrefix::shareModules(made, modules);
    removeTree(options_.prefix);
    if (std::rename(made.c_str(), options_.prefix.c_str()) != 0)
        throw DriverBindingError("Cannot load the driver library \"" + options_.library +
                                 "\": cannot make the Wine prefix \"" + options_.prefix +
                                 "\": " + std::strerror(errno));
}

void BridgeDriver::start()
{
    const std::string wine = ChildProcess::findProgram("wine");
    const std::string wineserver = ChildProcess::findProgram("wineserver");
    if (wine.empty() || wineserver.empty())
        throw DriverBindingError("Cannot load the driver library \"" + options_.library +
                                 "\": it is a Windows library and needs Wine (wine and wineserver), which is not "
                                 "installed");
    if (!exists(options_.bridgeExe))
        throw DriverBindingError("Cannot load the driver library \"" + options_.library + "\": its bridge \"" +
                                 options_.bridgeExe + "\" is missing");
    prepare();
    // A console that is ending starts nothing more.
    if (ChildProcess::abandoned())
        return;
    const std::vector<std::string> variables = WinePrefix::environment(options_.prefix);
    // A server still ending (the last bridge's) would save its registry
    // over the ports written now.
    ChildProcess::runToEnd(wineserver, {"wineserver", "-w"}, variables, kServerTimeout);
    if (!WinePrefix::writePorts(options_.prefix, options_.ports))
        throw DriverBindingError("Cannot load the driver library \"" + options_.library +
                                 "\": cannot write the serial ports into the Wine prefix \"" + options_.prefix + "\"");
    // A server of our own that ends as soon as its last process has:
    // nothing of Wine's outlives the bridge.
    ChildProcess::runToEnd(wineserver, {"wineserver", "-p0"}, variables, kServerTimeout);

    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0)
        throw DriverBindingError("Cannot start the driver bridge: " + std::string(std::strerror(errno)));
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        const int saved = errno;
        close(toChild[0]);
        close(toChild[1]);
        throw DriverBindingError("Cannot start the driver bridge: " + std::string(std::strerror(saved)));
    }
    const pid_t pid = ChildProcess::spawn(wine, {"wine", options_.bridgeExe, WinePrefix::windowsPath(options_.library)},
                                          variables, toChild[0], fromChild[1]);
    const int saved = errno;
    close(toChild[0]);
    close(fromChild[1]);
    if (pid < 0) {
        close(toChild[1]);
        close(fromChild[0]);
        throw DriverBindingError("Cannot start the driver bridge: " + std::string(std::strerror(saved)));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pid_ = pid;
        toBridge_ = toChild[1];
        ended_ = false;
        reply_.reset();
    }
    reader_ = std::thread(&BridgeDriver::readFrames, this, fromChild[0]);

    proto::Frame hello;
    const Outcome outcome = exchange(proto::FrameType::Hello, {}, options_.startTimeout, hello);
    std::string failure;
    if (outcome != Outcome::Answered)
        failure = outcome == Outcome::Ended ? "its bridge ended before it answered"
                                            : "its bridge did not answer within " + seconds(options_.startTimeout);
    else if (hello.type != proto::FrameType::Hello || hello.payload.size() < 3)
        failure = "its bridge did not introduce itself";
    else if (proto::getU16(hello.payload, 0) != proto::kVersion)
        failure = "its bridge speaks protocol version " + std::to_string(proto::getU16(hello.payload, 0)) + ", not " +
                  std::to_string(proto::kVersion);
    else if (static_cast<proto::LoadStatus>(hello.payload[2]) != proto::LoadStatus::Loaded)
        failure = hello.payload.substr(3);
    if (!failure.empty()) {
        end(false);
        if (ChildProcess::abandoned())
            return;
        throw DriverBindingError("Cannot load the driver library \"" + options_.library + "\": " + failure);
    }
    running_ = false;
    if (hasHandler())
        applyMessageHook();
}

void BridgeDriver::end(bool gently)
{
    if (pid_ < 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    close(toBridge_);
    toBridge_ = -1;
    // At the console's end the bridge leaves on the end of its input; one
    // that failed is not given the chance to do anything more.
    if (!gently || ChildProcess::waitFor(pid_, kGentleEnd) == -1) {
        kill(pid_, SIGKILL);
        ChildProcess::waitFor(pid_, kServerTimeout);
    }
    if (reader_.joinable())
        reader_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pid_ = -1;
        ended_ = true;
        ending_ = false;
        reply_.reset();
    }
    // What the bridge started (the library's own processes, Wine's services)
    // goes with it: the server is told to end, which it does once it has
    // saved the registry and ended them. Before a restart it is also waited
    // for, so that the next start finds the registry free to rewrite.
    const std::vector<std::string> variables = WinePrefix::environment(options_.prefix);
    const std::string wineserver = ChildProcess::findProgram("wineserver");
    if (!wineserver.empty()) {
        ChildProcess::runToEnd(wineserver, {"wineserver", "-k"}, variables, kServerTimeout);
        if (!gently)
            ChildProcess::runToEnd(wineserver, {"wineserver", "-w"}, variables, kServerTimeout);
    }
}

void BridgeDriver::readFrames(int fd)
{
    for (;;) {
        unsigned char header[proto::kHeaderSize];
        proto::Frame frame;
        if (!readAll(fd, header, sizeof header))
            break;
        const int length = proto::decodeHeader(header, frame);
        if (length < 0)
            break;
        frame.payload.assign(std::size_t(length), '\0');
        if (length > 0 && !readAll(fd, frame.payload.data(), frame.payload.size()))
            break;
        if (frame.type == proto::FrameType::Note) {
            if (frame.payload.size() >= 4)
                deliver(proto::getI32(frame.payload, 0), TARVIK_SP_REASON_OTHER, frame.payload.c_str() + 4);
            continue;
        }
        if (frame.type == proto::FrameType::ReasonedNote) {
            if (frame.payload.size() >= 8)
                deliver(proto::getI32(frame.payload, 0), proto::getI32(frame.payload, 4), frame.payload.c_str() + 8);
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        reply_ = std::move(frame);
        replied_.notify_all();
    }
    close(fd);
    bool byItself = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        // During a call the caller sees the end and tells it.
        byItself = !ending_ && !busy_;
        replied_.notify_all();
    }
    if (byItself)
        failed("the driver bridge ended by itself; the next call starts it again");
}

BridgeDriver::Outcome BridgeDriver::exchange(proto::FrameType type, const std::string &payload, milliseconds timeout,
                                             proto::Frame &reply)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The hello comes unasked: only wait for it.
    if (type != proto::FrameType::Hello) {
        lock.unlock();
        const bool sent = writeAll(toBridge_, proto::encode(type, payload));
        lock.lock();
        if (!sent && !reply_) {
            replied_.wait_for(lock, milliseconds(kGentleEnd), [this] { return ended_; });
            return Outcome::Ended;
        }
    }
    if (!replied_.wait_for(lock, timeout, [this] { return reply_.has_value() || ended_; }))
        return Outcome::TimedOut;
    if (!reply_)
        return Outcome::Ended;
    reply = std::move(*reply_);
    reply_.reset();
    return Outcome::Answered;
}

void BridgeDriver::applyMessageHook()
{
    proto::Frame reply;
    const bool on = hasHandler();
    if (exchange(proto::FrameType::MessageHook, std::string(1, on ? '\1' : '\0'), options_.callTimeout, reply) !=
        Outcome::Answered) {
        failed("the driver bridge did not take the message handler; the next call starts it again");
        end(false);
    }
}

unsigned char BridgeDriver::call(proto::EntryPoint entry, std::int32_t argument, milliseconds timeout)
{
    if (ChildProcess::abandoned())
        return 0;
    const Busy busy(*this);
    if (!isLoaded()) {
        // One that ended by itself has been told already.
        end(false);
        start();
        if (ChildProcess::abandoned())
            return 0;
        // A new bridge first gets the port its predecessor had.
        if (comPort_ && entry != proto::EntryPoint::SetCOMport &&
            callOnce(proto::EntryPoint::SetCOMport, *comPort_, options_.callTimeout) == 0 && !isLoaded())
            return 0;
    }
    return callOnce(entry, argument, timeout);
}

unsigned char BridgeDriver::callOnce(proto::EntryPoint entry, std::int32_t argument, milliseconds timeout)
{
    const char *name = proto::entryPointName(entry);
    proto::Frame reply;
    switch (exchange(proto::FrameType::Call, proto::callPayload(entry, argument), timeout, reply)) {
    case Outcome::Answered:
        break;
    case Outcome::Ended:
        end(false);
        failed(std::string("the driver bridge ended during ") + name +
               "; the call failed, and the next call starts the bridge again");
        return 0;
    case Outcome::TimedOut:
        end(false);
        failed(std::string("the driver library did not answer ") + name + " within " + seconds(timeout) +
               "; its bridge was stopped, the call failed, and the next call starts the bridge again");
        return 0;
    }
    if (reply.type == proto::FrameType::NoEntryPoint) {
        end(false);
        throw DriverBindingError("The driver library \"" + options_.library + "\" has no entry point \"" + name +
                                 "\": " + reply.payload);
    }
    if (reply.type != proto::FrameType::Result || reply.payload.size() != 1) {
        end(false);
        failed(std::string("the driver bridge answered ") + name + " out of turn; the next call starts it again");
        return 0;
    }
    const auto result = static_cast<unsigned char>(reply.payload[0]);
    if (result != 0 && entry == proto::EntryPoint::Run)
        running_ = true;
    else if (result != 0 && entry == proto::EntryPoint::Stop)
        running_ = false;
    return result;
}
