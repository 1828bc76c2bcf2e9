// SPDX-License-Identifier: MIT
// The simulated board's process, the raw host on its line, and the record
// checks of the firmware's tests.
#include "tests/avr/board_host.h"

#include "tests/avr/waveform.h"

#include <QDeadlineTimer>

#include <cerrno>
#include <cmath>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace avrtest {

namespace {

// A value may be off its input by the 10-bit conversion's step (4.9 mV)
// plus the rounding on either side.
constexpr double kToleranceVolts = 0.012;
// A record's conversions begin on the tick 10 ms before its ms and follow
// one another, six inputs times the averaging, every 13 clocks of the
// converter's 125 kHz. Allowed besides: the firmware's clock starts about
// 0.2 ms after the simulated board's, and other interrupts delay the
// conversions' chain a little.
constexpr double kConversionMs = 13.0 / 125.0;
constexpr double kSampleSlackMs = 0.5;

QString volts(double value)
{
    return QString::number(value, 'f', 4);
}

} // namespace

// ---- Board -----------------------------------------------------------------

Board::Board(const QStringList &options)
{
    const QStringList firmware =
        options.contains(QStringLiteral("--bootloader")) ? QStringList{} : QStringList{QStringLiteral(TARVIK_AVR_ELF)};
    process_.start(QStringLiteral(TARVIK_AVR_BOARD), options + firmware);
    // Returning here leaves device_ empty, which is how started() tells the caller that the board
    // never ran.
    if (!process_.waitForStarted(kWaitMs))
        return;
    QDeadlineTimer deadline(kWaitMs);
    // Waits in 100 ms slices until a whole line is in, since output may arrive in pieces; a board
    // that exits early ends the loop long before the deadline.
    while (!process_.canReadLine() && !deadline.hasExpired() && process_.state() == QProcess::Running)
        process_.waitForReadyRead(100);
    // The first line printed is the device's path. It is consumed here, so waitForEvent() never
    // meets it as an event.
    if (process_.canReadLine())
        device_ = QString::fromLocal8Bit(process_.readLine()).trimmed();
}

Board::~Board()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    // SIGTERM lets the board end by itself; only when it hasn't within kWaitMs does SIGKILL
    // follow, and the second wait lets that take effect before process_ is destroyed.
    if (!process_.waitForFinished(kWaitMs)) {
        process_.kill();
        process_.waitForFinished(kWaitMs);
    }
}

// Every line read is kept, and a match is marked as taken, so two waits for "host left" need two
// such lines. Events passed over stay available, so waits need not follow the order of printing.
bool Board::waitForEvent(const QString &event, int timeoutMs, QString *detail)
{
    QDeadlineTimer deadline(timeoutMs);
    // The colon keeps an event's name from matching a longer one that merely begins with it.
    const QString withDetail = event + QLatin1Char(':');
    for (;;) {
        while (process_.canReadLine()) {
            events_ << QString::fromLocal8Bit(process_.readLine()).trimmed();
            taken_ << false;
        }
        for (int i = 0; i < events_.size(); ++i) {
            if (taken_[i] || (events_[i] != event && !events_[i].startsWith(withDetail)))
                continue;
            taken_[i] = true;
            // An event without a detail is one character shorter than withDetail, so mid() starts
            // past its end and gives an empty string.
            if (detail)
                *detail = events_[i].mid(withDetail.size()).trimmed();
            return true;
        }
        // Tested only after the lines at hand were searched, so an event already printed is found
        // even with a timeout of 0 or after the board has exited.
        if (deadline.hasExpired() || process_.state() != QProcess::Running)
            return false;
        process_.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
    }
}

QString Board::errors()
{
    // Reading drains the channel: a second call returns only what was written since the first.
    return QString::fromLocal8Bit(process_.readAllStandardError());
}

// ---- records ---------------------------------------------------------------

bool parseRecordFields(const QByteArray &fields, Record &record)
{
    // split() keeps empty parts, so a missing value or a trailing comma shows up in the count or
    // in the checks below.
    const QList<QByteArray> parts = fields.split(',');
    if (parts.size() != 2 + kInputs)
        return false;
    bool ok = false;
    // The fields are filled in as they are parsed, so after a false return record may be half
    // changed and must not be used.
    record.seq = parts[0].toULongLong(&ok);
    if (!ok)
        return false;
    record.ms = parts[1].toULongLong(&ok);
    if (!ok)
        return false;
    // Without this a Record used twice would hold the values of both lines.
    record.volts.clear();
    for (int i = 2; i < parts.size(); ++i) {
        // The firmware's format exactly: one digit, a point, four decimals.
        if (parts[i].size() != 6 || parts[i][1] != '.')
            return false;
        record.volts.append(parts[i].toDouble(&ok));
        if (!ok)
            return false;
    }
    return true;
}

