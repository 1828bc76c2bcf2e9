// SPDX-License-Identifier: MIT
// The firmware on the simulated board, driven by a minimal host of the
// test's own: its answers to every kind of line, its records against the
// fed waveforms, averaging changed during a run, the rate with the long
// counters of a run of days, floods of commands during a run, a host that
// vanished mid-run, and the reset when the port is opened.
#include "tests/avr/board_host.h"

#include <QTest>

#include <memory>

using namespace avrtest;

namespace {

// A board that resets when its port is opened, with the usual second of
// bootloader silence.
const QStringList kResetOnOpen{QStringLiteral("--reset-on-open")};

} // namespace

class Firmware : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void answers_data();
    void answers();
    void runs_data();
    void runs();
    void averagingDuringARun_data();
    void averagingDuringARun();
    void longCounters_data();
    void longCounters();
    void aFloodOfCommandsDuringARun_data();
    void aFloodOfCommandsDuringARun();
    void aNewHostAfterOneThatVanishedMidRun_data();
    void aNewHostAfterOneThatVanishedMidRun();
    void resetOnOpenLosesWhatTheHostSendsAtOnce();
    void aWatchdogLeftOnByTheBootloader();

private: // NOLINT(readability-redundant-access-specifiers): the ones above are slots
    std::unique_ptr<Board> idleBoard_;
    Host idleHost_;
};

void Firmware::initTestCase()
{
    idleBoard_ = std::make_unique<Board>();
    QVERIFY2(idleBoard_->started(), qPrintable(idleBoard_->errors()));
    QVERIFY(idleHost_.open(idleBoard_->device()));
}

void Firmware::answers_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("answer");

    const QByteArray zeros(70, '0');
    const QByteArray longLine(1024, 'X');
    QTest::newRow("identify") << QByteArray("*IDN?\r\n") << QByteArray(kIdentity);
    QTest::newRow("identify, bare LF") << QByteArray("*IDN?\n") << QByteArray(kIdentity);
    QTest::newRow("empty lines are ignored") << QByteArray("\r\n\n*IDN?\r\n") << QByteArray(kIdentity);
    QTest::newRow("average 1") << QByteArray("AVG 1\r\n") << QByteArray("OK AVG 1");
    QTest::newRow("average 10, the most") << QByteArray("AVG 10\r\n") << QByteArray("OK AVG 10");
    QTest::newRow("average with a plus") << QByteArray("AVG +4\r\n") << QByteArray("OK AVG +4");
    QTest::newRow("digits past the echo") << "AVG " + zeros + "5\r\n"
                                          << "OK " + ("AVG " + zeros).left(64);
    QTest::newRow("average 0") << QByteArray("AVG 0\r\n") << QByteArray("ERR AVG 0 range");
    QTest::newRow("average 11") << QByteArray("AVG 11\r\n") << QByteArray("ERR AVG 11 range");
    QTest::newRow("average 1000") << QByteArray("AVG 1000\r\n") << QByteArray("ERR AVG 1000 range");
    QTest::newRow("average huge") << QByteArray("AVG 99999999999999999999\r\n")
                                  << QByteArray("ERR AVG 99999999999999999999 range");
    QTest::newRow("average negative") << QByteArray("AVG -3\r\n") << QByteArray("ERR AVG -3 range");
    QTest::newRow("average minus zero") << QByteArray("AVG -0\r\n") << QByteArray("ERR AVG -0 range");
    QTest::newRow("average not a number") << QByteArray("AVG x\r\n") << QByteArray("ERR AVG x syntax");
    QTest::newRow("average of nothing") << QByteArray("AVG \r\n") << QByteArray("ERR AVG  syntax");
    QTest::newRow("average, a sign only") << QByteArray("AVG -\r\n") << QByteArray("ERR AVG - syntax");
    QTest::newRow("average with a fraction") << QByteArray("AVG 2.5\r\n") << QByteArray("ERR AVG 2.5 syntax");
    QTest::newRow("average, trailing space") << QByteArray("AVG 5 \r\n") << QByteArray("ERR AVG 5  syntax");
    QTest::newRow("stop when idle") << QByteArray("STOP\r\n") << QByteArray("OK STOP");
    QTest::newRow("unknown") << QByteArray("FOO\r\n") << QByteArray("ERR FOO unknown command");
    QTest::newRow("lower case") << QByteArray("run\r\n") << QByteArray("ERR run unknown command");
    QTest::newRow("AVG without its space") << QByteArray("AVG\r\n") << QByteArray("ERR AVG unknown command");
    QTest::newRow("1024 bytes, echo cut to 64") << longLine + "\r\n"
                                                << "ERR " + longLine.left(64) + " unknown command";
    QTest::newRow("1025 bytes") << longLine + "X\r\n" << QByteArray("ERR bad line");
    QTest::newRow("control byte") << QByteArray("RU\x01N\r\n") << QByteArray("ERR bad line");
    QTest::newRow("byte above 0x7E") << QByteArray("RUN\xff\r\n") << QByteArray("ERR bad line");
    QTest::newRow("CR inside a line") << QByteArray("ST\rOP\r\n") << QByteArray("ERR bad line");
}

