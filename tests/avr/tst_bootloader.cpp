// SPDX-License-Identifier: MIT
// The firmware on a board with a real bootloader, as it comes to a user:
// avrdude writes it through the bootloader with the README's own command
// line, reads it back, and the firmware then starts through the
// bootloader's reset on open, for a raw host and for the real driver
// library. Every row starts from a board that holds only its bootloader.
#include "tests/avr/board_host.h"
#include "tests/avr/intel_hex.h"
#include "tests/avr/log_check.h"
#include "tests/tarvik_sp/driver_harness.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace avrtest;

namespace {

enum class Action {
    Signature,      // avrdude -n: the bootloader answers for the chip
    Write,          // the README's command: written and verified
    ReadBack,       // what avrdude reads equals both images
    SilentHost,     // a host that sends nothing gets one sign-on line
    IdentifyAtOpen, // a *IDN? at once starts the firmware sooner, swallowed
    Library,        // the real driver library starts, logs and stops a run
};

// avrdude through the bootloader, given its arguments after -P DEVICE.
struct Avrdude {
    int exitCode = -1;
    QString output;
};

Avrdude runAvrdude(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(TARVIK_AVRDUDE), arguments);
    Avrdude result;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        result.output = QStringLiteral("avrdude did not finish in 60 s: ") + QString::fromLocal8Bit(process.readAll());
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = QString::fromLocal8Bit(process.readAll());
    return result;
}

// The flashing line of the README, for this board: its device, the
// bootloader's baud rate and the build's .hex put in for the example's.
QStringList readmeFlashCommand(const QString &device, int baud, QString &why)
{
    QFile readme(QStringLiteral(TARVIK_README));
    if (!readme.open(QIODevice::ReadOnly)) {
        why = QStringLiteral("cannot read ") + readme.fileName();
        return {};
    }
    const QStringList lines = QString::fromUtf8(readme.readAll()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (!line.startsWith(QLatin1String("avrdude ")) || !line.contains(QLatin1String("flash:w:")))
            continue;
        QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        words.removeFirst();
        for (int i = 0; i < words.size(); ++i) {
            if (words[i] == QLatin1String("-P") && i + 1 < words.size())
                words[i + 1] = device;
            if (words[i] == QLatin1String("-b") && i + 1 < words.size())
                words[i + 1] = QString::number(baud);
            words[i].replace(QLatin1String("build/firmware/avr/tarvik-avr.hex"), QStringLiteral(TARVIK_AVR_HEX));
        }
        return words;
    }
    why = QStringLiteral("the README has no line \"avrdude ... flash:w:...\"");
    return {};
}

QStringList avrdudeOptions(const QString &device, int baud)
{
    return {QStringLiteral("-p"),      QStringLiteral("atmega328p"), QStringLiteral("-c"),
            QStringLiteral("arduino"), QStringLiteral("-P"),         device,
            QStringLiteral("-b"),      QString::number(baud)};
}

// The ms of an "application started" event's detail.
int startedAfterMs(const QString &detail)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d+) ms after the opening$"));
    const QRegularExpressionMatch match = pattern.match(detail);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// Differences of an image read back from one written, at the written
// image's addresses.
QString compareImages(const HexImage &written, const HexImage &read, const char *what)
{
    for (const auto &[address, byte] : written.bytes) {
        const auto found = read.bytes.find(address);
        if (found == read.bytes.end())
            return QStringLiteral("%1: 0x%2 was not read back").arg(what).arg(address, 4, 16, QLatin1Char('0'));
        if (found->second != byte)
            return QStringLiteral("%1: 0x%2 reads 0x%3, not 0x%4")
                .arg(what)
                .arg(address, 4, 16, QLatin1Char('0'))
                .arg(found->second, 2, 16, QLatin1Char('0'))
                .arg(byte, 2, 16, QLatin1Char('0'));
    }
    return {};
}

} // namespace

Q_DECLARE_METATYPE(Action)

