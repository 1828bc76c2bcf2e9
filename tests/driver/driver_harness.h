// Shared pieces of the driver library's tests: the simulator and the probe
// (which loads the real library) as child processes, and a scan log read
// back into header, records, notes and footer.
#ifndef TARVIK_DRIVER_HARNESS_H
#define TARVIK_DRIVER_HARNESS_H

#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace drivertest {

// Generous, for a loaded 2-core machine; no test waits this long when
// things work.
inline constexpr int kWaitMs = 10000;

// The built simulator.
QString simulatorProgram();

// tarvik-sim with a --log file of its own, started and with its device
// known once the constructor returns (check started()).
class Simulator {
public:
    explicit Simulator(const QStringList &arguments = {});
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    bool started() const { return !device_.isEmpty(); }
    QString device() const { return device_; }
    qint64 pid() const { return process_.processId(); }
    QStringList log() const;
    // Whether a log line equal to line (or starting with it, for prefix)
    // appears within the time.
    bool waitForLog(const QString &line, bool prefix = false, int timeoutMs = kWaitMs) const;
    // SIGTERM, then the exit code; -1 if it crashed or did not exit in time.
    int terminate();
    // Waits for an exit the simulator makes by itself.
    int waitForExit(int timeoutMs = kWaitMs);
    QString errors();

private:
    QTemporaryDir dir_;
    QProcess process_;
    QString device_;
    QString logPath_;
};

struct CallResult {
    bool answered = false;
    int result = -1;
    int ms = -1;
};

// tarvik-sp-probe reading commands from its standard input.
class Probe {
public:
    explicit Probe(const QProcessEnvironment &environment, const QStringList &options = {});
    ~Probe();
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;

    bool started() const { return started_; }
    qint64 pid() const { return process_.processId(); }
    // An entry-point call ("run", "stop", "port N", "avg N") and its answer.
    CallResult call(const QString &command, int timeoutMs = kWaitMs);
    // Seconds of CPU the probe used while sleeping for ms, or -1.
    double cpuWhileIdle(int ms);
    // A command that answers nothing, such as "exit".
    void send(const QString &command);
    // Closes the probe's input (it then returns from main) and waits.
    int finish(int timeoutMs = kWaitMs);
    int waitForExit(int timeoutMs = kWaitMs);
    void kill();
    // Everything it wrote to standard error so far.
    QString errors();
    // Whether its standard error comes to contain text within the time.
    bool waitForErrors(const QString &text, int timeoutMs = kWaitMs);

private:
    QString readLine(int timeoutMs);

    QProcess process_;
    QString errors_;
    bool started_ = false;
};

// The environment for a probe: COM1 is device, logs go to logFolder, and
// nothing of the driver's from the outer environment leaks in.
QProcessEnvironment probeEnvironment(const QString &device, const QString &logFolder);

// The ScanLog_<n>.txt names in folder, by number.
QStringList scanLogs(const QString &folder);

// Waits until the scan log at path holds at least count record lines.
bool waitForRecords(const QString &path, int count, int timeoutMs = kWaitMs);
// Waits until the scan log at path has its footer.
bool waitForFooter(const QString &path, int timeoutMs = kWaitMs);

struct ScanLogFile {
    bool read(const QString &path);
    QString headerValue(const QString &key) const;
    QString footerValue(const QString &key) const;
    // Every record line is whole and well formed, and the sequence numbers
    // run on by one from the first; otherwise why says what is wrong.
    bool recordsConsecutive(QString *why) const;

    QByteArray raw;
    QStringList header;  // "# key: value" lines before the first record
    QStringList records; // record lines as written
    QStringList notes;   // "#" lines between records
    QStringList footer;  // from "# ended:" on
    QList<quint64> seqs;
    bool endsWithNewline = false;
};

} // namespace drivertest

#endif
