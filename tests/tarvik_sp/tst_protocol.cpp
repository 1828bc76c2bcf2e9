// SPDX-License-Identifier: MIT
// The line protocol on plain bytes: line assembly, the parsers of both
// sides, the formatters, and the host's sorting of a run's lines.
#include "protocol/lines.h"
#include "protocol/record_checker.h"
#include "protocol/syntax.h"
#include "tests/tarvik_sp/record_checker_access.h"

#include <QtTest>

#include <limits>

using namespace tarvik::protocol;

namespace {

// "T:text", "O" (over-long) or "N" (non-printable) for each line.
QStringList describe(const QList<Line> &lines)
{
    QStringList out;
    for (const Line &line : lines) {
        switch (line.kind) {
        case Line::Kind::Text:
            // Text is kept for this kind alone. A rejected line is compared by its kind and place
            // in the list, whatever text it may carry.
            out << QStringLiteral("T:") + QString::fromStdString(line.text);
            break;
        case Line::Kind::Overlong:
            out << QStringLiteral("O");
            break;
        case Line::Kind::NonPrintable:
            out << QStringLiteral("N");
            break;
        }
    }
    return out;
}

// One feed can complete several lines or none, so next() is called until it says no. An unfinished
// tail stays in the assembler, and a later feed followed by another drain carries on from it.
QList<Line> drain(LineAssembler &assembler)
{
    QList<Line> lines;
    Line line;
    while (assembler.next(line))
        lines << line;
    return lines;
}

// The lines LineScanner takes out of one read of size bytes.
QList<Line> scan(LineScanner &scanner, const char *data, std::size_t size)
{
    QList<Line> lines;
    LineView view;
    const char *pos = data;
    // next() moves pos forward through the read while the end stays put. The text is copied into a
    // Line at once, because the view is reused on the next turn and the list outlives the read's
    // buffer.
    while (scanner.next(pos, data + size, view))
        lines << Line{view.kind, std::string(view.text)};
    return lines;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// one it is named after. Columns are looked up by name and type at run time, so a renamed or
// retyped column must change in both places.
class Protocol : public QObject {
    Q_OBJECT

private slots:
    void lineAssembly_data();
    void lineAssembly();
    void memoryStaysBounded();
    void records_data();
    void records();
    void replies_data();
    void replies();
    void identities_data();
    void identities();
    void commands_data();
    void commands();
    void formatting();
    void runChecking_data();
    void runChecking();
};

void Protocol::lineAssembly_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("lines");
    // Whether bytes of an unfinished line remain once the whole input has been taken in.
    QTest::addColumn<bool>("partial");
    const QByteArray longest(kMaxLineLength, 'a');
    QTest::newRow("CR LF") << QByteArray("OK\r\n") << QStringList{"T:OK"} << false;
    QTest::newRow("bare LF") << QByteArray("OK\n") << QStringList{"T:OK"} << false;
    QTest::newRow("two lines") << QByteArray("A\r\nB\r\n") << QStringList{"T:A", "T:B"} << false;
    QTest::newRow("unfinished line") << QByteArray("A\r\nS,1") << QStringList{"T:A"} << true;
    // A CR does not end a line. It is held back until the next byte shows whether it belongs to
    // the ending, so there is no line yet but there is a partial one.
    QTest::newRow("CR waiting for its LF") << QByteArray("A\r") << QStringList{} << true;
    QTest::newRow("blank line") << QByteArray("\r\n") << QStringList{"T:"} << false;
    // A CR followed by something other than LF counts as a non-printable byte and spoils its own
    // line. The line after it must come out untouched.
    QTest::newRow("CR inside a line") << QByteArray("A\rB\r\nC\r\n") << QStringList{"N", "T:C"} << false;
    QTest::newRow("two CRs") << QByteArray("A\r\r\n") << QStringList{"N"} << false;
    // The length is given because the text holds a NUL, at which a plain literal would be cut
    // short: S , 1 NUL , 2 CR LF makes 8 bytes.
    QTest::newRow("NUL") << QByteArray("S,1\0,2\r\n", 8) << QStringList{"N"} << false;
    QTest::newRow("tab") << QByteArray("A\tB\r\n") << QStringList{"N"} << false;
    QTest::newRow("DEL") << QByteArray("\x7f\r\n") << QStringList{"N"} << false;
    QTest::newRow("high byte") << QByteArray("caf\xc3\xa9\r\n") << QStringList{"N"} << false;
    // The limit counts the text without its line ending, so exactly kMaxLineLength bytes followed
    // by CR LF still pass.
    QTest::newRow("longest line") << longest + "\r\n" << QStringList{"T:" + QString(longest)} << false;
    QTest::newRow("one byte over") << longest + "a\r\nOK\r\n" << QStringList{"O", "T:OK"} << false;
    // This line breaks both rules, being kMaxLineLength + 1 bytes long with a control byte at the
    // end, and length takes precedence. The next row has one byte less, fits the limit, and so is
    // reported for its control byte instead.
    QTest::newRow("over-long and binary") << longest + "\x01\r\n" << QStringList{"O"} << false;
    QTest::newRow("binary at the limit") << QByteArray(kMaxLineLength - 1, 'a') + "\x01\r\n"
                                         << QStringList{"N"} << false;
}

void Protocol::lineAssembly()
{
    QFETCH(QByteArray, input);
    QFETCH(QStringList, lines);
    QFETCH(bool, partial);
    // The same lines however the bytes are cut up on the way.
    for (int cut = 0; cut <= input.size(); ++cut) {
        // Both readers start afresh for each cut. The cuts at 0 and at the full length also give
        // one empty read, and for "OK\r\n" the cut at 3 parts the CR from its LF.
        LineAssembler assembler;
        assembler.feed(input.constData(), static_cast<std::size_t>(cut));
        QList<Line> got = drain(assembler);
        assembler.feed(input.constData() + cut, static_cast<std::size_t>(input.size() - cut));
        // Which of the two reads yields a line depends on the cut, so the results are joined
        // before they are compared.
        got += drain(assembler);
        QCOMPARE(describe(got), lines);
        QCOMPARE(assembler.hasPartialLine(), partial);

        LineScanner scanner;
        got = scan(scanner, input.constData(), static_cast<std::size_t>(cut));
        got += scan(scanner, input.constData() + cut, static_cast<std::size_t>(input.size() - cut));
        QCOMPARE(describe(got), lines);
        QCOMPARE(scanner.hasPartialLine(), partial);
    }
    LineAssembler byteByByte;
    LineScanner scannedByteByByte;
    QList<Line> got;
    QList<Line> scanned;
    // With one byte per read there is a boundary inside every longer line and every CR LF, so all
    // that is known of a line has to be carried from call to call.
    for (const char byte : input) {
        byteByByte.feed(&byte, 1);
        got += drain(byteByByte);
        scanned += scan(scannedByteByByte, &byte, 1);
    }
    QCOMPARE(describe(got), lines);
    QCOMPARE(describe(scanned), lines);
}

void Protocol::memoryStaysBounded()
{
    LineAssembler assembler;
    const QByteArray chunk(4096, 'x');
    // 16 MiB without a line end, as from a line stuck on one value.
    for (int i = 0; i < 4096; ++i) {
        assembler.feed(chunk.constData(), chunk.size());
        QVERIFY(drain(assembler).isEmpty());
        // The bound is 12288 bytes, three reads' worth. An assembler that kept the whole over-long
        // line would pass it on the fourth read, with 16384 bytes held.
        QVERIFY2(assembler.bufferedBytes() <= std::size_t{3} * 4096,
                 qPrintable(QString::number(assembler.bufferedBytes())));
    }
    const QByteArray end("\r\nOK\r\n");
    assembler.feed(end.constData(), end.size());
    // The endless line is reported once, when its end finally arrives, and the reader is then back
    // in step for the line that follows.
    QCOMPARE(describe(drain(assembler)), (QStringList{"O", "T:OK"}));

    LineScanner scanner;
    for (int i = 0; i < 4096; ++i) {
        QVERIFY(scan(scanner, chunk.constData(), chunk.size()).isEmpty());
        // The scanner's bound follows from the line length and not from the size of a read, so
        // larger reads must not make it keep more.
        QVERIFY2(scanner.bufferedBytes() <= 2 * kMaxLineLength + 2,
                 qPrintable(QString::number(scanner.bufferedBytes())));
    }
    QCOMPARE(describe(scan(scanner, end.constData(), end.size())), (QStringList{"O", "T:OK"}));
}

void Protocol::records_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    // The rows marked invalid hold zeros in this column and the two after it. They are fillers,
    // since records() compares these columns for valid rows alone.
    QTest::addColumn<quint64>("seq");
    QTest::addColumn<quint64>("ms");
    QTest::addColumn<int>("channels");
    QTest::newRow("four values") << "S,1,250,0.5000,-1.2500,3,4e-3" << true << quint64(1) << quint64(250) << 4;
    QTest::newRow("one value") << "S,7,0,1" << true << quint64(7) << quint64(0) << 1;
    // A leading plus, no digit before the point, no digit after it, and a capital E with a signed
    // exponent are all accepted.
    QTest::newRow("number forms") << "S,2,3,+1,-.5,5.,1E+9" << true << quint64(2) << quint64(3) << 4;
    // This is 2^64 - 1, the most a 64-bit seq can hold. The next row is one more and must be
    // refused, not wrapped round to 0.
    QTest::newRow("largest seq") << "S,18446744073709551615,1,0" << true << quint64(18446744073709551615ULL)
                                 << quint64(1) << 1;
    QTest::newRow("seq past 64 bits") << "S,18446744073709551616,1,0" << false << quint64(0) << quint64(0) << 0;
    QTest::newRow("seq of 8 digits, time of 9")
        << "S,12345678,987654321,1" << true << quint64(12345678) << quint64(987654321) << 1;
    QTest::newRow("seq of 17 digits") << "S,12345678901234567,0,-2.5" << true << quint64(12345678901234567ULL)
                                      << quint64(0) << 1;
    // Eight good digits do not make a number if something other than a comma follows. The line is
    // refused, not read as 12345678.
    QTest::newRow("letter after 8 digits") << "S,12345678x,1,0" << false << quint64(0) << quint64(0) << 0;
    QTest::newRow("control byte in seq") << QStringLiteral("S,12\u00013,1,0") << false << quint64(0) << quint64(0) << 0;
    QTest::newRow("CR inside the line") << "S,1,2\r,3" << false << quint64(0) << quint64(0) << 0;
    // Twenty digits, as many as the largest 64-bit number has, are accepted even when most are
    // leading zeros. One zero more is refused although the value would still be 42, and twenty
    // nines are refused for their value, so both the digit count and the value are limited.
    QTest::newRow("time of 20 digits, leading zeros")
        << "S,1,00000000000000000042,0" << true << quint64(1) << quint64(42) << 1;
    QTest::newRow("time of 21 digits") << "S,1,000000000000000000042,0" << false << quint64(0) << quint64(0) << 0;
    QTest::newRow("time past 64 bits") << "S,1,99999999999999999999,0" << false << quint64(0) << quint64(0) << 0;
    QTest::newRow("no values") << "S,1,2" << false << quint64(0) << quint64(0) << 0;
    QTest::newRow("no time") << "S,1" << false << quint64(0) << quint64(0) << 0;
    QTest::newRow("empty value") << "S,1,2,3.0,,4.0" << false << quint64(0) << quint64(0) << 0;
    QTest::newRow("trailing comma") << "S,1,2,3.0," << false << quint64(0) << quint64(0) << 0;
    QTest::newRow("space") << "S,1,2, 3.0" << false << quint64(0) << quint64(0) << 0;
    QTest::newRow("negative seq") << "S,-1,2,3" << false << quint64(0) << quint64(0) << 0;
    QTest::newRow("letters in time") << "S,12,abc,1.0" << false << quint64(0) << quint64(0) << 0;
    // Nan, inf and hex are forms that the C library's strtod would take. The protocol's numbers
    // are plain decimal, so these rows would fail if the check were handed over to it.
    QTest::newRow("nan") << "S,1,2,nan" << false << quint64(0) << quint64(0) << 0;
    QTest::newRow("inf") << "S,1,2,inf" << false << quint64(0) << quint64(0) << 0;
    QTest::newRow("hex") << "S,1,2,0x1f" << false << quint64(0) << quint64(0) << 0;
    QTest::newRow("bare exponent") << "S,1,2,1e" << false << quint64(0) << quint64(0) << 0;
    QTest::newRow("two points") << "S,1,2,1.2.3" << false << quint64(0) << quint64(0) << 0;
    QTest::newRow("sign alone") << "S,1,2,-" << false << quint64(0) << quint64(0) << 0;
    QTest::newRow("lower case") << "s,1,2,3" << false << quint64(0) << quint64(0) << 0;
    QTest::newRow("no comma after S") << "S1,2,3" << false << quint64(0) << quint64(0) << 0;
    // The head has seq and time but no values. The loop adds kMaxChannels of them to reach the
    // limit exactly, and the last row adds one more, which must refuse the line and not just drop
    // the extra value.
    QString most = QStringLiteral("S,1,2");
    for (int i = 0; i < kMaxChannels; ++i)
        most += QStringLiteral(",1");
    QTest::newRow("most channels") << most << true << quint64(1) << quint64(2) << kMaxChannels;
    QTest::newRow("too many channels") << most + ",1" << false << quint64(0) << quint64(0) << 0;
}