void Firmware::answers()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, answer);
    // Sent as given, line ends included: some rows are about the line end.
    idleHost_.sendRaw(sent);
    QByteArray got;
    QVERIFY(idleHost_.nextLine(got, kWaitMs));
    QCOMPARE(got, answer);
}

void Firmware::runs_data()
{
    QTest::addColumn<QByteArray>("averaging"); // sent before RUN, if any
    QTest::addColumn<int>("average");

    QTest::newRow("default averaging") << QByteArray() << 1;
    QTest::newRow("average 3") << QByteArray("AVG 3") << 3;
    QTest::newRow("average 10") << QByteArray("AVG 10") << 10;
}

void Firmware::runs()
{
    QFETCH(QByteArray, averaging);
    QFETCH(int, average);
    Board board;
    QVERIFY2(board.started(), qPrintable(board.errors()));
    Host host;
    QVERIFY(host.open(board.device()));

    QCOMPARE(host.command("*IDN?"), QByteArray(kIdentity));
    if (!averaging.isEmpty())
        QCOMPARE(host.command(averaging), "OK " + averaging);
    QCOMPARE(host.command("RUN"), QByteArray("OK RUN"));
    // A second and a half: the staircase climbs seven steps, the sine
    // goes most of the way round.
    QVERIFY(host.collect(150));
    QCOMPARE(host.command("STOP"), QByteArray("OK STOP"));
    QCOMPARE(host.records.first().seq, quint64{1});
    const QString wrong = checkStretch(host.records, average);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    QVERIFY2(host.others.isEmpty(), host.others.join(" | ").constData());

    // Nothing after the OK: the records on their way came before it.
    QByteArray late;
    QVERIFY2(!host.nextLine(late, 300), late.constData());
}

void Firmware::averagingDuringARun_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<QByteArray>("change");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("after");

    QTest::newRow("accepted") << 2 << QByteArray("AVG 5") << QByteArray("OK AVG 5") << 5;
    QTest::newRow("accepted, back to 1") << 4 << QByteArray("AVG 1") << QByteArray("OK AVG 1") << 1;
    QTest::newRow("out of range") << 2 << QByteArray("AVG 11") << QByteArray("ERR AVG 11 range") << 2;
    QTest::newRow("not a number") << 3 << QByteArray("AVG five") << QByteArray("ERR AVG five syntax") << 3;
}

void Firmware::averagingDuringARun()
{
    QFETCH(int, before);
    QFETCH(QByteArray, change);
    QFETCH(QByteArray, answer);
    QFETCH(int, after);
    Board board;
    QVERIFY2(board.started(), qPrintable(board.errors()));
    Host host;
    QVERIFY(host.open(board.device()));

    const QByteArray first = "AVG " + QByteArray::number(before);
    QCOMPARE(host.command(first), "OK " + first);
    QCOMPARE(host.command("RUN"), QByteArray("OK RUN"));
    QVERIFY(host.collect(40));
    QCOMPARE(host.command(change), answer);
    const int boundary = static_cast<int>(host.records.size());
    QVERIFY(host.collect(60));
    QCOMPARE(host.command("STOP"), QByteArray("OK STOP"));

    const QList<Record> old = host.records.mid(0, boundary);
    const QList<Record> fresh = host.records.mid(boundary);
    QString wrong = checkStretch(old, before);
    QVERIFY2(wrong.isEmpty(), qPrintable("before the answer: " + wrong));
    if (after == before) {
        // A refused value changes nothing, not even the records' pace.
        wrong = checkStretch(host.records, before);
        QVERIFY2(wrong.isEmpty(), qPrintable("across the refusal: " + wrong));
        return;
    }
    // Every record after the OK has the new averaging; the first may come
    // a period late, as its block began with the command.
    wrong = checkStretch(fresh, after);
    QVERIFY2(wrong.isEmpty(), qPrintable("after the answer: " + wrong));
    QCOMPARE(fresh.first().seq, old.last().seq + 1);
    const quint64 pause = fresh.first().ms - old.last().ms;
    QVERIFY2(pause == 10 || pause == 20, qPrintable(QString::number(pause)));
}

