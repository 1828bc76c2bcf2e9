// SPDX-License-Identifier: MIT
// The bridge's life from the console's side: the bridge under Wine in its
// prepared prefix, the frames of each call, and a bridge that dies or hangs
// replaced at the next call.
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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace proto = tarvik::bridge;
using std::chrono::milliseconds;

namespace {

using WinePrefix::kServerTimeout;
// After its input closes, time for a bridge to leave on its own.
constexpr milliseconds kGentleEnd{1000};

// Returns true once every byte is out; an empty string counts as written. On false a part of the
// frame may already be in the pipe, so the stream cannot be used for another frame.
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
        // An interrupted write has moved nothing and is simply repeated; a short one advances
        // done, and the loop sends the rest.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += std::size_t(n);
    }
    if (!ok) {
        // The zero timeout makes this a poll: when the write failed for another reason and no
        // SIGPIPE is pending, it returns at once instead of waiting for one.
        const timespec zero{};
        sigtimedwait(&pipeSignal, nullptr, &zero);
    }
    // Only after the pending signal is taken back: unblocking earlier would deliver it to the
    // console.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

// False at the end of the bridge's output.
bool readAll(int fd, void *buffer, std::size_t size)
{
    auto *bytes = static_cast<char *>(buffer);
    std::size_t done = 0;
    // A pipe hands over what it holds at the moment, which may be less than asked for, so reading
    // goes on until the buffer is full. Output that ends in the middle of a frame gives false as
    // well.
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

bool exists(const std::string &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// Rounded up, so that a short limit is not told as 0 s: 1500 ms gives 2499 / 1000 = 2 s, while
// 10000 ms gives 10999 / 1000 and stays 10 s.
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

// Starts no process. The ports are asked for here so that the first run() has a mapping to compare
// with.
BridgeDriver::BridgeDriver(Options options) : options_(std::move(options))
{
    if (options_.resolvePorts)
        options_.ports = options_.resolvePorts();
}

// The bridge and its Wine server are ended while the prefix lock is still held; only then are the
// lock and the watchdog's descriptor let go.
BridgeDriver::~BridgeDriver()
{
    end(true);
    if (lock_ >= 0)
        close(lock_);
    if (watchdog_ >= 0)
        close(watchdog_);
}

// pid_ alone is not enough: it keeps its value after a bridge has died, until end() reaps it.
// ended_ tells the two cases apart.
bool BridgeDriver::isLoaded() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pid_ > 0 && !ended_;
}

// The handlers are stored before the bridge is asked, so a start that comes later finds them
// through hasHandler(). With both null a running bridge is told to switch its hook off.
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
            // Busy sets a plain flag, not a count, so this one is confined to the block and gone
            // before call() makes its own. running_ is cleared by hand because a restart for new
            // ports is not reported as a failure.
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
    // Remembered before the call and whatever its result, so that a bridge started later is given
    // this port even when the present one fails.
    comPort_ = port;
    return call(proto::EntryPoint::SetCOMport, port, options_.callTimeout);
}

unsigned char BridgeDriver::setRemoteAverage(int value)
{
    return call(proto::EntryPoint::SetRemoteAverage, value, options_.callTimeout);
}

// Runs on the reader's thread for the library's messages and on the calling thread for most
// failures. Each pointer is loaded once into a local, so the one tested is the one called even if
// setMessageHandlers() swaps it meanwhile. With neither set, the message is dropped.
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

// The exchange reads and clears running_ in one step, so the end of a run is told once: the first
// failure after a successful run has kind 1, a second one kind 0.
void BridgeDriver::failed(const std::string &text)
{
    // A run inside the library ends with its bridge.
    note(running_.exchange(false) ? 1 : 0, text);
}

DriverBindingError BridgeDriver::cannotLoad(const std::string &reason) const
{
    return DriverBindingError("Cannot load the driver library \"" + options_.library + "\": " + reason);
}

std::string BridgeDriver::needWine() const
{
    std::string wine = ChildProcess::findProgram("wine");
    if (wine.empty() || ChildProcess::findProgram("wineserver").empty())
        throw cannotLoad("it is a Windows library and needs Wine (wine and wineserver), which is not installed");
    return wine;
}