void Protocol::records()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const std::string line = text.toStdString();
    Record record;
    QCOMPARE(parseRecord(line, record), valid);
    if (valid) {
        QTEST(quint64(record.seq), "seq");
        QTEST(quint64(record.instrumentMs), "ms");
        QTEST(record.channels, "channels");
        // Dropping the two bytes "S," leaves seq, time and values as they were written: "S,7,0,1"
        // gives "7,0,1".
        QCOMPARE(std::string(record.fields), line.substr(2));
    }
    // The same line as the reader meets it, in a read's buffer with the
    // line's ending, which the checker reads with a walk of its own.
    for (const char *ending : {"\r\n", "\n"}) {
        const std::string stream = line + ending;
        const char *pos = stream.data();
        const char *const end = pos + stream.size();
        // A new scanner and checker for each ending, so that no seq or channel count from an
        // earlier line affects the outcome.
        LineScanner scanner;
        RecordChecker checker;
        LineView view;
        RecordChecker::Outcome outcome{};
        // A malformed line is still a complete line, so next() must return true for it and tell
        // the difference through the outcome.
        QVERIFY(checker.next(scanner, pos, end, view, outcome));
        // The line ending must be consumed too: "S,7,0,1\r\n" moves pos by 9 bytes. A position
        // short of that would leave the next call starting inside the ending.
        QCOMPARE(pos, end);
        QCOMPARE(outcome == RecordChecker::Outcome::Record, valid);
        if (!valid)
            continue;
        QTEST(quint64(checker.record().seq), "seq");
        QTEST(quint64(checker.record().instrumentMs), "ms");
        QTEST(checker.record().channels, "channels");
        QCOMPARE(std::string(checker.record().fields), line.substr(2));
    }
}

