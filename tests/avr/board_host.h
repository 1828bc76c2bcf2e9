// SPDX-License-Identifier: MIT
// Shared pieces of the firmware's tests: the simulated board as a child
// process, a minimal host on its serial line, and the check of a stretch
// of records against the waveforms the board's inputs were fed.
#ifndef TARVIK_AVR_BOARD_HOST_H
#define TARVIK_AVR_BOARD_HOST_H

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace avrtest {

// Generous, for a loaded machine, where the simulated board runs well below
// its real speed (60 records took over 10 s at a load of 45); no test waits
// this long when things work.
inline constexpr int kWaitMs = 30000;
// What the board answers *IDN? with.
inline constexpr char kIdentity[] = "TARVIK,SP-328P,00001,1.0";

// tarvik-avr-board running the firmware (or, given --bootloader, only a
// bootloader), its device known once the constructor returns (check
// started()).
class Board {
public:
    explicit Board(const QStringList &options = {});
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    bool started() const { return !device_.isEmpty(); }
    QString device() const { return device_; }
    // Whatever it wrote to standard error: simavr's complaints, a crash.
    QString errors();
    // Waits until the board reports the event ("host left", ...) once more
    // than it had when last asked; an event may carry a detail after a
    // colon ("application started: 16 ms after the opening"), put in
    // *detail.
    bool waitForEvent(const QString &event, int timeoutMs = kWaitMs, QString *detail = nullptr);

private:
    QProcess process_;
    QString device_;
    QStringList events_; // what the board printed, in order
    QList<bool> taken_;  // for each event, whether a wait has had it
};

struct Record {
    quint64 seq = 0;
    quint64 ms = 0;
    QList<double> volts;
};
// "<seq>,<ms>,<v1>,...,<v6>", a record after its "S," (as in a scan log).
bool parseRecordFields(const QByteArray &fields, Record &record);

// The host end of the line, raw, as the driver library opens it.
class Host {
public:
    bool open(const QString &device);
    void close();
    ~Host() { close(); }

    // A line, CR LF added.
    void send(const QByteArray &line);
    // Bytes exactly as given.
    void sendRaw(QByteArray bytes);
    // The next line within the time, without its line end; false on a
    // timeout or once the line is hung up.
    bool nextLine(QByteArray &line, int timeoutMs);
    // Sends line and returns its answer ("OK line", "ERR line ..."), or an
    // empty array when none came within the time; records read meanwhile
    // are kept in records, identity lines in identities.
    QByteArray command(const QByteArray &line, int timeoutMs = kWaitMs);
    // Reads lines until count more records have arrived.
    bool collect(int count, int timeoutMs = kWaitMs);

    QList<Record> records;
    QList<QByteArray> identities;
    QList<QByteArray> others; // lines that are neither

private:
    void sort(const QByteArray &line);

    int fd_ = -1;
    QByteArray pending_;
};

// Checks records that were made with one averaging: sequence numbers one
// apart, one every 10 ms of the instrument's clock, and every value what
// its input was fed, from conversions that began on the tick 10 ms before
// its ms. With gaps, records may be missing, but those that came keep the
// schedule: 10 ms of the clock for every sequence number. clockPreset is
// what the board's clock was moved on by (tarvik-avr-board
// --preset-counters). Returns what is wrong, or an empty string.
enum class Gaps { None, Allowed };
QString checkStretch(const QList<Record> &records, int average, Gaps gaps = Gaps::None, quint64 clockPreset = 0);

} // namespace avrtest

#endif