class Bootloader : public QObject {
    Q_OBJECT

private slots:
    void imagesFit_data();
    void imagesFit();
    void actions_data();
    void actions();

private: // NOLINT(readability-redundant-access-specifiers): the ones above are slots
    void flash(Board &board, int baud);
};

void Bootloader::imagesFit_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<bool>("fits");
    QTest::addColumn<QString>("why");

    QTest::newRow("optiboot built here") << QStringLiteral(TARVIK_OPTIBOOT) << true << QString();
    QTest::newRow("ATmegaBOOT as shipped") << QStringLiteral(TARVIK_ATMEGABOOT) << true << QString();
    QTest::newRow("optiboot as shipped") << QStringLiteral(TARVIK_OPTIBOOT_SHIPPED) << false
                                         << QStringLiteral("past the end of flash");
}

void Bootloader::imagesFit()
{
    QFETCH(QString, image);
    QFETCH(bool, fits);
    QFETCH(QString, why);
    HexImage bytes;
    std::string error;
    QVERIFY2(readIntelHex(image.toStdString(), bytes, error), error.c_str());
    std::string reason;
    QCOMPARE(bootloaderFits(bytes, reason), fits);
    QVERIFY2(QString::fromStdString(reason).contains(why), reason.c_str());
}

void Bootloader::actions_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<int>("baud");
    // Simulated time from the opening to the firmware's start when the
    // host sends a *IDN? at once, at most.
    QTest::addColumn<int>("identifyStartMs");
    QTest::addColumn<Action>("action");

    const struct {
        const char *name;
        const char *image;
        int baud;
        int identifyStartMs;
    } bootloaders[] = {
        // Gives up at the first byte that is not its protocol's, through
        // its watchdog at 16 ms.
        {"optiboot", TARVIK_OPTIBOOT, 115200, 50},
        // Gives up after a few such bytes.
        {"ATmegaBOOT", TARVIK_ATMEGABOOT, 57600, 500},
    };
    const struct {
        const char *name;
        Action action;
    } actions[] = {
        {"signature", Action::Signature},          {"write and verify", Action::Write},
        {"read back", Action::ReadBack},           {"silent host", Action::SilentHost},
        {"*IDN? at open", Action::IdentifyAtOpen}, {"driver library", Action::Library},
    };
    for (const auto &bootloader : bootloaders) {
        for (const auto &action : actions)
            QTest::addRow("%s, %s", bootloader.name, action.name)
                << QString::fromLatin1(bootloader.image) << bootloader.baud << bootloader.identifyStartMs
                << action.action;
    }
}

// The README's command line through the board's bootloader.
void Bootloader::flash(Board &board, int baud)
{
    QString why;
    const QStringList command = readmeFlashCommand(board.device(), baud, why);
    QVERIFY2(!command.isEmpty(), qPrintable(why));
    const Avrdude written = runAvrdude(command);
    QVERIFY2(written.exitCode == 0, qPrintable(written.output));
    QVERIFY2(written.output.contains(QLatin1String("bytes of flash verified")), qPrintable(written.output));
    QVERIFY(board.waitForEvent(QStringLiteral("host left")));
    // Left by avrdude, the bootloader starts the new firmware by itself
    // (optiboot 16 ms after avrdude's last command, ATmegaBOOT when its wait
    // runs out). That start, timed from avrdude's opening, is taken here:
    // left for the next host, it would be taken for that host's whenever
    // the host opens the port late, as on a loaded machine.
    QVERIFY(board.waitForEvent(QStringLiteral("application started")));
}