void Protocol::replies_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("command"); // the command line waited for
    QTest::addColumn<bool>("answers");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("reason");
    // Six bytes longer than the 64 that an answer echoes, for the last two rows.
    const QString longCommand = QStringLiteral("X").repeated(70);
    QTest::newRow("OK") << "OK STOP"
                        << "STOP" << true << true << QString();
    QTest::newRow("ERR alone") << "ERR STOP"
                               << "STOP" << true << false << QString();
    QTest::newRow("ERR with reason") << "ERR AVG 5000 range"
                                     << "AVG 5000" << true << false << "range";
    QTest::newRow("reason with spaces") << "ERR FOO unknown command"
                                        << "FOO" << true << false << "unknown command";
    QTest::newRow("another command's OK") << "OK AVG 5"
                                          << "STOP" << false << false << QString();
    QTest::newRow("another command's ERR") << "ERR AVG 5 range"
                                           << "STOP" << false << false << QString();
    // "AVG 5" is the beginning of "AVG 50", so comparing beginnings would take this for the
    // answer. The echo has to end where the command ends, and the rows below check a refusal and
    // the opposite case.
    QTest::newRow("a longer command's answer") << "OK AVG 50"
                                               << "AVG 5" << false << false << QString();
    QTest::newRow("a longer command's refusal") << "ERR AVG 50 range"
                                                << "AVG 5" << false << false << QString();
    QTest::newRow("a shorter command's answer") << "OK AVG 5"
                                                << "AVG 50" << false << false << QString();
    QTest::newRow("untagged OK") << "OK"
                                 << "STOP" << false << false << QString();
    QTest::newRow("untagged ERR") << "ERR"
                                  << "STOP" << false << false << QString();
    // This refusal names no command, so it cannot be tied to the one waited for. "bad line" must
    // not be taken as an echo or as a reason.
    QTest::newRow("bad line") << "ERR bad line"
                              << "STOP" << false << false << QString();
    QTest::newRow("glued") << "OKSTOP"
                           << "STOP" << false << false << QString();
    QTest::newRow("lower case") << "ok STOP"
                                << "STOP" << false << false << QString();
    QTest::newRow("identity") << "TARVIK,A,B,C"
                              << "*IDN?" << false << false << QString();
    QTest::newRow("a record") << "S,1,2,3"
                              << "STOP" << false << false << QString();
    // The echo lacks the last six X's and still answers, because a long command is matched by its
    // first 64 bytes. In the next row the reason starts after the space that follows those 64
    // bytes.
    QTest::newRow("echo cut to 64 bytes") << "OK " + longCommand.left(64) << longCommand << true << true << QString();
    QTest::newRow("refusal of a cut echo")
        << "ERR " + longCommand.left(64) + " too long" << longCommand << true << false << "too long";
}

