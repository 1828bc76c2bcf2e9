// SPDX-License-Identifier: MIT
// The firmware's command parser on the host: lines in, the command each
// one is taken for out, the AVG argument at every length up to 20 digits
// (past 16, 32 and 64 bits), and bytes lost at a place in the stream.
extern "C" {
#include "firmware/avr/command.h"
}

#include <QTest>

namespace {

// The answer the firmware gives to what the parser made of a line, with
// the averaging an accepted AVG sets after "=".
QByteArray answerOf(const command &line)
{
    const QByteArray echo(line.echo, line.echo_length);
    switch (line.kind) {
    case COMMAND_BAD_LINE:
        return "ERR bad line";
    case COMMAND_IDENTIFY:
        return "identity";
    case COMMAND_AVERAGE:
        if (line.average_check == AVERAGE_SYNTAX)
            return "ERR " + echo + " syntax";
        if (line.average_check == AVERAGE_RANGE)
            return "ERR " + echo + " range";
        return "OK " + echo + " =" + QByteArray::number(line.average);
    case COMMAND_RUN:
    case COMMAND_STOP:
        return "OK " + echo;
    case COMMAND_UNKNOWN:
        return "ERR " + echo + " unknown command";
    }
    return "?";
}

// Feeds bytes, a '~' standing for bytes lost there; the answers to the
// lines they ended.
QList<QByteArray> feed(const QByteArray &bytes)
{
    QList<QByteArray> answers;
    for (const char byte : bytes) {
        if (byte == '~') {
            command_mark_lost();
            continue;
        }
        command line;
        if (command_feed(static_cast<uint8_t>(byte), &line))
            answers << answerOf(line);
    }
    return answers;
}

// A number of the given count of digits (5 to 20) that a 16-bit value
// would take for the averaging 7: 10^(digits-1) plus what brings it there.
QByteArray wrapsToSeven(int digits)
{
    quint64 power = 1;
    int remainder = 1; // 10^(digits-1) modulo 65536
    for (int i = 1; i < digits; ++i) {
        power *= 10; // wraps at 20 digits, where it is not used
        remainder = remainder * 10 % 65536;
    }
    const int add = (7 + 65536 - remainder) % 65536;
    if (digits < 20)
        return QByteArray::number(power + static_cast<quint64>(add));
    return '1' + QByteArray::number(add).rightJustified(19, '0');
}

} // namespace

class FirmwareCommand : public QObject {
    Q_OBJECT

private slots:
    void init();
    void lines_data();
    void lines();
    void averageOfEveryLength_data();
    void averageOfEveryLength();
    void lostBytes_data();
    void lostBytes();
};

// Whatever a row left half fed is ended, so each row starts on a line.
void FirmwareCommand::init()
{
    feed("\n");
}

void FirmwareCommand::lines_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("answer");

    const QByteArray zeros(70, '0');
    QTest::newRow("identify") << QByteArray("*IDN?\r\n") << QByteArray("identity");
    QTest::newRow("run") << QByteArray("RUN\r\n") << QByteArray("OK RUN");
    QTest::newRow("stop, bare LF") << QByteArray("STOP\n") << QByteArray("OK STOP");
    QTest::newRow("average 1") << QByteArray("AVG 1\r\n") << QByteArray("OK AVG 1 =1");
    QTest::newRow("average 10") << QByteArray("AVG 10\r\n") << QByteArray("OK AVG 10 =10");
    QTest::newRow("average 11") << QByteArray("AVG 11\r\n") << QByteArray("ERR AVG 11 range");
    QTest::newRow("average 0") << QByteArray("AVG 0\r\n") << QByteArray("ERR AVG 0 range");
    QTest::newRow("average with a plus") << QByteArray("AVG +4\r\n") << QByteArray("OK AVG +4 =4");
    QTest::newRow("average negative") << QByteArray("AVG -3\r\n") << QByteArray("ERR AVG -3 range");
    QTest::newRow("leading zeros past the echo") << "AVG " + zeros + "5\r\n"
                                                 << "OK " + ("AVG " + zeros).left(64) + " =5";
    QTest::newRow("65537, 1 in 16 bits") << QByteArray("AVG 65537\r\n") << QByteArray("ERR AVG 65537 range");
    QTest::newRow("65540, 4 in 16 bits") << QByteArray("AVG 65540\r\n") << QByteArray("ERR AVG 65540 range");
    QTest::newRow("655370, 10 in 16 bits") << QByteArray("AVG 655370\r\n") << QByteArray("ERR AVG 655370 range");
    QTest::newRow("65543, 7 in 16 bits") << QByteArray("AVG 65543\r\n") << QByteArray("ERR AVG 65543 range");
    QTest::newRow("2^32 + 1") << QByteArray("AVG 4294967297\r\n") << QByteArray("ERR AVG 4294967297 range");
    QTest::newRow("2^64 + 1") << QByteArray("AVG 18446744073709551617\r\n")
                              << QByteArray("ERR AVG 18446744073709551617 range");
    QTest::newRow("a digit after a letter") << QByteArray("AVG 1x0\r\n") << QByteArray("ERR AVG 1x0 syntax");
    QTest::newRow("no digits") << QByteArray("AVG \r\n") << QByteArray("ERR AVG  syntax");
    QTest::newRow("CR inside") << QByteArray("AVG\r 1\r\n") << QByteArray("ERR bad line");
    QTest::newRow("1025 bytes") << QByteArray(1025, 'A') + "\r\n" << QByteArray("ERR bad line");
    QTest::newRow("unknown") << QByteArray("AVG5\r\n") << QByteArray("ERR AVG5 unknown command");
}