void Bootloader::actions()
{
    QFETCH(QString, image);
    QFETCH(int, baud);
    QFETCH(int, identifyStartMs);
    QFETCH(Action, action);

    Board board({QStringLiteral("--bootloader"), image});
    QVERIFY2(board.started(), qPrintable(board.errors()));

    if (action == Action::Signature) {
        const Avrdude read = runAvrdude(avrdudeOptions(board.device(), baud) << QStringLiteral("-n"));
        QVERIFY2(read.exitCode == 0, qPrintable(read.output));
        QVERIFY2(read.output.contains(QLatin1String("signature = 0x1e950f")), qPrintable(read.output));
        return;
    }
    flash(board, baud);
    if (QTest::currentTestFailed())
        return;

    switch (action) {
    case Action::Signature:
    case Action::Write:
        break;
    case Action::ReadBack: {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("read.hex"));
        const Avrdude read = runAvrdude(avrdudeOptions(board.device(), baud)
                                        << QStringLiteral("-U") << QStringLiteral("flash:r:%1:i").arg(path));
        QVERIFY2(read.exitCode == 0, qPrintable(read.output));
        HexImage back;
        HexImage application;
        HexImage bootloader;
        std::string error;
        QVERIFY2(readIntelHex(path.toStdString(), back, error), error.c_str());
        QVERIFY2(readIntelHex(TARVIK_AVR_HEX, application, error), error.c_str());
        QVERIFY2(readIntelHex(image.toStdString(), bootloader, error), error.c_str());
        QString wrong = compareImages(application, back, "the firmware");
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        wrong = compareImages(bootloader, back, "the bootloader");
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        break;
    }
    case Action::SilentHost: {
        Host host;
        QVERIFY(host.open(board.device()));
        QString started;
        QVERIFY(board.waitForEvent(QStringLiteral("application started"), kWaitMs, &started));
        // Held for the bootloader's whole wait, and still well inside the
        // driver library's 2.5 s for the identity.
        const int startMs = startedAfterMs(started);
        QVERIFY2(startMs > 500 && startMs < 2000, qPrintable(started));
        QByteArray line;
        QVERIFY(host.nextLine(line, kWaitMs));
        QCOMPARE(line, QByteArray(kIdentity));
        // Nothing else came from the bootloader or a second start: the next
        // line is the answer to this.
        QCOMPARE(host.command("*IDN?"), QByteArray(kIdentity));
        QVERIFY2(host.others.isEmpty() && host.identities.isEmpty() && host.records.isEmpty(),
                 host.others.join(" | ").constData());
        break;
    }
    case Action::IdentifyAtOpen: {
        Host host;
        QVERIFY(host.open(board.device()));
        host.send("*IDN?");
        QString started;
        QVERIFY(board.waitForEvent(QStringLiteral("application started"), kWaitMs, &started));
        const int startMs = startedAfterMs(started);
        QVERIFY2(startMs >= 0 && startMs <= identifyStartMs, qPrintable(started));
        // The firmware's own line at its start, unasked.
        QByteArray line;
        QVERIFY(host.nextLine(line, kWaitMs));
        QCOMPARE(line, QByteArray(kIdentity));
        // The *IDN? went to the bootloader: no answer to it comes before
        // the answer to the next command.
        QCOMPARE(host.command("STOP"), QByteArray("OK STOP"));
        QVERIFY2(host.identities.isEmpty() && host.others.isEmpty(), host.others.join(" | ").constData());
        break;
    }
    case Action::Library: {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        drivertest::Probe probe(drivertest::probeEnvironment(board.device(), folder.path()));
        QVERIFY(probe.started());
        QCOMPARE(probe.call(QStringLiteral("avg 3")).result, 1);
        QCOMPARE(probe.call(QStringLiteral("run")).result, 1);
        const QString log = folder.filePath(QStringLiteral("ScanLog_1.txt"));
        QVERIFY(drivertest::waitForRecords(log, 50));
        QCOMPARE(probe.call(QStringLiteral("stop")).result, 1);
        QVERIFY(drivertest::waitForFooter(log));
        checkLog(log, 3, QStringLiteral("stopped"), 1);
        break;
    }
    }
}

QTEST_GUILESS_MAIN(Bootloader)
#include "tst_bootloader.moc"
