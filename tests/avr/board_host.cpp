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
// A record's conversions lie within the 10 ms before it was sent, or within
// 20 ms for the first after a RUN or AVG began a fresh block.
constexpr double kSampleWindowMs = 21.0;

QString volts(double value)
{
    return QString::number(value, 'f', 4);
}

} // namespace

// ---- Board -----------------------------------------------------------------

Board::Board(const QStringList &options)
{
    process_.start(QStringLiteral(TARVIK_AVR_BOARD), options + QStringList{QStringLiteral(TARVIK_AVR_ELF)});
    if (!process_.waitForStarted(kWaitMs))
        return;
    QDeadlineTimer deadline(kWaitMs);
    while (!process_.canReadLine() && !deadline.hasExpired() && process_.state() == QProcess::Running)
        process_.waitForReadyRead(100);
    if (process_.canReadLine())
        device_ = QString::fromLocal8Bit(process_.readLine()).trimmed();
}

Board::~Board()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    if (!process_.waitForFinished(kWaitMs)) {
        process_.kill();
        process_.waitForFinished(kWaitMs);
    }
}

bool Board::waitForEvent(const QString &event, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        while (process_.canReadLine())
            events_ << QString::fromLocal8Bit(process_.readLine()).trimmed();
        if (events_.count(event) > taken_.count(event)) {
            taken_ << event;
            return true;
        }
        if (deadline.hasExpired() || process_.state() != QProcess::Running)
            return false;
        process_.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
    }
}

QString Board::errors()
{
    return QString::fromLocal8Bit(process_.readAllStandardError());
}

// ---- records ---------------------------------------------------------------

bool parseRecordFields(const QByteArray &fields, Record &record)
{
    const QList<QByteArray> parts = fields.split(',');
    if (parts.size() != 2 + kInputs)
        return false;
    bool ok = false;
    record.seq = parts[0].toULongLong(&ok);
    if (!ok)
        return false;
    record.ms = parts[1].toULongLong(&ok);
    if (!ok)
        return false;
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

QString checkStretch(const QList<Record> &records, int average)
{
    // The alternating input's mean over an odd count leans to whichever of
    // its two voltages came first, and that changes from record to record.
    const int more = (average + 1) / 2;
    const double leanFirst = (more * kAlternateFirstMv + (average - more) * kAlternateSecondMv) / 1000.0 / average;
    const double leanSecond = (more * kAlternateSecondMv + (average - more) * kAlternateFirstMv) / 1000.0 / average;
    int previousLean = -1;
    for (int i = 0; i < records.size(); ++i) {
        const Record &record = records[i];
        const QString where = QStringLiteral("record seq %1 (ms %2): ").arg(record.seq).arg(record.ms);
        if (i > 0 && record.seq != records[i - 1].seq + 1)
            return where + QStringLiteral("follows seq %1").arg(records[i - 1].seq);
        if (i > 0 && record.ms != records[i - 1].ms + 10)
            return where + QStringLiteral("comes %1 ms after the one before").arg(record.ms - records[i - 1].ms);
        const double ms = static_cast<double>(record.ms);
        for (int input = 0; input < kInputs; ++input) {
            const double value = record.volts[input];
            if (input == kAlternatingInput) {
                const bool first = std::fabs(value - leanFirst) <= kToleranceVolts;
                const bool second = std::fabs(value - leanSecond) <= kToleranceVolts;
                if (!first && !second)
                    return where + QStringLiteral("A%1 is %2 V, not %3 V or %4 V as the mean of %5 conversions")
                                       .arg(input)
                                       .arg(volts(value), volts(leanFirst), volts(leanSecond))
                                       .arg(average);
                const int lean = first ? 0 : 1;
                if (average % 2 == 1 && previousLean == lean)
                    return where + QStringLiteral("A%1 is %2 V twice running, as if not %3 conversions were averaged")
                                       .arg(input)
                                       .arg(volts(value))
                                       .arg(average);
                previousLean = lean;
                continue;
            }
            const Span span = inputSpan(input, ms - kSampleWindowMs, ms);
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
    close();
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
    fd_ = -1;
    pending_.clear();
}

void Host::send(const QByteArray &line)
{
    sendRaw(line + "\r\n");
}

void Host::sendRaw(QByteArray bytes)
{
    while (!bytes.isEmpty()) {
        const ssize_t written = ::write(fd_, bytes.constData(), static_cast<size_t>(bytes.size()));
        if (written > 0) {
            bytes.remove(0, static_cast<int>(written));
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EINTR)
            return;
        pollfd out{fd_, POLLOUT, 0};
        poll(&out, 1, 100);
    }
}

bool Host::nextLine(QByteArray &line, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const int end = pending_.indexOf('\n');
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
    QDeadlineTimer deadline(timeoutMs);
    const bool identify = line == "*IDN?";
    QByteArray got;
    while (nextLine(got, static_cast<int>(qMax<qint64>(0, deadline.remainingTime())))) {
        if (identify && got.startsWith("TARVIK,"))
            return got;
        if (got == "OK " + line || got == "ERR " + line || got.startsWith("ERR " + line + ' '))
            return got;
        sort(got);
    }
    return {};
}

bool Host::collect(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    const int wanted = records.size() + count;
    QByteArray got;
    while (records.size() < wanted) {
        if (!nextLine(got, static_cast<int>(qMax<qint64>(0, deadline.remainingTime()))))
            return false;
        sort(got);
    }
    return true;
}

} // namespace avrtest
