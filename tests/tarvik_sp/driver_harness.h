// SPDX-License-Identifier: MIT
// Shared pieces of the driver library's tests: the simulator and the probe
// (which loads the real library) as child processes, an instrument that
// follows a script, the fixture of a run, and a scan log read back (by the
// scanlog library, as every reader of the format) into header, records,
// notes and footer and checked whole.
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
    explicit Probe(const QProcessEnvironment &environment, const QStringList &options = {},
                   const QString &workingDirectory = {});
    ~Probe();
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;

    bool started() const { return started_; }
    qint64 pid() const { return process_.processId(); }
    // An entry-point call ("run", "stop", "port N", "avg N") and its answer.
    CallResult call(const QString &command, int timeoutMs = kWaitMs);
    // Seconds of CPU the probe used while sleeping for ms, or -1.
    double cpuWhileIdle(int ms);
    // "hook" or "unhook" (see --messages); whether it was done.
    bool setHook(bool on);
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

// tarvik-scripted-instrument (see its source) with a log of its own,
// started and with its device known once the constructor returns.
class ScriptedInstrument {
public:
    struct Rule {
        QByteArray command;
        int delayMs = 0;
        QByteArray answer; // without CR LF; empty: no answer at all
    };
    explicit ScriptedInstrument(const QList<Rule> &rules = {});
    ~ScriptedInstrument();
    ScriptedInstrument(const ScriptedInstrument &) = delete;
    ScriptedInstrument &operator=(const ScriptedInstrument &) = delete;

    bool started() const { return !device_.isEmpty(); }
    QString device() const { return device_; }
    void pauseRecords(bool paused);
    // The commands received so far.
    QList<QByteArray> received() const;

private:
    QTemporaryDir dir_;
    QProcess process_;
    QString device_;
    QString logPath_;
};

// The environment for a probe: COM1 is device, logs go to logFolder, and
// nothing of the driver's from the outer environment or the user's ports
// file leaks in; under scripts/sanitize.sh, the sanitizer options for a
// process that loads the real library.
QProcessEnvironment probeEnvironment(const QString &device, const QString &logFolder);

// The ScanLog_<n>.txt names in folder, by number.
QStringList scanLogs(const QString &folder);

// Waits until the scan log at path holds at least count record lines.
bool waitForRecords(const QString &path, int count, int timeoutMs = kWaitMs);
// Waits until the scan log at path has its footer.
bool waitForFooter(const QString &path, int timeoutMs = kWaitMs);

// A run's set-up: a temporary scan-log folder and a probe whose COM1 is
// device, with a message handler set that writes to a file of its own.
class RunFixture {
public:
    explicit RunFixture(const QString &device, const QString &logFolder = {}, const QStringList &probeOptions = {});

    QString logFolder() const { return logFolder_; }
    QString logPath(int number = 1) const;
    // The messages the handler got so far, "<kind> <text>", without the
    // note that names each run's scan log: these tests look at what went
    // wrong. withReasons: "<kind> <reason> <text>", and every message.
    QStringList messages(bool withReasons = false) const;
    QStringList messagesOfKind(int kind) const;
    // Whether a message of the kind containing text arrives within the time.
    bool waitForMessage(int kind, const QString &text, int timeoutMs = kWaitMs) const;

    QTemporaryDir dir;

private:
    // Before the probe: it is started with them.
    QString logFolder_;
    QString messagesPath_;

public:
    Probe probe;
};

struct ScanLogFile {
    bool read(const QString &path);
    QString headerValue(const QString &key) const;
    QString footerValue(const QString &key) const;

    // The one check of a log's records and footer: every record line is
    // whole, the line of column names before the first names its columns,
    // the records run on by one (or by the gaps the notes name), the
    // file ends with a whole line, and the footer, when there is one, says
    // end (exactly, or from its start when end ends with "(") and counts the
    // records and gap notes that are in the file. No footer is expected when
    // end is empty; with footerOptional, none need be there.
    bool isWhole(const QString &end, QString *why, bool footerOptional = false) const;

    QByteArray raw;
    QStringList header;         // "# key: value" lines before the first record
    QString columns;            // the line of column names, if there is one
    QStringList records;        // record lines as written
    QStringList notes;          // "#" lines after the header and before the footer
    QStringList footer;         // from "# ended:" on
    QList<quint64> seqs;        // 0 for a line that is not a whole record
    QList<qsizetype> malformed; // the record lines that are not whole records
    int gapNotes = 0;
    bool endsWithNewline = false;
};

} // namespace drivertest

#endif
