// SPDX-License-Identifier: MIT
// The publisher's connection, its messages in flight and its checkpoint.
#include "publish/publisher.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace tarvik::publish {

namespace sl = tarvik::scanlog;

namespace {

// How long the broker has to answer a connection before it counts as failed.
constexpr std::chrono::seconds kConnectTimeout{10};
// After reading to the end of a file that grows, how long the publisher
// waits before it reads again: the writer's every write wakes the folder's
// watch, and a batch gathers for 100 ms anyway.
constexpr std::chrono::milliseconds kReadPause{20};
// At a stop, how long the messages in flight have to be acknowledged, so
// that the next start sends fewer of them again.
constexpr std::chrono::seconds kStopGrace{2};

// The self pointer is the Publisher given to mosquitto_new(). The library's own thread is not
// used, so these callbacks run inside the mosquitto_loop_ calls of run(), on its thread, and need
// no lock.
extern "C" void connectCallback(mosquitto *, void *self, int reasonCode, int, const mosquitto_property *)
{
    static_cast<Publisher *>(self)->onConnect(reasonCode);
}

extern "C" void publishCallback(mosquitto *, void *self, int mid, int reasonCode, const mosquitto_property *)
{
    static_cast<Publisher *>(self)->onPublish(mid, reasonCode);
}

extern "C" void disconnectCallback(mosquitto *, void *self, int reasonCode, const mosquitto_property *)
{
    static_cast<Publisher *>(self)->onDisconnect(reasonCode);
}

// An encrypted client key would make the TLS library ask on the terminal:
// a service has none, so there is no passphrase.
extern "C" int noPassphrase(char *, int, int, void *)
{
    return 0;
}

// Frees the list on every way out of publish(): mosquitto_publish_v5() copies the properties and
// leaves the list with its caller.
struct Properties {
    mosquitto_property *list = nullptr;
    ~Properties() { mosquitto_property_free_all(&list); }
};

// Makes a timeout for poll(). A deadline already past gives a negative duration, which poll()
// would take as "wait for ever", so it becomes 0; the top of 1000 matches the one second run()
// waits at most.
int milliseconds(std::chrono::steady_clock::duration d)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
}

struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
    ~LibraryInit() { mosquitto_lib_cleanup(); }
};

} // namespace

// The initialisers read options_, not the parameter it was moved from, which works because
// options_ is declared before the members that use it. A saved checkpoint is taken only if it is
// of the same folder; in the other cases checkpoint_.file stays empty, which makes the follower
// start at the newest scan log.
Publisher::Publisher(Options options)
    : options_(std::move(options)), retry_(options_.retryFirst),
      checkpointWriter_(options_.checkpointPath, options_.log)
{
    // A static local: the library is set up once for the process, however many Publishers are
    // made, and cleaned up at exit.
    static LibraryInit init;
    const Config &c = options_.config;
    recordsTopic_ = "tarvik/" + c.station + "/records";
    statusTopic_ = "tarvik/" + c.station + "/status";
    broker_ = c.host + ":" + std::to_string(c.brokerPort());
    std::string error;
    if (std::optional<Checkpoint> saved = readCheckpoint(options_.checkpointPath, error)) {
        if (saved->folder == options_.folder) {
            checkpoint_ = *saved;
            log("resuming " + checkpoint_.file + " at byte " + std::to_string(checkpoint_.offset) +
                " (the checkpoint " + options_.checkpointPath + ")");
        } else {
            log("the checkpoint " + options_.checkpointPath + " is of the folder " + saved->folder + ", not of " +
                options_.folder + ": starting at the newest scan log");
        }
    } else if (!error.empty()) {
        log(error + ": starting at the newest scan log");
    }
    checkpoint_.folder = options_.folder;
}

Publisher::~Publisher()
{
    teardown();
}

void Publisher::log(const std::string &text) const
{
    if (options_.log)
        options_.log(text);
}

