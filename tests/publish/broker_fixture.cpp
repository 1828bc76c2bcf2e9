// SPDX-License-Identifier: MIT
// The broker tests' broker, subscriber, publisher process and check.
#include "tests/publish/broker_fixture.h"

#include "scanlog/follower.h"
#include "scanlog/scanlog.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <map>
#include <set>
#include <utility>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brokertest {

namespace {

// Binds to port 0 of the loopback address, so the kernel picks an unused port, and reads the
// choice back with getsockname(). Gives 0 when 20 attempts bring no usable port; Broker::start()
// refuses to run with a port_ of 0.
int freePort()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        ::close(fd);
        // Never the standard ports, where a system broker may listen.
        if (port != 0 && port != 1883 && port != 8883)
            return port;
    }
    return 0;
}

// Probes by connecting and closing at once. True says only that something listens on the port; no
// MQTT is spoken.
bool accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Runs a set-up program; its output on failure.
QString runTool(const QString &program, const QStringList &arguments, const QString &folder)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // Three ways to fail: no end within 30 s (or no start at all), a crash, or an exit code other
    // than 0. errorString() tells of the first, the merged output of the last. An empty result
    // means success.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return program + " " + arguments.join(' ') + " failed: " + process.errorString() + " " +
               QString::fromLocal8Bit(process.readAll());
    return {};
}

bool writeText(const QString &path, const QString &text, QFile::Permissions permissions)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(text.toUtf8());
    file.close();
    return file.setPermissions(permissions);
}

constexpr QFile::Permissions kPrivate = QFile::ReadOwner | QFile::WriteOwner;

} // namespace

// ---- the broker ---------------------------------------------------------------

Broker::Broker(const BrokerOptions &options)
{
    port_ = freePort();
    // freePort() has closed its socket by the time it returns, so the kernel may hand out the same
    // port again. The two listeners need different ones.
    do
        subscriberPort_ = freePort();
    while (subscriberPort_ == port_);
    const QString folder = dir_.path();
    const passwd *user = ::getpwuid(::getuid());
    QString conf;
    // As root it would otherwise change to a user that cannot read this
    // folder.
    conf += QStringLiteral("user %1\n").arg(user ? user->pw_name : "root");
    // Makes allow_anonymous and password_file count for the listener they stand under. Without it
    // the publisher's password would be asked of the subscriber too.
    conf += QStringLiteral("per_listener_settings true\n");
    conf += QStringLiteral("log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\n");
    // The folder lives as long as this object, so a broker started again after stop() finds what
    // the one before it saved there.
    if (options.persistence)
        conf += QStringLiteral("persistence true\npersistence_location %1/\nautosave_interval 1\n").arg(folder);
    else
        conf += QStringLiteral("persistence false\n");
    // Opens the publisher's listener. The login and TLS lines that follow belong to it until the
    // next listener line, so the order of these appends matters.
    conf += QStringLiteral("listener %1 127.0.0.1\n").arg(port_);
    if (!options.user.isEmpty()) {
        const QString passwords = dir_.filePath(QStringLiteral("passwords"));
        // The password goes in as an argument (-b), since a prompt would wait for input until
        // runTool() gives up.
        error_ = runTool(QStringLiteral("mosquitto_passwd"), {"-c", "-b", passwords, options.user, options.password},
                         folder);
        QFile::setPermissions(passwords, kPrivate);
        conf += QStringLiteral("allow_anonymous false\npassword_file %1\n").arg(passwords);
    } else {
        conf += QStringLiteral("allow_anonymous true\n");
    }
    // Skipped after a password file failure, so that error_ keeps the first cause.
    if (options.tls && error_.isEmpty()) {
        // A CA of the test's own and a server certificate for 127.0.0.1.
        const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        error_ =
            runTool(QStringLiteral("openssl"),
                    QStringList{"req", "-x509"} + ec +
                        QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=tarvik test CA"},
                    folder);
        // A client that connects to an IP address looks for it among the certificate's alternative
        // names, not in its CN. The signing step below reads this file by -extfile, so it has to
        // exist by then.
        writeText(dir_.filePath(QStringLiteral("server.ext")), QStringLiteral("subjectAltName=IP:127.0.0.1\n"),
                  kPrivate);
        // Each step needs the files of the one before: the CA, then the server's key and request,
        // then the signed certificate. The first failure stops the chain. The relative names
        // resolve in folder, runTool()'s working directory.
        if (error_.isEmpty())
            error_ = runTool(QStringLiteral("openssl"),
                             QStringList{"req"} + ec +
                                 QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
                             folder);
        if (error_.isEmpty())
            error_ = runTool(QStringLiteral("openssl"),
                             {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                              "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
                             folder);
        conf += QStringLiteral("cafile %1/ca.pem\ncertfile %1/server.pem\nkeyfile %1/server.key\n").arg(folder);
    }
    // This line ends the publisher's section, so whatever login or TLS is set above, the
    // subscriber connects plainly and without a password.
    conf += QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\n").arg(subscriberPort_);
    if (!writeText(dir_.filePath(QStringLiteral("mosquitto.conf")), conf, kPrivate))
        error_ = QStringLiteral("cannot write the broker's configuration");
    process_.setProcessChannelMode(QProcess::MergedChannels);
}

Broker::~Broker()
{
    stop();
}

// Succeeds only once both listeners accept connections, so a client may connect right after it. It
// can be called again after stop() or kill(): ports, configuration and certificates stay the same,
// and clients find the broker where it was.
bool Broker::start()
{
    if (!error_.isEmpty() || port_ == 0)
        return false;
    process_.start(QStringLiteral("mosquitto"), {"-c", dir_.filePath(QStringLiteral("mosquitto.conf"))});
    if (!process_.waitForStarted(10000))
        return false;
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        // A broker that exits early, for example because a port is taken, fails here without
        // waiting out the 10 s. qWait() below runs the event loop, through which QProcess learns
        // of the exit.
        if (process_.state() != QProcess::Running)
            return false;
        if (accepts(port_) && accepts(subscriberPort_))
            return true;
        QTest::qWait(20);
    }
    return false;
}