void Firmware::longCounters_data()
{
    QTest::addColumn<quint64>("seq"); // the run's first sequence number
    QTest::addColumn<quint64>("ms");  // what the clock is moved on by

    // Sequence numbers and clock readings of these lengths come after
    // about 3 hours, 1 day, 4 months, and never.
    QTest::newRow("7 and 8 digits") << quint64{1000000} << quint64{10000000};
    QTest::newRow("8 and 8 digits") << quint64{10000000} << quint64{90000000};
    QTest::newRow("10 and 10 digits") << quint64{1000000000} << quint64{1000000000};
    QTest::newRow("20 and 20 digits") << quint64{10000000000000000000u} << quint64{10000000000000000000u};
}

// At the most averaging, records keep 100 a second and their values keep
// the tick however long their numbers have grown.
void Firmware::longCounters()
{
    QFETCH(quint64, seq);
    QFETCH(quint64, ms);
    Board board({QStringLiteral("--preset-counters"), QStringLiteral("%1,%2").arg(seq).arg(ms)});
    QVERIFY2(board.started(), qPrintable(board.errors()));
    Host host;
    QVERIFY(host.open(board.device()));

    QCOMPARE(host.command("AVG 10"), QByteArray("OK AVG 10"));
    QCOMPARE(host.command("RUN"), QByteArray("OK RUN"));
    QVERIFY(host.collect(200));
    QCOMPARE(host.command("STOP"), QByteArray("OK STOP"));
    QCOMPARE(host.records.first().seq, seq);
    QVERIFY2(host.records.first().ms >= ms, qPrintable(QString::number(host.records.first().ms)));
    const QString wrong = checkStretch(host.records, 10, Gaps::None, ms);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

void Firmware::aFloodOfCommandsDuringARun_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("answer"); // to each line that came whole

    // Answers longer than the lines: the firmware falls behind the host,
    // its receive buffer overflows and its writes block.
    QTest::newRow("AVG 10 again and again") << QByteArray("AVG 10") << 1500 << QByteArray("OK AVG 10");
    const QByteArray unknown(64, 'X');
    QTest::newRow("64-byte unknown commands") << unknown << 200 << "ERR " + unknown + " unknown command";
}

// Bytes lost on the way in cost exactly the lines they were part of, and
// the records keep their schedule while the firmware's writes block: any
// that could not be sent in time are dropped, leaving a gap.
void Firmware::aFloodOfCommandsDuringARun()
{
    QFETCH(QByteArray, line);
    QFETCH(int, count);
    QFETCH(QByteArray, answer);
    Board board;
    QVERIFY2(board.started(), qPrintable(board.errors()));
    Host host;
    QVERIFY(host.open(board.device()));

    QCOMPARE(host.command("AVG 10"), QByteArray("OK AVG 10"));
    QCOMPARE(host.command("RUN"), QByteArray("OK RUN"));
    QVERIFY(host.collect(20));
    QByteArray flood;
    for (int i = 0; i < count; ++i)
        flood += line + "\r\n";
    host.sendRaw(flood);
    // The *IDN? after the flood may itself be cut; it is asked until it
    // comes through whole.
    QByteArray identity;
    for (int attempt = 0; attempt < 5 && identity.isEmpty(); ++attempt)
        identity = host.command("*IDN?", 3000);
    QCOMPARE(identity, QByteArray(kIdentity));
    QVERIFY(host.collect(20));
    QCOMPARE(host.command("STOP"), QByteArray("OK STOP"));

    const QString wrong = checkStretch(host.records, 10, Gaps::Allowed);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));

    int whole = 0;
    int bad = 0;
    for (const QByteArray &got : std::as_const(host.others)) {
        if (got == answer)
            ++whole;
        else if (got == "ERR bad line")
            ++bad;
        else
            QFAIL(qPrintable(QStringLiteral("an answer to no line that was sent: ") + QString::fromLatin1(got)));
    }
    // Both kinds, or the flood did not overflow the firmware's buffer.
    QVERIFY2(whole > 0 && bad > 0, qPrintable(QStringLiteral("%1 whole, %2 bad").arg(whole).arg(bad)));
}

