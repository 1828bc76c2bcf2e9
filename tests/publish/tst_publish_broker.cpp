// SPDX-License-Identifier: MIT
// tarvik-publish against a real Mosquitto broker of the test's own, with the
// real Tarvik_SP.so writing the scan logs from the simulator: a table of
// faults (the broker stopped for 5 s mid-run, with its persistence off and
// on; the broker frozen as by a cut network, then killed; the publisher
// killed and started again; a run that ends while the broker is down; TLS
// with a CA of the test's own; a wrong password put right), each checked by a subscriber that every record of the run
// arrived at least once and in order, and the run's end status after it. Then a scan log cut back by a full disk,
// written here to control the cut.
#include "tarvik_sp/scan_log_text.h"
#include "tests/publish/broker_fixture.h"
#include "tests/tarvik_sp/driver_harness.h"

#include <QtTest>

#include <fstream>

#include <unistd.h>

using namespace brokertest;

namespace {

const std::string kStation = "bench-test";

enum class Fault { BrokerRestart, BrokerFrozen, PublisherKilled, RunEndsBrokerDown, Tls, WrongPassword };

QString configText(const Broker &broker, const QString &extra = {})
{
    return QStringLiteral("host = 127.0.0.1\nport = %1\nstation = %2\n")
               .arg(broker.port())
               .arg(QString::fromStdString(kStation)) +
           extra;
}

bool writePrivate(const QString &path, const QByteArray &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(text);
    file.close();
    return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

} // namespace

class TestPublishBroker : public QObject {
    Q_OBJECT

private slots:
    void faults_data();
    void faults();
    void cutBackByAFullDisk();
};

void TestPublishBroker::faults_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<bool>("persistence");
    QTest::newRow("broker stopped 5 s mid-run, persistence off") << Fault::BrokerRestart << false;
    QTest::newRow("broker stopped 5 s mid-run, persistence on") << Fault::BrokerRestart << true;
    // What the broker had not acknowledged is sent again.
    QTest::newRow("broker frozen 2 s, then killed") << Fault::BrokerFrozen << false;
    QTest::newRow("publisher SIGKILLed and started again") << Fault::PublisherKilled << false;
    QTest::newRow("the run ends while the broker is down") << Fault::RunEndsBrokerDown << false;
    QTest::newRow("TLS with a CA of its own") << Fault::Tls << false;
    QTest::newRow("a wrong password, then the right one") << Fault::WrongPassword << false;
}