// SIGTERM lets the broker shut down in order. True means that it ended that way or was not
// running, false that it had to be killed. A broker still frozen cannot act on SIGTERM, so it
// takes the full 10 s and then the kill.
bool Broker::stop()
{
    if (process_.state() == QProcess::NotRunning)
        return true;
    process_.terminate();
    if (!process_.waitForFinished(10000)) {
        process_.kill();
        process_.waitForFinished(5000);
        return false;
    }
    return true;
}

void Broker::freeze()
{
    ::kill(static_cast<pid_t>(process_.processId()), SIGSTOP);
}

// SIGKILL also ends a process held by SIGSTOP, and leaves the broker no chance to save its state.
// The wait makes sure the process is gone before start() is called again.
void Broker::kill()
{
    process_.kill();
    process_.waitForFinished(10000);
}

// Takes the output out of the process's buffer, so a second call gives only what came since.
QString Broker::output()
{
    return QString::fromLocal8Bit(process_.readAll());
}

// ---- the subscriber -----------------------------------------------------------

namespace {

// The three callbacks run inside mosquitto_loop(), thus on the subscriber's own thread. self is
// the pointer that the constructor gave to mosquitto_new().
extern "C" void subscriberConnect(mosquitto *, void *self, int rc, int, const mosquitto_property *)
{
    static_cast<Subscriber *>(self)->connected(rc == 0);
}

extern "C" void subscriberSubscribe(mosquitto *, void *self, int, int, const int *, const mosquitto_property *)
{
    static_cast<Subscriber *>(self)->subscribed();
}

extern "C" void subscriberMessage(mosquitto *, void *self, const mosquitto_message *m, const mosquitto_property *props)
{
    // The message and its properties belong to the library and last only for this call, so
    // everything kept is copied.
    Received r;
    r.topic = m->topic;
    r.payload.assign(static_cast<const char *>(m->payload), static_cast<std::size_t>(m->payloadlen));
    r.retained = m->retain;
    for (const mosquitto_property *p = props; p; p = mosquitto_property_next(p)) {
        if (mosquitto_property_identifier(p) != MQTT_PROP_USER_PROPERTY)
            continue;
        char *name = nullptr, *value = nullptr;
        // Hands out allocated copies of both strings, which are freed below. With false for
        // skip_first it reads p itself, so the loop visits each pair once.
        mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, false);
        if (name && value) {
            // Any name other than file and first lands in last. A message without such properties
            // leaves the three strings empty.
            const std::string key(name);
            (key == "file" ? r.file : key == "first" ? r.first : r.last) = value;
        }
        std::free(name);
        std::free(value);
    }
    static_cast<Subscriber *>(self)->message(std::move(r));
}

} // namespace