void Protocol::replies()
{
    QFETCH(QString, text);
    QFETCH(QString, command);
    QFETCH(bool, answers);
    Reply reply;
    // The refusals are checked by this comparison alone. What reply holds after a line that is no
    // answer is left open.
    QCOMPARE(parseReply(text.toStdString(), command.toStdString(), reply), answers);
    if (!answers)
        return;
    QTEST(reply.ok, "ok");
    QTEST(QString::fromStdString(reply.reason), "reason");
    // And the instrument's side writes exactly this answer.
    const std::string written =
        reply.ok ? formatOk(command.toStdString()) : formatError(command.toStdString(), reply.reason);
    // The round trip also covers the formatters' details: a 70-byte command is echoed as 64 bytes,
    // and an empty reason leaves no trailing space, as in "ERR STOP".
    QCOMPARE(QString::fromStdString(written), text);
}

void Protocol::identities_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("complete") << "TARVIK,SP-4,00123,2.1b" << true;
    QTest::newRow("spaces inside fields") << "TARVIK,SP 4,No 5,v 2" << true;
    // The first field must match as a whole. A maker that merely begins with the right letters is
    // refused.
    QTest::newRow("other maker") << "TARVIKS,SP-4,00123,2.1" << false;
    QTest::newRow("no firmware") << "TARVIK,SP-4,00123" << false;
    QTest::newRow("empty serial") << "TARVIK,SP-4,,2.1" << false;
    // A fifth field makes the line invalid and is not folded into the firmware field.
    QTest::newRow("field too many") << "TARVIK,SP-4,00123,2.1,x" << false;
    QTest::newRow("maker alone") << "TARVIK" << false;
}