void Firmware::aNewHostAfterOneThatVanishedMidRun_data()
{
    QTest::addColumn<bool>("resetOnOpen");

    QTest::newRow("board keeps running") << false;
    QTest::newRow("board resets on open") << true;
}

void Firmware::aNewHostAfterOneThatVanishedMidRun()
{
    QFETCH(bool, resetOnOpen);
    Board board(resetOnOpen ? kResetOnOpen : QStringList{});
    QVERIFY2(board.started(), qPrintable(board.errors()));

    Host gone;
    QVERIFY(gone.open(board.device()));
    QCOMPARE(gone.command("*IDN?"), QByteArray(kIdentity));
    QCOMPARE(gone.command("AVG 3"), QByteArray("OK AVG 3"));
    QCOMPARE(gone.command("RUN"), QByteArray("OK RUN"));
    QVERIFY(gone.collect(30));
    const Record lastSeen = gone.records.last();
    // Killed: the port is closed with no STOP. The next program opens it
    // once the board has seen the port closed, as it would on the wire.
    gone.close();
    QVERIFY(board.waitForEvent(QStringLiteral("host left")));

    Host host;
    QVERIFY(host.open(board.device()));
    QCOMPARE(host.command("*IDN?"), QByteArray(kIdentity));
    QCOMPARE(host.command("RUN"), QByteArray("OK RUN"));
    const QList<Record> stale = host.records;
    host.records.clear();
    QVERIFY(host.collect(50));
    QCOMPARE(host.command("STOP"), QByteArray("OK STOP"));

    QCOMPARE(host.records.first().seq, quint64{1});
    if (resetOnOpen) {
        // A fresh start: nothing streaming, the clock from zero again, and
        // the averaging back at its default.
        QVERIFY(stale.isEmpty());
        QVERIFY(host.records.first().ms < lastSeen.ms);
        const QString wrong = checkStretch(host.records, 1);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    } else {
        // The abandoned run went on until the new RUN began afresh.
        QVERIFY(!stale.isEmpty());
        QVERIFY(stale.first().seq > lastSeen.seq);
        QVERIFY(host.records.first().ms > lastSeen.ms);
        const QString wrong = checkStretch(host.records, 3);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }
}

void Firmware::resetOnOpenLosesWhatTheHostSendsAtOnce()
{
    Board board(kResetOnOpen);
    QVERIFY2(board.started(), qPrintable(board.errors()));
    Host host;
    QVERIFY(host.open(board.device()));
    host.send("*IDN?");

    // The firmware's own identity line when it boots, unasked.
    QByteArray line;
    QVERIFY(host.nextLine(line, kWaitMs));
    QCOMPARE(line, QByteArray(kIdentity));
    // The *IDN? went to the bootloader: no second identity follows.
    QVERIFY2(!host.nextLine(line, 500), line.constData());
    QCOMPARE(host.command("*IDN?"), QByteArray(kIdentity));
}

// A bootloader may start the firmware with the watchdog on at 16 ms, and
// after a watchdog reset it stays on until the firmware clears WDRF.
void Firmware::aWatchdogLeftOnByTheBootloader()
{
    Board board({QStringLiteral("--reset-on-open"), QStringLiteral("--watchdog-left-on")});
    QVERIFY2(board.started(), qPrintable(board.errors()));
    Host host;
    QVERIFY(host.open(board.device()));
    QByteArray line;
    QVERIFY(host.nextLine(line, kWaitMs));
    QCOMPARE(line, QByteArray(kIdentity));
    QCOMPARE(host.command("RUN"), QByteArray("OK RUN"));
    // Half a second, 30 of the watchdog's periods: one run throughout.
    QVERIFY(host.collect(50));
    QCOMPARE(host.command("STOP"), QByteArray("OK STOP"));
    QVERIFY2(host.identities.isEmpty() && host.others.isEmpty(), host.others.join(" | ").constData());
    QCOMPARE(host.records.first().seq, quint64{1});
    const QString wrong = checkStretch(host.records, 1);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

QTEST_GUILESS_MAIN(Firmware)
#include "tst_firmware.moc"