// Does not connect; loop() does, so the broker may still be down. The thread starts last because
// it uses mosq_ and its callbacks at once.
Subscriber::Subscriber(int port, std::string station) : port_(port), station_(std::move(station))
{
    mosquitto_lib_init();
    // No client id and a clean session: the broker keeps no subscription between connections, so
    // connected() has to subscribe every time.
    auto *mosq = mosquitto_new(nullptr, true, this);
    mosq_ = mosq;
    // User properties exist only from MQTT 5 on; without this the file, first and last of a
    // message would be missing.
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(mosq, subscriberConnect);
    mosquitto_subscribe_v5_callback_set(mosq, subscriberSubscribe);
    mosquitto_message_v5_callback_set(mosq, subscriberMessage);
    thread_ = std::thread([this] { loop(); });
}

// The order counts: the thread uses mosq_ until it is joined, so the client may be destroyed only
// after that.
Subscriber::~Subscriber()
{
    running_ = false;
    thread_.join();
    mosquitto_destroy(static_cast<mosquitto *>(mosq_));
}

void Subscriber::loop()
{
    auto *mosq = static_cast<mosquitto *>(mosq_);
    // True once the connection is made, which is before the broker has accepted the client;
    // connected() hears about that later.
    bool open = false;
    while (running_) {
        if (!open) {
            // Cleared before each attempt, so that waitSubscribed() does not take the subscription
            // of a lost connection for a new one.
            subscribed_ = false;
            open = mosquitto_connect(mosq, "127.0.0.1", port_, 30) == MOSQ_ERR_SUCCESS;
            if (!open) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
        }
        // Waits at most 50 ms for traffic, which also bounds how soon the loop sees running_ turn
        // false. Any error counts as a lost connection and leads to a new one.
        if (mosquitto_loop(mosq, 50, 1) != MOSQ_ERR_SUCCESS) {
            mosquitto_disconnect(mosq);
            open = false;
        }
    }
    if (open)
        mosquitto_disconnect(mosq);
}

void Subscriber::connected(bool ok)
{
    // After a refusal nothing is subscribed, subscribed_ stays false and waitSubscribed() runs
    // into its time limit.
    connected_ = ok;
    if (ok)
        mosquitto_subscribe_v5(static_cast<mosquitto *>(mosq_), nullptr, ("tarvik/" + station_ + "/#").c_str(), 1, 0,
                               nullptr);
}

void Subscriber::message(Received received)
{
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(received));
}

bool Subscriber::waitSubscribed(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!subscribed_ && !deadline.hasExpired())
        QTest::qWait(10);
    return subscribed_;
}

std::vector<Received> Subscriber::messages()
{
    // Gives a copy made under the lock, so the caller can walk it while the subscriber's thread
    // appends.
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::vector<std::string> Subscriber::statuses()
{
    std::vector<std::string> out;
    for (const Received &r : messages()) {
        if (r.topic == "tarvik/" + station_ + "/status")
            out.push_back(r.payload);
    }
    return out;
}

// ---- the publisher ------------------------------------------------------------

bool writeConfig(const QString &configFolder, const QString &text)
{
    return QDir().mkpath(configFolder + "/tarvik") && writeText(configFolder + "/tarvik/publish.conf", text, kPrivate);
}

PublisherProcess::PublisherProcess(QString configFolder, QString folder)
    : configFolder_(std::move(configFolder)), folder_(std::move(folder))
{}

PublisherProcess::~PublisherProcess()
{
    if (process_.state() != QProcess::NotRunning)
        kill();
}

// XDG_CONFIG_HOME leads the program to the test's configuration instead of the user's, and a log
// folder set in the tester's environment is not passed on. After kill() the same object can start
// again with the same files, as the restart test does.
bool PublisherProcess::start(const QStringList &extra)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configFolder_);
    environment.remove(QStringLiteral("TARVIK_SP_LOGDIR"));
    process_.setProcessEnvironment(environment);
    process_.start(QStringLiteral(TARVIK_PUBLISH_PROGRAM), QStringList{"--follow", folder_} + extra);
    return process_.waitForStarted(10000);
}