// Starts one attempt. A failure is left in failed_ and failure_ for run(), which looks at those
// and not at the return value; mosq_ may be set by then, and run() has teardown() destroy it.
bool Publisher::connect()
{
    const Config &c = options_.config;
    failed_ = false;
    // True asks for a clean start: the broker keeps no session, as whatever was not acknowledged
    // is read again from the scan log. The client id comes from the station, and a broker drops
    // the older of two connections with the same id, so each station can have one publisher.
    mosq_ = mosquitto_new(("tarvik-publish-" + c.station).c_str(), true, this);
    if (!mosq_) {
        fail(std::string("cannot make an MQTT client: ") + std::strerror(errno));
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(mosq_, connectCallback);
    mosquitto_publish_v5_callback_set(mosq_, publishCallback);
    mosquitto_disconnect_v5_callback_set(mosq_, disconnectCallback);
    // The will travels in the connect packet, so it has to be set before connecting. The broker
    // publishes it, retained, when the connection ends without a normal disconnect.
    const std::string offline = offlineStatus();
    mosquitto_will_set_v5(mosq_, statusTopic_.c_str(), static_cast<int>(offline.size()), offline.data(), 1, true,
                          nullptr);
    if (!c.username.empty()) {
        // Read at each attempt: a corrected password file is taken without
        // a restart. It stays in this process's memory only.
        std::string error;
        std::optional<std::string> password;
        if (!c.passwordFile.empty()) {
            password = readPassword(c.passwordFile, error);
            if (!password) {
                fail(error);
                return false;
            }
        }
        mosquitto_username_pw_set(mosq_, c.username.c_str(), password ? password->c_str() : nullptr);
        if (password)
            std::fill(password->begin(), password->end(), '\0');
    }
    if (c.tls()) {
        // Without a client certificate both names are null and only the broker is verified. The
        // library wants the certificate and the key together or neither.
        const int rc =
            mosquitto_tls_set(mosq_, c.caFile.c_str(), nullptr, c.certFile.empty() ? nullptr : c.certFile.c_str(),
                              c.keyFile.empty() ? nullptr : c.keyFile.c_str(), noPassphrase);
        if (rc != MOSQ_ERR_SUCCESS) {
            fail("cannot use the TLS files (ca_file " + c.caFile + "): " + mosquitto_strerror(rc));
            return false;
        }
    }
    // Success means only that the network connection stands and the connect packet is on its way.
    // The broker's answer comes later through onConnect(), so the state is Connecting and the
    // deadline starts now.
    const int rc = mosquitto_connect_bind_v5(mosq_, c.host.c_str(), c.brokerPort(), c.keepalive, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        fail("cannot connect to " + broker_ + ": " +
             (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : std::string(mosquitto_strerror(rc))));
        return false;
    }
    state_ = State::Connecting;
    connectDeadline_ = Clock::now() + kConnectTimeout;
    return true;
}

// Runs inside mosquitto_loop_read(). The back-off goes to its first value only here, once the
// broker has accepted: one that takes the network connection but refuses the login is still tried
// at growing intervals.
void Publisher::onConnect(int reasonCode)
{
    if (reasonCode != 0) {
        std::string why = "the broker " + broker_ + " refused the connection: " + mosquitto_reason_string(reasonCode);
        if (reasonCode == MQTT_RC_BAD_USERNAME_OR_PASSWORD || reasonCode == MQTT_RC_NOT_AUTHORIZED)
            why += " (check username and password_file in the configuration)";
        fail(why);
        return;
    }
    state_ = State::Connected;
    retry_ = options_.retryFirst;
    log(std::string(everConnected_ ? "connected again to " : "connected to ") + broker_ + ", publishing to " +
        recordsTopic_);
    everConnected_ = true;
    startSession();
}

// Each connection gets a new follower and batcher that start at the checkpoint, since teardown()
// dropped whatever the old ones had read but not sent. If the checkpoint's file is gone, the
// follower goes on with the next higher-numbered one from its start.
void Publisher::startSession()
{
    sl::Follower::Options follow;
    follow.startFile = checkpoint_.file;
    follow.startOffset = checkpoint_.file.empty() ? 0 : checkpoint_.offset;
    // What one read takes, and so what waits in memory to be sent, is the
    // read limit.
    follow.readSize = static_cast<std::size_t>(options_.readLimit);
    follower_ = std::make_unique<sl::Follower>(options_.folder, sl::Follower::Mode::Folder, follow);
    batcher_ = std::make_unique<Batcher>(options_.limits);
    moreToRead_ = true;
    // The broker may have lost its retained messages since.
    if (!checkpoint_.status.empty() && checkpoint_.offset > 0)
        batcher_->resendStatus(checkpoint_.file, checkpoint_.offset, checkpoint_.status);
}

void Publisher::onPublish(int mid, int reasonCode)
{
    const auto it = std::find_if(inFlight_.begin(), inFlight_.end(), [&](const InFlight &m) { return m.mid == mid; });
    if (it == inFlight_.end())
        return;
    // In MQTT 5 the codes from 0x80 up are failures. Lower ones count as taken, such as 0x10,
    // which says that nobody subscribes to the topic.
    if (reasonCode >= 0x80) {
        // Not taken: sent again from the checkpoint after a new connection.
        fail("the broker " + broker_ + " did not take a message: " + mosquitto_reason_string(reasonCode));
        return;
    }
    it->acked = true;
    advanceCheckpoint();
}

void Publisher::onDisconnect(int reasonCode)
{
    if (state_ != State::Idle)
        fail("the connection to " + broker_ + " was lost" +
             (reasonCode != 0 ? std::string(": ") + mosquitto_strerror(reasonCode) : std::string()));
}

// Only notes the failure. It is called from library callbacks, where the client must not be
// destroyed, so run() does the teardown once the library has returned. The first reason is kept,
// as later ones are mostly its consequences.
void Publisher::fail(const std::string &why)
{
    if (failed_)
        return;
    failed_ = true;
    failure_ = why;
}

// Moves the checkpoint over the unbroken run of acknowledged messages at the front, so it never
// passes one that is still open. With ends 100, 200 and 300 in flight, an acknowledgement of 200
// changes nothing; when 100 follows, both go and the checkpoint is at 200.
void Publisher::advanceCheckpoint()
{
    while (!inFlight_.empty() && inFlight_.front().acked) {
        InFlight &m = inFlight_.front();
        checkpoint_.file = m.file;
        checkpoint_.offset = m.end;
        if (m.status)
            checkpoint_.status = std::move(m.payload);
        checkpointDirty_ = true;
        inFlight_.pop_front();
    }
}

void Publisher::saveCheckpoint(bool force)
{
    if (!checkpointDirty_ || checkpoint_.file.empty())
        return;
    const Clock::time_point now = Clock::now();
    // A checkpoint held back here stays dirty, and run() wakes when it is due. With the default of
    // 200 ms, that is at most about five writes a second however fast acknowledgements come.
    if (!force && now - checkpointWritten_ < options_.checkpointEvery)
        return;
    // Written on the writer's thread; a failure is logged there and the
    // next checkpoint tried, and what was acknowledged since is at worst
    // sent again after a restart.
    checkpointWriter_.put(checkpoint_);
    checkpointDirty_ = false;
    checkpointWritten_ = now;
}

// Can be called in any state, also twice. Message ids belong to the client destroyed here, so
// entries left in inFlight_ could be mistaken for messages of the next one. checkpoint_ is left
// alone: it is where the next session starts.
void Publisher::teardown()
{
    if (mosq_) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    // Messages not acknowledged are read again from the checkpoint.
    inFlight_.clear();
    follower_.reset();
    batcher_.reset();
    state_ = State::Idle;
}

// Both kinds go out with QoS 1, but only the status is retained. The library copies the payload,
// so the caller may drop the message afterwards.
bool Publisher::publish(const Message &message)
{
    int mid = 0;
    int rc = MOSQ_ERR_SUCCESS;
    if (message.kind == Message::Kind::Status) {
        rc = mosquitto_publish_v5(mosq_, &mid, statusTopic_.c_str(), static_cast<int>(message.payload.size()),
                                  message.payload.data(), 1, true, nullptr);
    } else {
        Properties properties;
        // A message can arrive more than once after a lost connection; these properties tell a
        // subscriber which part of which file it carries.
        mosquitto_property_add_string_pair(&properties.list, MQTT_PROP_USER_PROPERTY, "file", message.file.c_str());
        mosquitto_property_add_string_pair(&properties.list, MQTT_PROP_USER_PROPERTY, "first",
                                           std::to_string(message.first).c_str());
        mosquitto_property_add_string_pair(&properties.list, MQTT_PROP_USER_PROPERTY, "last",
                                           std::to_string(message.last).c_str());
        rc = mosquitto_publish_v5(mosq_, &mid, recordsTopic_.c_str(), static_cast<int>(message.payload.size()),
                                  message.payload.data(), 1, false, properties.list);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        fail("cannot publish to " + broker_ + ": " + mosquitto_strerror(rc));
        return false;
    }
    // Noted after the library took the message, yet in time: its acknowledgement is handled only
    // in a later mosquitto_loop_read().
    InFlight sent;
    sent.mid = mid;
    sent.file = message.file;
    sent.end = message.end;
    sent.status = message.kind == Message::Kind::Status;
    // Only a status has to outlive its acknowledgement: it goes into the checkpoint, to be sent
    // again in the next session.
    if (sent.status)
        sent.payload = message.payload;
    inFlight_.push_back(std::move(sent));
    return true;
}

// Sends what is ready until the window is full, and reads on only when nothing is left to send. So
// no more than what one read brought waits in memory, and a slow broker slows the reading.
bool Publisher::fill()
{
    bool progress = false;
    for (;;) {
        while (!failed_ && inFlight_.size() < options_.window && !batcher_->ready.empty()) {
            if (!publish(batcher_->ready.front()))
                return progress;
            batcher_->ready.pop_front();
            progress = true;
        }
        if (failed_ || inFlight_.size() >= options_.window)
            return progress;
        if (!moreToRead_ && Clock::now() < nextRead_)
            return progress;
        const std::uint64_t got = follower_->read(*batcher_, options_.readLimit);
        moreToRead_ = !follower_->atEnd();
        if (!moreToRead_)
            nextRead_ = Clock::now() + kReadPause;
        // The file got shorter while messages of it were in flight. Their ends are lowered, so
        // that a late acknowledgement cannot put the checkpoint past the cut: with ends 900 and
        // 1200 and a cut to 1000, the second becomes 1000.
        if (const std::optional<std::uint64_t> cut = batcher_->takeCut()) {
            for (InFlight &m : inFlight_) {
                if (m.file == batcher_->fileName())
                    m.end = std::min(m.end, *cut);
            }
            log(batcher_->fileName() + " was cut back to " + std::to_string(*cut) + " bytes");
        }
        // Logged when it changes, not at each read. Once the error has cleared, the same one is
        // told again if it returns.
        if (follower_->error() != lastFollowError_) {
            lastFollowError_ = follower_->error();
            if (!lastFollowError_.empty())
                log(lastFollowError_);
        }
        // With --once nothing more is waited for at the end of the files, so the last batch is
        // closed however young it is. Otherwise it stays open for more records until it is old
        // enough.
        if (options_.once && !moreToRead_)
            batcher_->close();
        else
            batcher_->closeIfOld(Clock::now());
        if (got == 0 && batcher_->ready.empty())
            return progress;
        progress = true;
    }
}

// Each stage a record passes has to be empty: the file, the batch being gathered, the messages
// ready and those in flight. Leaving one out would let --once end with records unsent.
bool Publisher::caughtUp() const
{
    return state_ == State::Connected && batcher_ && !moreToRead_ && !batcher_->gathering() &&
           batcher_->ready.empty() && inFlight_.empty();
}

// One thread does it all, in turns: connect or fill the window, save, deal with a failure, see
// whether to end, then sleep in poll() and let the library work. Failures from anywhere only set
// failed_, and are acted on in this one place.
int Publisher::run(int stopFd)
{
    bool stopping = false;
    Clock::time_point stopDeadline{};
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (state_ == State::Idle && !stopping && now >= nextAttempt_)
            connect();
        if (state_ == State::Connecting && !failed_ && now >= connectDeadline_)
            fail("the broker " + broker_ + " did not answer the connection within " +
                 std::to_string(kConnectTimeout.count()) + " s");
        if (state_ == State::Connected && !failed_ && !stopping)
            fill();
        saveCheckpoint(false);
        if (failed_) {
            if (mosq_ && state_ == State::Connected)
                log(failure_ + "; " + std::to_string(inFlight_.size()) +
                    " messages not acknowledged are sent again from the checkpoint");
            teardown();
            // Forced, so that what was acknowledged since the last timed save is kept before the
            // wait or the exit.
            saveCheckpoint(true);
            failed_ = false;
            if (options_.once || stopping) {
                log(failure_);
                checkpointWriter_.flush();
                // A stop asked for ends with 0 even if the connection failed meanwhile; --once
                // without a stop ends with 1 at its first failure.
                return options_.once && !stopping ? 1 : 0;
            }
            log(failure_ + "; trying again in " + std::to_string(retry_.count()) + " ms");
            nextAttempt_ = Clock::now() + retry_;
            // By default the waits are 500, 1000, 2000, 4000, 8000 and 16000 ms, then 30000 as
            // 32000 is over the limit.
            retry_ = std::min(retry_ * 2, options_.retryMax);
            continue;
        }
        const bool done = options_.once && caughtUp();
        // A stop ends when nothing is in flight, the grace is over or there is no connection.
        // Records read but not sent are simply dropped, as the checkpoint is still before them.
        if (done || (stopping && (inFlight_.empty() || now >= stopDeadline || state_ != State::Connected))) {
            saveCheckpoint(true);
            if (mosq_ && state_ == State::Connected) {
                // A stop says the publisher is offline through its will; a
                // --once run leaves the run's status standing.
                mosquitto_disconnect_v5(mosq_, done ? 0 : MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
                // Pushes out what may still be queued of the disconnect packet, as teardown()
                // closes the socket next.
                mosquitto_loop_write(mosq_, 1);
            }
            teardown();
            checkpointWriter_.flush();
            return 0;
        }

        // poll() skips an entry of -1. stopFd is never read and so stays readable: left in while
        // stopping, it would make each poll() return at once.
        pollfd fds[3] = {{stopping ? -1 : stopFd, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
        if (mosq_) {
            fds[1].fd = mosquitto_socket(mosq_);
            // Asked for only when something waits to be written, as a socket is writable nearly
            // all the time and poll() would not sleep.
            if (mosquitto_want_write(mosq_))
                fds[1].events |= POLLOUT;
        }
        // The folder only while there is room for more in flight: a full
        // window waits for acknowledgements, not for the file.
        const bool room = state_ == State::Connected && !stopping && inFlight_.size() < options_.window;
        // Left out during the read pause: its events are taken away only by the follower's read(),
        // so until then they would wake the loop again and again.
        if (room && follower_ && (moreToRead_ || now >= nextRead_))
            fds[2].fd = follower_->fd();
        // At least one pass a second, whatever else is due: mosquitto_loop_misc() needs regular
        // calls for the keepalive, and the connect and stop deadlines are noticed no more than
        // about a second late.
        Clock::time_point wake = now + std::chrono::seconds(1);
        if (state_ == State::Idle)
            wake = std::min(wake, nextAttempt_);
        if (room && batcher_)
            wake = std::min(wake, batcher_->deadline());
        // Without a descriptor nothing tells of changes in the folder, so it is looked at every
        // pollInterval(). With more to read already, there is no wait.
        if (room && follower_ && (follower_->fd() < 0 || moreToRead_))
            wake = std::min(wake, now + (moreToRead_ ? std::chrono::milliseconds(0) : follower_->pollInterval()));
        if (room && follower_ && !moreToRead_ && now < nextRead_)
            wake = std::min(wake, nextRead_);
        if (checkpointDirty_)
            wake = std::min(wake, checkpointWritten_ + options_.checkpointEvery);
        const int ready = ::poll(fds, 3, milliseconds(wake - now));
        if (ready < 0 && errno != EINTR) {
            log(std::string("poll: ") + std::strerror(errno));
            return 1;
        }
        if (!stopping && (fds[0].revents & POLLIN) != 0) {
            stopping = true;
            stopDeadline = Clock::now() + kStopGrace;
            log("stopping: " + std::to_string(inFlight_.size()) + " messages in flight");
        }
        if (mosq_) {
            int rc = MOSQ_ERR_SUCCESS;
            // A hang-up or error is read as well: the read then returns the code that says why the
            // connection ended.
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                rc = mosquitto_loop_read(mosq_, 16);
            if (rc == MOSQ_ERR_SUCCESS && mosq_ && (fds[1].revents & POLLOUT) != 0)
                rc = mosquitto_loop_write(mosq_, 16);
            // Called also when the socket was quiet, as this is what sends the pings and notices a
            // broker that no longer answers them.
            if (rc == MOSQ_ERR_SUCCESS && mosq_)
                rc = mosquitto_loop_misc(mosq_);
            // A callback may have given its own reason during the calls above, and that one
            // stands.
            if (rc != MOSQ_ERR_SUCCESS && !failed_)
                fail("the connection to " + broker_ + " was lost: " +
                     (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : std::string(mosquitto_strerror(rc))));
        }
    }
}

} // namespace tarvik::publish