void TestPublishBroker::faults()
{
    QFETCH(Fault, fault);
    QFETCH(bool, persistence);
    BrokerOptions brokerOptions;
    brokerOptions.persistence = persistence;
    brokerOptions.tls = fault == Fault::Tls;
    if (fault == Fault::WrongPassword) {
        brokerOptions.user = QStringLiteral("bench");
        brokerOptions.password = QStringLiteral("right horse battery");
    }
    Broker broker(brokerOptions);
    QVERIFY2(broker.error().isEmpty(), qPrintable(broker.error()));
    QVERIFY2(broker.start(), qPrintable(broker.output()));
    Subscriber subscriber(broker.subscriberPort(), kStation);
    QVERIFY(subscriber.waitSubscribed());

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString config = dir.filePath(QStringLiteral("config"));
    const QString passwordFile = dir.filePath(QStringLiteral("password"));
    QString extra;
    if (fault == Fault::Tls)
        extra = "ca_file = " + broker.caFile() + "\n";
    if (fault == Fault::WrongPassword) {
        QVERIFY(writePrivate(passwordFile, "wrong horse battery\n"));
        extra = "username = bench\npassword_file = " + passwordFile + "\n";
    }
    QVERIFY(writeConfig(config, configText(broker, extra)));

    drivertest::Simulator sim({"--rate", "400", "--channels", "4"});
    QVERIFY(sim.started());
    drivertest::RunFixture run(sim.device());
    PublisherProcess publisher(config, run.logFolder());
    QVERIFY(publisher.start());
    QCOMPARE(run.probe.call("run").result, 1);
    QVERIFY(drivertest::waitForRecords(run.logPath(), 200));

    bool runStopped = false;
    switch (fault) {
    case Fault::BrokerRestart:
        // Records reached the broker before it went.
        QVERIFY(waitForAll(run.logFolder(), subscriber, 10000, 100).records >= 100);
        QVERIFY(broker.stop());
        QTest::qWait(5000);
        QVERIFY2(broker.start(), qPrintable(broker.output()));
        QVERIFY(subscriber.waitSubscribed());
        QVERIFY(publisher.waitForErrors(QStringLiteral("connected again to"), 30000));
        break;
    case Fault::BrokerFrozen:
        QVERIFY(waitForAll(run.logFolder(), subscriber, 10000, 100).records >= 100);
        broker.freeze();
        QTest::qWait(2000);
        broker.kill();
        QVERIFY2(broker.start(), qPrintable(broker.output()));
        QVERIFY(subscriber.waitSubscribed());
        QVERIFY(publisher.waitForErrors(QStringLiteral("connected again to"), 30000));
        // Messages were in flight when it froze.
        QVERIFY2(!publisher.errors().contains(QStringLiteral("; 0 messages not acknowledged")),
                 qPrintable(publisher.errors()));
        break;
    case Fault::PublisherKilled: {
        QVERIFY(waitForAll(run.logFolder(), subscriber, 10000, 100).records >= 100);
        publisher.kill();
        // The broker tells of its end through its will.
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && subscriber.statuses().back() != R"({"state":"offline"})")
            QTest::qWait(20);
        QCOMPARE(subscriber.statuses().back(), std::string(R"({"state":"offline"})"));
        QTest::qWait(1000);
        QVERIFY(publisher.start());
        break;
    }
    case Fault::RunEndsBrokerDown:
        QVERIFY(broker.stop());
        QTest::qWait(1000);
        QCOMPARE(run.probe.call("stop").result, 1);
        QVERIFY(drivertest::waitForFooter(run.logPath()));
        runStopped = true;
        QTest::qWait(2000);
        QVERIFY2(broker.start(), qPrintable(broker.output()));
        QVERIFY(subscriber.waitSubscribed());
        break;
    case Fault::Tls:
        QVERIFY(publisher.waitForErrors(QStringLiteral("(TLS)"), 5000));
        break;
    case Fault::WrongPassword: {
        // A clear error, and tries again later each time.
        const QString refused =
            QStringLiteral("refused the connection: Not authorized (check username and password_file in "
                           "the configuration); trying again in %1 ms");
        QVERIFY2(publisher.waitForErrors(refused.arg(2000), 10000), qPrintable(publisher.errors()));
        QVERIFY(publisher.errors().contains(refused.arg(500)));
        QVERIFY(publisher.errors().contains(refused.arg(1000)));
        QVERIFY(!publisher.errors().contains(QStringLiteral("horse")));
        QVERIFY(checkFolder(run.logFolder(), subscriber.messages()).records == 0);
        QVERIFY(writePrivate(passwordFile, "right horse battery\n"));
        QVERIFY(publisher.waitForErrors(QStringLiteral("connected to"), 10000));
        break;
    }
    }
    if (!runStopped) {
        QTest::qWait(1000);
        QCOMPARE(run.probe.call("stop").result, 1);
        QVERIFY(drivertest::waitForFooter(run.logPath()));
    }

    const Check check = waitForAll(run.logFolder(), subscriber, 30000);
    QVERIFY2(check.fault.isEmpty(), qPrintable(check.fault));
    QVERIFY2(
        check.complete,
        qPrintable(
            QStringLiteral("%1 records of the run arrived; publisher: %2").arg(check.records).arg(publisher.errors())));
    QVERIFY(check.records > 600);
    const std::vector<std::string> statuses = subscriber.statuses();
    QVERIFY(QByteArray::fromStdString(statuses.back()).startsWith(R"({"state":"stopped","file":"ScanLog_1.txt")"));
    QVERIFY(std::find_if(statuses.begin(), statuses.end(), [](const std::string &s) {
                return s.find(R"("state":"running","file":"ScanLog_1.txt")") != std::string::npos;
            }) != statuses.end());

    // A stop says the publisher is offline; the checkpoint is at the end.
    QCOMPARE(publisher.terminate(), 0);
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && subscriber.statuses().back() != R"({"state":"offline"})")
        QTest::qWait(20);
    QCOMPARE(subscriber.statuses().back(), std::string(R"({"state":"offline"})"));
    QFile checkpoint(config + "/tarvik/publish.checkpoint");
    QVERIFY(checkpoint.open(QIODevice::ReadOnly));
    QVERIFY(checkpoint.readAll().contains("offset " + QByteArray::number(QFileInfo(run.logPath()).size()) + "\n"));
    QCOMPARE(run.probe.finish(), 0);
}