void PublisherProcess::kill()
{
    process_.kill();
    process_.waitForFinished(10000);
    // Collects what the dead process still had on stderr, before a later start() uses process_
    // again.
    errors();
}

int PublisherProcess::terminate()
{
    process_.terminate();
    return waitForExit(10000);
}

// Gives -1 for a timeout and for an end by a signal alike. QProcess also answers false when it
// already knows the process has ended, so call this while it still runs.
int PublisherProcess::waitForExit(int timeoutMs)
{
    if (!process_.waitForFinished(timeoutMs) || process_.exitStatus() != QProcess::NormalExit)
        return -1;
    return process_.exitCode();
}

// Reading empties the process's buffer, so the text is gathered in errors_. It grows over restarts
// and each call returns all of it.
QString PublisherProcess::errors()
{
    errors_ += QString::fromLocal8Bit(process_.readAllStandardError());
    return errors_;
}

// Searches everything gathered so far, so a text printed earlier, even by a run before a restart,
// matches at once.
bool PublisherProcess::waitForErrors(const QString &text, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!errors().contains(text)) {
        if (deadline.hasExpired())
            return false;
        process_.waitForReadyRead(50);
    }
    return true;
}

// ---- the check ----------------------------------------------------------------

Check checkFolder(const QString &folder, const std::vector<Received> &messages)
{
    // Works in three passes: load every scan log, walk the messages in arrival order against them,
    // then judge completeness. Nothing is kept between calls, so each call needs all messages from
    // the first on.
    Check check;
    // The first next records of log are those already seen; next moves only forward, one record at
    // a time.
    struct FileState {
        tarvik::scanlog::ScanLogFile log;
        std::map<std::uint64_t, std::string> lines; // by sequence number
        std::size_t next = 0;                       // the next record not yet seen
        std::string lastStatus;
    };
    std::map<std::string, FileState> files;
    for (const QString &name : QDir(folder).entryList(QDir::Files)) {
        if (!tarvik::scanlog::scanLogNumber(name.toStdString()))
            continue;
        FileState &state = files[name.toStdString()];
        const std::string path = QDir(folder).filePath(name).toStdString();
        if (!tarvik::scanlog::readFile(path, state.log)) {
            check.fault = "cannot read " + name;
            return check;
        }
        // The raw bytes serve to compare lines exactly as written, not by their parsed values. A
        // record's span has to include its line end, since the message lines below keep theirs.
        QFile file(QString::fromStdString(path));
        file.open(QIODevice::ReadOnly);
        const QByteArray raw = file.readAll();
        for (const auto &record : state.log.records)
            state.lines[record.fields.seq] =
                raw.mid(static_cast<qsizetype>(record.span.offset), static_cast<qsizetype>(record.span.length))
                    .toStdString();
    }
    // The delimiter j is needed because the pattern itself contains a parenthesis followed by a
    // quote, which would end a plain raw string.
    static const QRegularExpression fileField(QStringLiteral(R"j("file":"([^"]*)")j"));
    for (const Received &m : messages) {
        const QString where =
            QStringLiteral("a message of %1 (%2 to %3)")
                .arg(QString::fromStdString(m.file), QString::fromStdString(m.first), QString::fromStdString(m.last));
        // A later status replaces an earlier one of the same file. One that names no file, such as
        // the offline status, changes nothing, so a publisher's end does not hide the run's end.
        if (m.topic.size() > 7 && m.topic.compare(m.topic.size() - 7, 7, "/status") == 0) {
            const auto match = fileField.match(QString::fromStdString(m.payload));
            if (match.hasMatch())
                files[match.captured(1).toStdString()].lastStatus = m.payload;
            continue;
        }
        const auto it = files.find(m.file);
        if (it == files.end()) {
            check.fault = where + " names no scan log of the folder";
            return check;
        }
        FileState &state = it->second;
        std::vector<std::string> lines;
        // Splits the payload and keeps each line end: "a\nb\n" gives "a\n" and "b\n", with at
        // going 0, 2, 4. Text after the last line end is a fault, since a message must carry whole
        // lines.
        for (std::size_t at = 0; at < m.payload.size();) {
            const std::size_t lf = m.payload.find('\n', at);
            if (lf == std::string::npos) {
                check.fault = where + " ends without a line end";
                return check;
            }
            lines.push_back(m.payload.substr(at, lf + 1 - at));
            at = lf + 1;
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            tarvik::scanlog::RecordFields fields;
            double values[tarvik::scanlog::kMaxValues];
            const std::string_view text(lines[i].data(), lines[i].size() - 1);
            if (!tarvik::scanlog::parseRecord(text, values, tarvik::scanlog::kMaxValues, fields)) {
                check.fault = where + " holds a line that is no record: " + QString::fromStdString(lines[i]);
                return check;
            }
            const std::string seq = std::to_string(fields.seq);
            // For a message of one line both conditions apply to that line. The numbers are
            // compared as decimal text.
            if ((i == 0 && seq != m.first) || (i + 1 == lines.size() && seq != m.last)) {
                check.fault = where + ": its first or last property is not its line's, " + QString::fromStdString(seq);
                return check;
            }
            const auto line = state.lines.find(fields.seq);
            if (line == state.lines.end() || line->second != lines[i]) {
                check.fault = where + " holds a line that is not the file's: " + QString::fromStdString(lines[i]);
                return check;
            }
            const auto &records = state.log.records;
            // With seqs 1 to 5 seen, next is 5 and records[5] is seq 6. Seq 6 is new and moves
            // next on; seq 4 is at or below the last one seen and counts as a duplicate; seq 8
            // would skip 6 and 7 and is a fault. A resend of 4, 5, 6 thus gives two duplicates and
            // one new record.
            if (state.next < records.size() && records[state.next].fields.seq == fields.seq) {
                ++state.next;
                ++check.records;
            } else if (state.next > 0 && fields.seq <= records[state.next - 1].fields.seq) {
                ++check.duplicates; // sent again after a crash or an outage
            } else {
                check.fault = where + QStringLiteral(": seq %1 came before seq %2")
                                          .arg(fields.seq)
                                          .arg(state.next < records.size() ? records[state.next].fields.seq : 0);
                return check;
            }
        }
    }
    // Holds until a file disproves it, so a folder without scan logs and without messages is
    // complete. A log without a footer needs only its records seen, so a run still being written
    // can be complete for a moment; wait for the footer first to check a whole run.
    check.complete = true;
    for (const auto &[name, state] : files) {
        if (state.next != state.log.records.size())
            check.complete = false;
        if (state.log.hasFooter && state.log.footer.complete) {
            // The comma closes the number: without it a footer of 35 records would also match a
            // status that says 352.
            const std::string records = "\"records\":" + std::to_string(state.log.footer.records) + ",";
            const bool ended = state.lastStatus.find(R"("state":"stopped")") != std::string::npos ||
                               state.lastStatus.find(R"("state":"ended")") != std::string::npos;
            if (!ended || state.lastStatus.find(records) == std::string::npos)
                check.complete = false;
        }
    }
    return check;
}

Check waitForAll(const QString &folder, Subscriber &subscriber, int timeoutMs, std::uint64_t atLeast)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // The messages are copied before the folder is read, so lines the publisher has sent are
        // already in the files when they are compared.
        Check check = checkFolder(folder, subscriber.messages());
        // atLeast counts distinct records over all files of the folder, without duplicates: after
        // 300 of one log, 350 means 50 of the next.
        const bool enough = atLeast != 0 ? check.records >= atLeast : check.complete;
        // When time runs out the last result is returned as it stands, so the caller has to look
        // at fault, complete or records itself.
        if (!check.fault.isEmpty() || enough || deadline.hasExpired())
            return check;
        QTest::qWait(100);
    }
}

} // namespace brokertest