QString checkStretch(const QList<Record> &records, int average, Gaps gaps, quint64 clockPreset)
{
    // The alternating input's mean over an odd count leans to whichever of
    // its two voltages came first, and that changes from record to record.
    const int more = (average + 1) / 2;
    // With an averaging of 3, more is 2: this mean holds the first voltage twice and the second
    // once, and leanSecond the reverse. For an even averaging the two means are equal.
    const double leanFirst = (more * kAlternateFirstMv + (average - more) * kAlternateSecondMv) / 1000.0 / average;
    const double leanSecond = (more * kAlternateSecondMv + (average - more) * kAlternateFirstMv) / 1000.0 / average;
    // The pace first: a record late by a period also has values from the
    // wrong time.
    for (int i = 1; i < records.size(); ++i) {
        const Record &record = records[i];
        const Record &before = records[i - 1];
        const QString where = QStringLiteral("record seq %1 (ms %2): ").arg(record.seq).arg(record.ms);
        // Refusing a repeated or falling seq in either mode also keeps the unsigned difference of
        // the next check from wrapping.
        if (record.seq <= before.seq || (gaps == Gaps::None && record.seq != before.seq + 1))
            return where + QStringLiteral("follows seq %1").arg(before.seq);
        // From seq 4 to seq 7, with two records missing between them, the ms must differ by
        // exactly 30.
        if (record.ms - before.ms != 10 * (record.seq - before.seq))
            return where + QStringLiteral("comes %1 ms after seq %2").arg(record.ms - before.ms).arg(before.seq);
    }
    int previousLean = -1;
    for (int i = 0; i < records.size(); ++i) {
        const Record &record = records[i];
        const QString where = QStringLiteral("record seq %1 (ms %2): ").arg(record.seq).arg(record.ms);
        // The inputs' waveforms run on the board's time without the preset, so it is taken off
        // first, while both numbers are still exact integers.
        const auto ms = static_cast<double>(record.ms - clockPreset);
        for (int input = 0; input < kInputs; ++input) {
            const double value = record.volts[input];
            if (input == kAlternatingInput) {
                // For an even averaging both tests hold or fail together, lean stays 0, and the
                // flip check below is skipped.
                const bool first = std::fabs(value - leanFirst) <= kToleranceVolts;
                const bool second = std::fabs(value - leanSecond) <= kToleranceVolts;
                if (!first && !second)
                    return where + QStringLiteral("A%1 is %2 V, not %3 V or %4 V as the mean of %5 conversions")
                                       .arg(input)
                                       .arg(volts(value), volts(leanFirst), volts(leanSecond))
                                       .arg(average);
                // Over an odd count it changes with every record made, sent
                // or dropped.
                const int lean = first ? 0 : 1;
                // Averaging 3 conversions of an alternating input takes first, second, first for
                // one record and second, first, second for the next. From seq 5 to 6 the lean must
                // change; from 5 to 7 it changes twice and so must be the same.
                const bool flipped = i > 0 && (record.seq - records[i - 1].seq) % 2 == 1;
                if (average % 2 == 1 && previousLean >= 0 && (lean != previousLean) != flipped)
                    return where + QStringLiteral("A%1 is %2 V after seq %3, as if not %4 conversions were averaged")
                                       .arg(input)
                                       .arg(volts(value))
                                       .arg(records[i - 1].seq)
                                       .arg(average);
                previousLean = lean;
                continue;
            }
            // For ms 100 and an averaging of 3 the conversions begin at 90 and take 6 * 3 * 0.104
            // = 1.872 ms, so with the slack the span runs from 89.5 to 92.372. It covers the whole
            // round, not just this input's turns in it.
            const double begun = ms - 10.0;
            const Span span =
                inputSpan(input, begun - kSampleSlackMs, begun + kInputs * average * kConversionMs + kSampleSlackMs);
            // A mean can't lie outside the lowest and highest voltage fed during the span, so the
            // bounds hold for any averaging.
            if (value < span.lowMv / 1000.0 - kToleranceVolts || value > span.highMv / 1000.0 + kToleranceVolts)
                return where + QStringLiteral("A%1 is %2 V, but it was fed %3 V to %4 V")
                                   .arg(input)
                                   .arg(volts(value), volts(span.lowMv / 1000.0), volts(span.highMv / 1000.0));
        }
    }
    return {};
}