void TestPublishBroker::cutBackByAFullDisk()
{
    // The writer's disk filled in the middle of a line: it cut the file back
    // to its last whole record and wrote its footer there. Then the disk
    // filled once more while the broker was down. Nothing of the half lines
    // reaches the broker, every whole record does, and the run's end does.
    namespace sp = tarvik::sp;
    Broker broker({});
    QVERIFY(broker.start());
    Subscriber subscriber(broker.subscriberPort(), kStation);
    QVERIFY(subscriber.waitSubscribed());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString config = dir.filePath(QStringLiteral("config"));
    const QString logs = dir.filePath(QStringLiteral("logs"));
    QVERIFY(QDir().mkpath(logs));
    QVERIFY(writeConfig(config, configText(broker)));
    const auto record = [](std::uint64_t seq) {
        return "2025-03-01T14:05:09.051+01:00," + std::to_string(seq) + "," + std::to_string(seq * 10) + ",1.5,-2\n";
    };
    const auto footer = [](std::uint64_t records) {
        sp::LogFooter f;
        f.ended = "2025-03-01T14:05:10.002+01:00";
        f.end = sp::RunEnd::LogFailed;
        f.reason = "No space left on device";
        f.records = records;
        return sp::formatFooter(f);
    };
    const auto append = [](const QString &path, const std::string &text) {
        std::ofstream(path.toStdString(), std::ios::app | std::ios::binary) << text;
    };
    const auto cut = [](const QString &path, std::uint64_t size) {
        return ::truncate(path.toLocal8Bit().constData(), static_cast<off_t>(size)) == 0;
    };

    PublisherProcess publisher(config, logs);
    QVERIFY(publisher.start());
    // Run 1: 300 records and half of the next, cut back while the publisher
    // reads it.
    const QString first = logs + "/ScanLog_1.txt";
    std::string text =
        sp::formatHeader({"2025-03-01T14:05:09.042+01:00", "COM1", "/dev/pts/3", "TARVIK,SP-SIM4,1,1", 0}) +
        sp::formatColumnNames(2);
    for (std::uint64_t seq = 1; seq <= 300; ++seq)
        text += record(seq);
    append(first, text + record(301).substr(0, 25));
    Check check = waitForAll(logs, subscriber, 10000, 300);
    QCOMPARE(check.records, std::uint64_t{300});
    QVERIFY(cut(first, text.size()));
    QVERIFY(publisher.waitForErrors(QStringLiteral("ScanLog_1.txt was cut back to %1 bytes").arg(text.size()), 10000));
    append(first, footer(300));

    // Run 2, its cut and footer while the broker is down.
    const QString second = logs + "/ScanLog_2.txt";
    std::string text2 = text.substr(0, text.find(record(1)));
    for (std::uint64_t seq = 1; seq <= 50; ++seq)
        text2 += record(seq);
    append(second, text2);
    QCOMPARE(waitForAll(logs, subscriber, 10000, 350).records, std::uint64_t{350});
    QVERIFY(broker.stop());
    append(second, record(51) + record(52) + record(53).substr(0, 10));
    QVERIFY(cut(second, text2.size() + 2 * record(51).size()));
    append(second, footer(52));
    QVERIFY(broker.start());
    QVERIFY(subscriber.waitSubscribed());

    check = waitForAll(logs, subscriber, 30000);
    QVERIFY2(check.fault.isEmpty(), qPrintable(check.fault));
    QVERIFY2(check.complete, qPrintable(publisher.errors()));
    QCOMPARE(check.records, std::uint64_t{352});
    const std::string status = subscriber.statuses().back();
    QVERIFY2(status.find(R"("state":"ended","file":"ScanLog_2.txt")") != std::string::npos, status.c_str());
    QVERIFY(status.find(R"("reason":"No space left on device","records":52,)") != std::string::npos);
    QCOMPARE(publisher.terminate(), 0);
}

QTEST_GUILESS_MAIN(TestPublishBroker)
#include "tst_publish_broker.moc"