void Protocol::identities()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    Identity identity;
    QCOMPARE(parseIdentity(text.toStdString(), identity), valid);
    // Writing the parsed identity out again must give the same bytes, which shows that no field
    // was lost, trimmed or reformatted.
    if (valid)
        QCOMPARE(QString::fromStdString(formatIdentity(identity)), text);
}

void Protocol::commands_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("kind");
    // True when the argument reads as a whole number. It says nothing of range: -3 is valid here,
    // while "1e3" and an empty argument are not. The average column counts only where this is
    // true.
    QTest::addColumn<bool>("validArgument");
    QTest::addColumn<qlonglong>("average");
    // The kinds go into the table as plain ints, so the enum need not be made known to Qt's type
    // system.
    const auto kind = [](Command::Kind k) { return static_cast<int>(k); };
    QTest::newRow("identify") << "*IDN?" << kind(Command::Kind::Identify) << false << 0LL;
    QTest::newRow("run") << "RUN" << kind(Command::Kind::Run) << false << 0LL;
    QTest::newRow("stop") << "STOP" << kind(Command::Kind::Stop) << false << 0LL;
    QTest::newRow("average") << "AVG 16" << kind(Command::Kind::Average) << true << 16LL;
    QTest::newRow("negative average") << "AVG -3" << kind(Command::Kind::Average) << true << -3LL;
    QTest::newRow("average not a number") << "AVG x" << kind(Command::Kind::Average) << false << 0LL;
    QTest::newRow("average in exponent form") << "AVG 1e3" << kind(Command::Kind::Average) << false << 0LL;
    QTest::newRow("average without value") << "AVG " << kind(Command::Kind::Average) << false << 0LL;
    // The space is part of what marks the command. "AVG " is an average command with a missing
    // argument, while "AVG" without it is not recognised at all.
    QTest::newRow("AVG alone") << "AVG" << kind(Command::Kind::Unknown) << false << 0LL;
    QTest::newRow("lower case") << "run" << kind(Command::Kind::Unknown) << false << 0LL;
    // Nothing is trimmed, so one stray space makes a known command unknown.
    QTest::newRow("trailing space") << "STOP " << kind(Command::Kind::Unknown) << false << 0LL;
}