void BridgeDriver::prepare()
{
    needWine();
    if (options_.prefix.empty() || options_.prefix[0] != '/')
        throw cannotLoad("there is no folder for its Wine prefix (XDG_DATA_HOME or HOME)");
    std::string failure;
    // start() comes through here for each new bridge, but the lock and its watchdog are set up
    // once and outlive the bridges. An empty failure means success, and a failed step skips those
    // after it.
    if (lock_ < 0) {
        failure = WinePrefix::lock(options_.prefix, lock_);
        if (failure.empty())
            watchdog_ = WinePrefix::startWatchdog(options_.prefix, lock_);
    }
    if (failure.empty())
        failure = WinePrefix::make(options_.prefix, options_.prefixTimeout);
    if (!failure.empty())
        throw cannotLoad(failure);
}

void BridgeDriver::start()
{
    const std::string wine = needWine();
    if (!exists(options_.bridgeExe))
        throw cannotLoad("its bridge \"" + options_.bridgeExe + "\" is missing");
    prepare();
    // A console that is ending starts nothing more.
    if (ChildProcess::abandoned())
        return;
    // The ports must be in place before the spawn, since the Wine server reads them only as it
    // starts.
    const std::string notReady = WinePrefix::ready(options_.prefix, options_.ports);
    if (!notReady.empty())
        throw cannotLoad(notReady);
    spawn(wine);
    // A failed handshake leaves a process and a reader thread behind, so end() clears both before
    // the error is thrown. When the console is being abandoned there is no throw; call() checks
    // for that itself.
    const std::string failure = handshake();
    if (!failure.empty()) {
        end(false);
        if (ChildProcess::abandoned())
            return;
        throw cannotLoad(failure);
    }
    // A fresh library has no run in progress, whatever its predecessor was doing. The hook comes
    // last and may itself end the bridge, so returning from here does not promise a loaded one.
    running_ = false;
    if (hasHandler())
        applyMessageHook();
}

void BridgeDriver::spawn(const std::string &wine)
{
    // Close-on-exec keeps these ends out of other child processes; a stray copy of the writing end
    // would hold the bridge's input open after end() closes it.
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0)
        throw DriverBindingError("Cannot start the driver bridge: " + std::string(std::strerror(errno)));
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        // Kept aside because close() may overwrite errno before the message is built.
        const int saved = errno;
        close(toChild[0]);
        close(toChild[1]);
        throw DriverBindingError("Cannot start the driver bridge: " + std::string(std::strerror(saved)));
    }
    const pid_t pid = ChildProcess::spawn(wine, {"wine", options_.bridgeExe, WinePrefix::windowsPath(options_.library)},
                                          WinePrefix::environment(options_.prefix), toChild[0], fromChild[1]);
    const int saved = errno;
    // The child's ends are closed here whether or not the spawn worked: while the console held the
    // writing end of the output, the reader would never see it end.
    close(toChild[0]);
    close(fromChild[1]);
    if (pid < 0) {
        close(toChild[1]);
        close(fromChild[0]);
        throw DriverBindingError("Cannot start the driver bridge: " + std::string(std::strerror(saved)));
    }
    {
        // Set before the reader starts; otherwise a bridge that dies at once could have its ended_
        // = true overwritten with false.
        std::lock_guard<std::mutex> lock(mutex_);
        pid_ = pid;
        toBridge_ = toChild[1];
        ended_ = false;
        reply_.reset();
    }
    // The reader owns this descriptor and closes it. reader_ must not be joinable at this point,
    // or the assignment terminates the program; end() has joined the previous one.
    reader_ = std::thread(&BridgeDriver::readFrames, this, fromChild[0]);
}

// The size is checked before the contents: two bytes of protocol version and one of load status
// make the minimum of 3. The version comes before the status, whose meaning depends on it.
std::string BridgeDriver::handshake()
{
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
    return failure;
}