void FirmwareCommand::lines()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, answer);
    QCOMPARE(feed(sent), QList<QByteArray>{answer});
}

void FirmwareCommand::averageOfEveryLength_data()
{
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<QByteArray>("answer");

    QTest::newRow("0 digits") << QByteArray() << QByteArray("ERR AVG  syntax");
    for (int digits = 1; digits <= 20; ++digits) {
        // One and zeros: accepted up to 10, out of range after.
        const QByteArray power = '1' + QByteArray(digits - 1, '0');
        const QByteArray answer = digits <= 2 ? "OK AVG " + power + " =" + power : "ERR AVG " + power + " range";
        QTest::addRow("%d digits, %s", digits, power.constData()) << power << answer;
        QTest::addRow("%d digits, all nines", digits)
            << QByteArray(digits, '9')
            << (digits == 1 ? QByteArray("OK AVG 9 =9") : "ERR AVG " + QByteArray(digits, '9') + " range");
        if (digits >= 5) {
            const QByteArray wraps = wrapsToSeven(digits);
            QTest::addRow("%d digits, %s", digits, wraps.constData()) << wraps << "ERR AVG " + wraps + " range";
        }
    }
}

void FirmwareCommand::averageOfEveryLength()
{
    QFETCH(QByteArray, argument);
    QFETCH(QByteArray, answer);
    QCOMPARE(feed("AVG " + argument + "\r\n"), QList<QByteArray>{answer});
}

void FirmwareCommand::lostBytes_data()
{
    QTest::addColumn<QByteArray>("sent"); // '~': bytes lost there
    QTest::addColumn<QList<QByteArray>>("answers");

    const QByteArray ok = "OK AVG 10 =10";
    const QByteArray bad = "ERR bad line";
    QTest::newRow("inside a line") << QByteArray("AVG 1~0\r\n") << QList<QByteArray>{bad};
    QTest::newRow("where its digit was") << QByteArray("AVG 1~\r\n") << QList<QByteArray>{bad};
    QTest::newRow("its line end lost, the next line joined")
        << QByteArray("AVG 10~AVG 10\r\nAVG 10\r\n") << QList<QByteArray>{bad, ok};
    QTest::newRow("right after a line, the next line's")
        << QByteArray("AVG 10\r\n~AVG 10\r\nAVG 10\r\n") << QList<QByteArray>{ok, bad, ok};
    QTest::newRow("between CR and LF") << QByteArray("AVG 10\r~\nAVG 10\r\n") << QList<QByteArray>{bad, ok};
    QTest::newRow("a whole empty line lost") << QByteArray("~\r\nAVG 10\r\n") << QList<QByteArray>{bad, ok};
}

void FirmwareCommand::lostBytes()
{
    QFETCH(QByteArray, sent);
    QFETCH(QList<QByteArray>, answers);
    QCOMPARE(feed(sent), answers);
}

QTEST_GUILESS_MAIN(FirmwareCommand)
#include "tst_firmware_command.moc"