// ---- Host ------------------------------------------------------------------

bool Host::open(const QString &device)
{
    // Opening again drops the earlier descriptor and any half line read from it; records,
    // identities and others are kept.
    close();
    // O_NONBLOCK makes read and write return at once, so that poll() alone decides how long to
    // wait. O_NOCTTY keeps the line from becoming the test's controlling terminal, and O_CLOEXEC
    // keeps programs started later from holding it open.
    fd_ = ::open(device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        return false;
    termios settings{};
    if (tcgetattr(fd_, &settings) == 0) {
        cfmakeraw(&settings);
        cfsetspeed(&settings, B115200);
        tcsetattr(fd_, TCSANOW, &settings);
    }
    // What waits in the buffers belongs to an earlier user.
    tcflush(fd_, TCIOFLUSH);
    return true;
}

void Host::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // With -1 a second close(), such as the destructor's, does nothing, and nextLine() returns
    // false once it has no buffered line.
    fd_ = -1;
    pending_.clear();
}

void Host::send(const QByteArray &line)
{
    sendRaw(line + "\r\n");
}

// Takes its own copy because it cuts off the front as write() accepts it, often only a part at a
// time.
void Host::sendRaw(QByteArray bytes)
{
    while (!bytes.isEmpty()) {
        const ssize_t written = ::write(fd_, bytes.constData(), static_cast<size_t>(bytes.size()));
        if (written > 0) {
            bytes.remove(0, static_cast<int>(written));
            continue;
        }
        // On a real error the rest is dropped without a report; a caller notices by the answer
        // that doesn't come.
        if (written < 0 && errno != EAGAIN && errno != EINTR)
            return;
        // The line's buffer is full: wait up to 100 ms for room instead of spinning.
        pollfd out{fd_, POLLOUT, 0};
        poll(&out, 1, 100);
    }
}

bool Host::nextLine(QByteArray &line, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // One read may bring several lines or part of one. What follows the first line end stays
        // in pending_ for the next call, and buffered lines are handed out before the deadline is
        // looked at.
        const qsizetype end = pending_.indexOf('\n');
        if (end >= 0) {
            line = pending_.left(end);
            if (line.endsWith('\r'))
                line.chop(1);
            pending_.remove(0, end + 1);
            return true;
        }
        if (fd_ < 0 || deadline.hasExpired())
            return false;
        pollfd in{fd_, POLLIN, 0};
        poll(&in, 1, static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
        char buffer[4096];
        // Read whatever poll() returned: with nothing there the non-blocking read fails with
        // EAGAIN and the loop goes back to the deadline.
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got > 0)
            pending_.append(buffer, static_cast<int>(got));
        else if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            return false; // hung up: nothing more will come
    }
}

void Host::sort(const QByteArray &line)
{
    Record record;
    // A line that begins with "S," but doesn't parse ends up in others, where a test that expects
    // others to be empty will see it.
    if (line.startsWith("S,") && parseRecordFields(line.mid(2), record))
        records.append(record);
    else if (line.startsWith("TARVIK,"))
        identities.append(line);
    else
        others.append(line);
}

QByteArray Host::command(const QByteArray &line, int timeoutMs)
{
    send(line);
    // One deadline for all lines read, so records streaming in don't restart the wait.
    QDeadlineTimer deadline(timeoutMs);
    const bool identify = line == "*IDN?";
    QByteArray got;
    while (nextLine(got, static_cast<int>(qMax<qint64>(0, deadline.remainingTime())))) {
        // The answer to *IDN? has no "OK" before it. The first identity line is returned, not
        // sorted, so identities holds only lines that weren't taken as an answer.
        if (identify && got.startsWith("TARVIK,"))
            return got;
        // The space after the echoed command keeps an error about a longer command with the same
        // beginning from being taken for this one's.
        if (got == "OK " + line || got == "ERR " + line || got.startsWith("ERR " + line + ' '))
            return got;
        sort(got);
    }
    return {};
}

bool Host::collect(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Counts from the records already held, so earlier ones don't satisfy the call; identity and
    // other lines are sorted but don't count.
    const qsizetype wanted = records.size() + count;
    QByteArray got;
    while (records.size() < wanted) {
        if (!nextLine(got, static_cast<int>(qMax<qint64>(0, deadline.remainingTime()))))
            return false;
        sort(got);
    }
    return true;
}

} // namespace avrtest