void Protocol::commands()
{
    QFETCH(QString, text);
    const Command command = parseCommand(text.toStdString());
    QTEST(static_cast<int>(command.kind), "kind");
    QTEST(command.validArgument, "validArgument");
    if (command.validArgument)
        QTEST(qlonglong(command.average), "average");
}

void Protocol::formatting()
{
    const double values[] = {1.5, -2.25, std::numeric_limits<double>::quiet_NaN()};
    const std::string record = formatRecord(7, 1234, values, 3);
    // Values are written with four decimals. NaN goes out as 0.0000, since the parser refuses
    // "nan" and the host would otherwise reject the whole record, good values included.
    QCOMPARE(QString::fromStdString(record), QStringLiteral("S,7,1234,1.5000,-2.2500,0.0000"));
    Record parsed;
    QVERIFY(parseRecord(record, parsed));
    QCOMPARE(parsed.seq, 7u);
    QCOMPARE(parsed.channels, 3);

    QCOMPARE(QString::fromStdString(formatAverageCommand(16)), QStringLiteral("AVG 16"));
    QCOMPARE(QString::fromStdString(formatIdentifyCommand()), QStringLiteral("*IDN?"));
    QCOMPARE(QString::fromStdString(formatRunCommand()), QStringLiteral("RUN"));
    QCOMPARE(QString::fromStdString(formatStopCommand()), QStringLiteral("STOP"));
    QCOMPARE(QString::fromStdString(formatBadLineError()), QStringLiteral("ERR bad line"));
    // The instrument's parser must understand what the host's formatter writes.
    const Command back = parseCommand(formatAverageCommand(1000));
    QCOMPARE(back.average, 1000LL);
}