// Does nothing without a bridge, so callers need not ask first. It belongs to the calling thread:
// on the reader's it would wait for itself in join().
void BridgeDriver::end(bool gently)
{
    if (pid_ < 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tells the reader that the coming end of output is intended, so that it does not report
        // it.
        ending_ = true;
    }
    close(toBridge_);
    toBridge_ = -1;
    // At the console's end the bridge leaves on the end of its input; one
    // that failed is not given the chance to do anything more. waitFor
    // kills it when it has not left in time, and reaps it either way: after
    // it, the number may already be another process's, so nothing here
    // signals it again.
    if (!gently)
        kill(pid_, SIGKILL);
    ChildProcess::waitFor(pid_, gently ? kGentleEnd : kServerTimeout);
    // Joined without mutex_, which the reader needs in order to record the end. From here on no
    // other thread touches the bridge's state, and a late reply is dropped with the reset below.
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
    // goes with it. Before a restart the server is also waited for, so that
    // the next start finds the registry free to rewrite.
    WinePrefix::endServer(options_.prefix, !gently);
}

void BridgeDriver::readFrames(int fd)
{
    for (;;) {
        unsigned char header[proto::kHeaderSize];
        proto::Frame frame;
        if (!readAll(fd, header, sizeof header))
            break;
        // After a header that cannot be decoded the next frame's start is unknown, so reading
        // stops for good. The process may still be alive then; the next call finds ended_ set and
        // kills it.
        const int length = proto::decodeHeader(header, frame);
        if (length < 0)
            break;
        frame.payload.assign(std::size_t(length), '\0');
        if (length > 0 && !readAll(fd, frame.payload.data(), frame.payload.size()))
            break;
        // Notes may come at any time, also in the middle of a call. They go straight to the
        // handler, without mutex_, and never become reply_, so a waiting exchange() is not woken
        // by them.
        if (frame.type == proto::FrameType::Note) {
            // The first four bytes are the kind, the rest the text. A payload of exactly 4 gives
            // an empty text, as c_str() ends in a null; a shorter one is dropped.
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
    // Told after the lock is released: a handler that asks isLoaded() would otherwise block on
    // mutex_.
    if (byItself)
        failed("the driver bridge ended by itself; the next call starts it again");
}

// One request, one reply. After Ended or TimedOut the caller has to end the bridge, or a late
// reply would be taken for the answer to the next request.
BridgeDriver::Outcome BridgeDriver::exchange(proto::FrameType type, const std::string &payload, milliseconds timeout,
                                             proto::Frame &reply)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The hello comes unasked: only wait for it.
    if (type != proto::FrameType::Hello) {
        // Written without the lock, because a full pipe can block the write while the reader needs
        // mutex_ to go on emptying the other one.
        lock.unlock();
        const bool sent = writeAll(toBridge_, proto::encode(type, payload));
        lock.lock();
        // A reply that is already there still counts although the write failed. Without one, the
        // reader gets a moment to notice the end, and the outcome is Ended either way.
        if (!sent && !reply_) {
            replied_.wait_for(lock, milliseconds(kGentleEnd), [this] { return ended_; });
            return Outcome::Ended;
        }
    }
    if (!replied_.wait_for(lock, timeout, [this] { return reply_.has_value() || ended_; }))
        return Outcome::TimedOut;
    // A reply stored just before the bridge died is tested first and so still counts as an answer.
    if (!reply_)
        return Outcome::Ended;
    reply = std::move(*reply_);
    reply_.reset();
    return Outcome::Answered;
}

// Called with Busy held, so that a bridge dying here is told once, by this method. Only the
// arrival of an answer matters; its type is not looked at.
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
    // A bridge that died still has a process to reap and a reader to join, so end() must run
    // before start() may spawn another.
    if (!isLoaded()) {
        // One that ended by itself has been told already.
        end(false);
        start();
        // The port is then repeated, unless this call sets it anyway. A 0 from the library with
        // the bridge still alive does not stop the wanted call; only a bridge lost during the
        // repeat does.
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
    // Each outcome but a proper Result ends the bridge, so the next call begins with a new one.
    // After Ended and TimedOut, end() comes before failed(), so a handler is told when the old
    // bridge is already gone.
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
    // A missing entry point would be missing in a new bridge too, so it is thrown as an error
    // instead of returned as a failed call.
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
    // Only a nonzero result changes running_: a stop the library refused leaves the run on record,
    // and a bridge lost afterwards is still told with kind 1.
    const auto result = static_cast<unsigned char>(reply.payload[0]);
    if (result != 0 && entry == proto::EntryPoint::Run)
        running_ = true;
    else if (result != 0 && entry == proto::EntryPoint::Stop)
        running_ = false;
    return result;
}
