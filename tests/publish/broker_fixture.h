// SPDX-License-Identifier: MIT
// What the broker tests stand on: a Mosquitto broker of the test's own on a
// free port of 127.0.0.1 (never the system's service or its port), a
// subscriber of the test's own that keeps every message in arrival order
// and connects again at once after the broker comes back, tarvik-publish
// as a child process, and the check that every record of every scan log of
// a folder reached the subscriber at least once and in order.
#ifndef TARVIK_TEST_BROKER_FIXTURE_H
#define TARVIK_TEST_BROKER_FIXTURE_H

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brokertest {

struct BrokerOptions {
    bool persistence = false;
    QString user, password; // the publisher's listener wants them when set
    bool tls = false;       // the publisher's listener speaks TLS, certificates made here by openssl
};

// mosquitto -c <its own file>: the publisher's listener on port(), the
// subscriber's, plain and anonymous, on subscriberPort().
class Broker {
public:
    explicit Broker(const BrokerOptions &options);
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // The set-up's failure ("" when none): openssl or mosquitto_passwd.
    const QString &error() const { return error_; }
    bool start();
    bool stop();
    // SIGSTOP: connections stay open, nothing is answered, as over a cut
    // network; then kill() drops what it held.
    void freeze();
    void kill();
    int port() const { return port_; }
    int subscriberPort() const { return subscriberPort_; }
    QString caFile() const { return dir_.filePath(QStringLiteral("ca.pem")); }
    QString output();

private:
    QTemporaryDir dir_;
    QProcess process_;
    int port_ = 0, subscriberPort_ = 0;
    QString error_;
};

struct Received {
    std::string topic;
    std::string payload;
    std::string file, first, last; // the user properties
    bool retained = false;
};

// Subscribes to tarvik/<station>/# (QoS 1) on its own thread; connects
// again every 50 ms while the broker is down.
class Subscriber {
public:
    Subscriber(int port, std::string station);
    ~Subscriber();
    Subscriber(const Subscriber &) = delete;
    Subscriber &operator=(const Subscriber &) = delete;

    // Whether it is subscribed (again) within the time.
    bool waitSubscribed(int timeoutMs = 10000);
    std::vector<Received> messages();
    // The status messages' payloads, in arrival order.
    std::vector<std::string> statuses();

    // For the C library's callbacks.
    void connected(bool ok);
    void subscribed() { subscribed_ = true; }
    void message(Received received);

private:
    void loop();

    const int port_;
    const std::string station_;
    void *mosq_ = nullptr;
    std::atomic<bool> running_{true};
    std::atomic<bool> subscribed_{false};
    std::atomic<bool> connected_{false};
    std::mutex mutex_;
    std::vector<Received> messages_;
    std::thread thread_;
};

// tarvik-publish following folder, with a configuration file of its own
// (private) in configFolder/tarvik/publish.conf, where its checkpoint goes
// too.
class PublisherProcess {
public:
    PublisherProcess(QString configFolder, QString folder);
    ~PublisherProcess();
    bool start(const QStringList &extra = {});
    void kill();
    // SIGTERM, then its exit status; -1 if it did not exit in time.
    int terminate();
    int waitForExit(int timeoutMs);
    QString errors();
    bool waitForErrors(const QString &text, int timeoutMs);

private:
    QString configFolder_, folder_;
    QProcess process_;
    QString errors_;
};

// Writes the publisher's configuration file, mode 0600.
bool writeConfig(const QString &configFolder, const QString &text);

// The check of everything the subscriber received against the scan logs of
// folder: for each file, the records messages of it in arrival order, each
// line equal to the file's line of that sequence number, each message's
// first and last properties its first and last lines'; every record that is
// new (past the highest seen so far) the next one of the file, so that none
// is skipped; and every record of the file seen. complete says whether all
// were seen and each file with a footer has its end status as the latest
// status of it. "" when nothing is wrong (complete or not yet), else the
// first fault.
struct Check {
    QString fault;
    bool complete = false;
    std::uint64_t records = 0, duplicates = 0;
};
Check checkFolder(const QString &folder, const std::vector<Received> &messages);

// Waits until checkFolder() is complete (or, with atLeast, has seen that
// many records) or finds a fault.
Check waitForAll(const QString &folder, Subscriber &subscriber, int timeoutMs, std::uint64_t atLeast = 0);

} // namespace brokertest

#endif
