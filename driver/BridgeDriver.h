// SPDX-License-Identifier: MIT
// The console's side of tarvik-bridge32.exe: a 32-bit Windows driver library
// driven in a bridge process under Wine, with the same four calls as a
// library loaded in-process. The bridge starts at the first call and lives
// until the console ends; one that dies or hangs is killed, its call fails
// with 0, and the next call starts a new one. Its calls block: the console
// makes them from BridgeQueue's thread (QueuedDriver).
#ifndef TARVIK_BRIDGEDRIVER_H
#define TARVIK_BRIDGEDRIVER_H

#include "abi/Tarvik_SP.h"
#include "bridge/protocol.h"
#include "driver/DriverBackend.h"
#include "driver/DriverBindingError.h"
#include "driver/MessageHandlers.h"
#include "driver/WinePrefix.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sys/types.h>

class BridgeDriver : public DriverBackend {
public:
    struct Options {
        std::string bridgeExe; // tarvik-bridge32.exe
        std::string library;   // absolute path of the DLL
        std::string prefix;    // the private Wine prefix, made at first use
        // The prefix's ports while resolvePorts is unset.
        WinePrefix::PortMap ports;
        // Asked when the driver is made and again at each run; a mapping
        // that differs from the one the running Wine server has restarts the
        // bridge and its server.
        std::function<WinePrefix::PortMap()> resolvePorts;
        std::chrono::milliseconds prefixTimeout{std::chrono::minutes(5)};
        std::chrono::milliseconds startTimeout{std::chrono::minutes(1)};
        std::chrono::milliseconds callTimeout{std::chrono::seconds(10)};
        // A run may open and probe the instrument before it answers.
        std::chrono::milliseconds runTimeout{std::chrono::minutes(2)};
    };

    // The console's options for the library at path: the bridge beside the
    // console (DriverLocation), the default prefix, and the ports the
    // operator assigned (WinePrefix::assignedPorts).
    static Options optionsFor(const std::string &library);

    explicit BridgeDriver(Options options);
    ~BridgeDriver() override;
    BridgeDriver(const BridgeDriver &) = delete;
    BridgeDriver &operator=(const BridgeDriver &) = delete;
    BridgeDriver(BridgeDriver &&) = delete;
    BridgeDriver &operator=(BridgeDriver &&) = delete;

    // Takes the prefix for this console and makes it when it is missing;
    // what the first start does first, done earlier. Throws
    // DriverBindingError as a start would.
    void prepare() override;

    // Each throws DriverBindingError when the bridge cannot be started, the
    // library cannot be loaded or it lacks the entry point. Once the console
    // is abandoned (ChildProcess::abandon) each returns 0 at once.
    unsigned char run() override;
    unsigned char stop() override;
    unsigned char setComPort(unsigned char port) override;
    unsigned char setRemoteAverage(int value) override;

    // Receives the library's messages, when it offers the hook, and the
    // bridge's own: kind 1 when a bridge with a run ends (the run has
    // ended), else kind 0. Starts no bridge: it takes effect at the next
    // start when none runs. The second form is called when set, with the
    // reason the library gave.
    void setMessageHandlers(MessageHandlers handlers) override;

    const std::string &library() const { return options_.library; }
    // True while a bridge runs with the library loaded.
    bool isLoaded() const override;

private:
    friend struct BridgeDriverTestAccess;

    // The bridge's process, or -1.
    pid_t bridgePid() const { return pid_; }

    enum class Outcome { Answered, Ended, TimedOut };

    DriverBindingError cannotLoad(const std::string &reason) const;
    // Wine's path; throws when Wine is not installed.
    std::string needWine() const;
    // The prefix prepared (WinePrefix), then spawn and handshake.
    void start();
    // Starts the bridge under Wine and the thread that reads its frames.
    void spawn(const std::string &wine);
    // Waits for the bridge's hello: what is wrong with it, or empty.
    std::string handshake();
    void end(bool gently);
    Outcome exchange(tarvik::bridge::FrameType type, const std::string &payload, std::chrono::milliseconds timeout,
                     tarvik::bridge::Frame &reply);
    unsigned char call(tarvik::bridge::EntryPoint entry, std::int32_t argument, std::chrono::milliseconds timeout);
    unsigned char callOnce(tarvik::bridge::EntryPoint entry, std::int32_t argument, std::chrono::milliseconds timeout);
    void applyMessageHook();
    void readFrames(int fd);
    void note(int kind, const std::string &text);
    // To the second form of the handler when set, else to the first.
    void deliver(int kind, int reason, const char *text);
    bool hasHandler() const { return first_.load() != nullptr || second_.load() != nullptr; }
    // A note of a bridge that failed: kind 1 (the run has ended) when a run
    // had started, else 0.
    void failed(const std::string &text);

    // While the calling thread works with the bridge, it tells an end of the
    // bridge itself; otherwise the reader does.
    class Busy {
    public:
        explicit Busy(BridgeDriver &driver) : driver_(driver) { set(true); }
        ~Busy() { set(false); }
        Busy(const Busy &) = delete;
        Busy &operator=(const Busy &) = delete;

    private:
        void set(bool busy)
        {
            std::lock_guard<std::mutex> lock(driver_.mutex_);
            driver_.busy_ = busy;
        }
        BridgeDriver &driver_;
    };

    // The members down to reader_ belong to the calling thread (one at a
    // time: BridgeQueue's), which alone starts and ends bridges.
    Options options_;
    // Written under mutex_, as isLoaded reads it from any thread; the
    // calling thread reads it without.
    pid_t pid_ = -1;
    int toBridge_ = -1;
    // Held on prefix.lock from the first start on.
    int lock_ = -1;
    // Its end, however the console ends, tells the watchdog to end the
    // prefix's Wine server.
    int watchdog_ = -1;
    std::thread reader_;

    // Guards what the calling thread and the reader share: reply_, ended_,
    // ending_, busy_ and the writes of pid_; replied_ is signalled under it
    // when reply_ or ended_ changes.
    mutable std::mutex mutex_;
    std::condition_variable replied_;
    std::optional<tarvik::bridge::Frame> reply_;
    bool ended_ = true;   // the reader has seen the end of the bridge's output
    bool ending_ = false; // end() is ending the bridge
    bool busy_ = false;   // the calling thread is at work (Busy)

    // The handlers and running_ need no lock: atomic, written by the
    // calling thread and read by the reader too.
    std::atomic<EX_MessageHandler> first_{nullptr};
    std::atomic<EX_MessageHandler2> second_{nullptr};
    // EX_Run has succeeded and no EX_Stop since.
    std::atomic<bool> running_{false};
    // Repeated first to a new bridge; the calling thread's.
    std::optional<unsigned char> comPort_;
};

#endif