void Protocol::runChecking_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QList<quint64>>("accepted");
    QTest::addColumn<QList<int>>("gapBefore"); // indexes into accepted
    QTest::addColumn<int>("replies");
    QTest::addColumn<QList<int>>("rejected"); // over-long, non-printable, malformed
    using Seqs = QList<quint64>;
    using Ints = QList<int>;
    QTest::newRow("consecutive") << QByteArray("S,1,0,1\r\nS,2,0,1\r\nS,3,0,1\r\n") << Seqs{1, 2, 3} << Ints{} << 0
                                 << Ints{0, 0, 0};
    // The first record has no predecessor to be compared with, so a run may start at 100 without a
    // gap.
    QTest::newRow("first seq is any") << QByteArray("S,100,0,1\r\nS,101,0,1\r\n") << Seqs{100, 101} << Ints{} << 0
                                      << Ints{0, 0, 0};
    // 5 after 2 is a gap before the record at index 2. It counts once, however many records are
    // missing, and 6 then follows 5 normally.
    QTest::newRow("records missing") << QByteArray("S,1,0,1\r\nS,2,0,1\r\nS,5,0,1\r\nS,6,0,1\r\n") << Seqs{1, 2, 5, 6}
                                     << Ints{2} << 0 << Ints{0, 0, 0};
    // A record that goes back is accepted and marked with a gap. The count then goes on from it,
    // so 4 after 3 is in order even though 5 came earlier.
    QTest::newRow("seq going back") << QByteArray("S,5,0,1\r\nS,3,0,1\r\nS,4,0,1\r\n") << Seqs{5, 3, 4} << Ints{1} << 0
                                    << Ints{0, 0, 0};
    // A repeated seq is not the successor of the last one. It is accepted as well, with a gap
    // before it.
    QTest::newRow("seq repeated") << QByteArray("S,2,0,1\r\nS,2,0,1\r\n") << Seqs{2, 2} << Ints{1} << 0
                                  << Ints{0, 0, 0};
    QTest::newRow("bad line between records")
        << QByteArray("S,1,0,1\r\nS,x,0,1\r\nS,2,0,1\r\n") << Seqs{1, 2} << Ints{} << 0 << Ints{0, 0, 1};
    // The first record fixes the run at two channels. The one-channel record counts as malformed
    // and does not advance the seq, so the two-channel record 2 after it still follows 1 without a
    // gap.
    QTest::newRow("channel count changes")
        << QByteArray("S,1,0,1,2\r\nS,2,0,1\r\nS,2,0,1,2\r\n") << Seqs{1, 2} << Ints{} << 0 << Ints{0, 0, 1};
    // The untagged "ERR bad line" counts as a reply here, although parseReply does not accept it
    // as the answer to a command.
    QTest::newRow("replies among records")
        << QByteArray("S,1,0,1\r\nOK STOP\r\nERR AVG 5 busy\r\nERR bad line\r\nS,2,0,1\r\n") << Seqs{1, 2} << Ints{}
        << 3 << Ints{0, 0, 0};
    QTest::newRow("blank and identity lines are no errors")
        << QByteArray("\r\nTARVIK,A,B,C\r\nS,1,0,1\r\n") << Seqs{1} << Ints{} << 0 << Ints{0, 0, 0};
    // Both bad lines begin like records but are counted by what is wrong with their bytes, one
    // over-long and one non-printable, and neither adds to the malformed count.
    QTest::newRow("over-long and binary lines")
        << QByteArray("S,1,0,1\r\nS,2,0,") + QByteArray(2000, '1') + "\r\nS,\x02,0\r\nS,2,0,1\r\n"
        << Seqs{1, 2} << Ints{} << 0 << Ints{1, 1, 0};
    // The refused line was record 2, so 3 is compared with 1 and the loss shows up as a gap at
    // index 1 of the accepted records.
    QTest::newRow("record with binary byte is no record")
        << QByteArray("S,1,0,1\r\nS,2,0,1\x80\r\nS,3,0,1\r\n") << Seqs{1, 3} << Ints{1} << 0 << Ints{0, 1, 0};
}

void Protocol::runChecking()
{
    QFETCH(QByteArray, stream);
    QFETCH(QList<quint64>, accepted);
    QFETCH(QList<int>, gapBefore);
    QFETCH(int, replies);
    QFETCH(QList<int>, rejected);

    LineAssembler assembler;
    RecordChecker checker;
    assembler.feed(stream.constData(), stream.size());
    QList<quint64> seqs;
    QList<int> gaps;
    int replyCount = 0;
    Line line;
    while (assembler.next(line)) {
        switch (checker.check(line)) {
        case RecordChecker::Outcome::Record:
            // gapBefore() speaks of the record just checked, so it is read before the next check.
            // The size of seqs before the append is the index this record is about to get.
            if (checker.gapBefore())
                gaps << int(seqs.size());
            seqs << checker.record().seq;
            break;
        case RecordChecker::Outcome::Reply:
            ++replyCount;
            break;
        // Blank, identity and rejected lines are not collected here. The rejected ones are checked
        // through the checker's counters below.
        default:
            break;
        }
    }
    QCOMPARE(seqs, accepted);
    QCOMPARE(gaps, gapBefore);
    QCOMPARE(replyCount, replies);
    QCOMPARE(checker.records(), quint64(accepted.size()));
    // The checker's own totals must agree with what was seen line by line.
    QCOMPARE(checker.gaps(), quint64(gapBefore.size()));
    QCOMPARE((QList<int>{int(checker.rejectedOverlong()), int(checker.rejectedNonPrintable()),
                         int(checker.rejectedMalformed())}),
             rejected);
    // The overall count must be the sum of the three kinds, so a reject counted twice or under no
    // kind would show.
    QCOMPARE(RecordCheckerTestAccess::rejected(checker), quint64(rejected[0] + rejected[1] + rejected[2]));
}

// Gives the program a main() with a QCoreApplication, so the tests run without a display. The moc
// output is included below because the Q_OBJECT class is defined in a source file and not in a
// header.
QTEST_GUILESS_MAIN(Protocol)
#include "tst_protocol.moc"
