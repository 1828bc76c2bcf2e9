// SPDX-License-Identifier: MIT
// The simulator and probe processes and the scan-log reader of the driver
// tests.
#include "tests/tarvik_sp/driver_harness.h"

#include "abi/Tarvik_SP.h"
#include "scanlog/follower.h"
#include "scanlog/scanlog.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <functional>

namespace drivertest {

namespace {

// Returns the next whole line from the process's output, trimmed, or an empty string when time
// runs out or the process ends first. The buffer is checked before the state, so a line written
// just before an exit is still delivered, while a last piece without its LF is not.
QString readLineFrom(QProcess &process, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!process.canReadLine()) {
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
            return {};
        // May wake on part of a line, so the loop asks canReadLine() again. The wait is at least 1
        // ms, since the remaining time can reach 0 after the check above.
        process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
    }
    return QString::fromLocal8Bit(process.readLine()).trimmed();
}

// Gives the exit code, or -1 for both a crash and a timeout. A process that outlasts the time is
// killed and waited for, so the caller never leaves one running behind a -1.
int exitCodeOf(QProcess &process, int timeoutMs)
{
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(kWaitMs);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

// ---- Simulator -------------------------------------------------------------

QString simulatorProgram()
{
    return QStringLiteral(TARVIK_SIM_PATH);
}

// The first line the simulator prints is taken as its device. If the start fails or no line comes
// in time, device_ stays empty, which is what started() reports.
Simulator::Simulator(const QStringList &arguments)
{
    logPath_ = dir_.filePath(QStringLiteral("sim.log"));
    process_.start(simulatorProgram(), arguments + QStringList{QStringLiteral("--log"), logPath_});
    if (!process_.waitForStarted(kWaitMs))
        return;
    device_ = readLineFrom(process_, kWaitMs);
}

// Ends the process while the members are still there; dir_ is declared before process_, so the
// log's folder is removed last.
Simulator::~Simulator()
{
    if (process_.state() != QProcess::NotRunning)
        terminate();
}

// Reads the file afresh on each call and gives an empty list while it can't be opened. The last
// entry may be part of a line if the simulator is in the middle of writing.
QStringList Simulator::log() const
{
    QFile file(logPath_);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// A line already in the log counts at once, as the whole log is searched each round. The deadline
// is checked after the search, so a timeout of 0 still looks once.
bool Simulator::waitForLog(const QString &line, bool prefix, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        for (const QString &entry : log()) {
            if (prefix ? entry.startsWith(line) : entry == line)
                return true;
        }
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
}

int Simulator::terminate()
{
    // No signal once the process has ended: its processId() is then 0, and kill(0, ...) would
    // reach the test's own process group.
    if (process_.state() == QProcess::NotRunning)
        return exitCodeOf(process_, 0);
    ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    return exitCodeOf(process_, kWaitMs);
}

// A simulator still running after the time is killed and reported as -1.
int Simulator::waitForExit(int timeoutMs)
{
    return exitCodeOf(process_, timeoutMs);
}

// Drains the channel: a second call returns only what came after the first, unlike
// Probe::errors().
QString Simulator::errors()
{
    return QString::fromLocal8Bit(process_.readAllStandardError());
}

// ---- Probe -----------------------------------------------------------------

Probe::Probe(const QProcessEnvironment &environment, const QStringList &options, const QString &workingDirectory)
{
    // The environment and working directory take effect only at start, so both are set before it.
    process_.setProcessEnvironment(environment);
    if (!workingDirectory.isEmpty())
        process_.setWorkingDirectory(workingDirectory);
    process_.start(QStringLiteral(TARVIK_PROBE_PATH), options + QStringList{QStringLiteral("stdin")});
    started_ = process_.waitForStarted(kWaitMs);
}

// Kills rather than closing the input, so a probe stuck in a call can't hold up the test. A test
// that wants the normal way out calls finish() first.
Probe::~Probe()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(kWaitMs);
    }
}

QString Probe::readLine(int timeoutMs)
{
    return readLineFrom(process_, timeoutMs);
}

// Sends one command and reads one line as its answer: "run = 1 in 12 ms" gives result 1 and ms 12.
// A timeout, another format or the echo of a different command leaves answered false and both
// numbers -1.
CallResult Probe::call(const QString &command, int timeoutMs)
{
    static const QRegularExpression answer(QStringLiteral(R"(^(.*) = (\d+) in (\d+) ms$)"));
    CallResult result;
    process_.write((command + QLatin1Char('\n')).toLocal8Bit());
    const auto match = answer.match(readLine(timeoutMs));
    if (match.hasMatch() && match.captured(1) == command) {
        result.answered = true;
        result.result = match.captured(2).toInt();
        result.ms = match.captured(3).toInt();
    }
    return result;
}

double Probe::cpuWhileIdle(int ms)
{
    process_.write(QStringLiteral("cpu %1\n").arg(ms).toLocal8Bit());
    // The answer comes only after the probe has slept for ms, so that time is added to the usual
    // wait.
    const QString line = readLine(ms + kWaitMs);
    if (!line.startsWith(QLatin1String("cpu = ")))
        return -1;
    // The number follows the six characters of "cpu = "; text that doesn't parse gives -1, not 0.
    bool ok = false;
    const double seconds = line.mid(6).toDouble(&ok);
    return ok ? seconds : -1;
}

bool Probe::setHook(bool on)
{
    const QString command = on ? QStringLiteral("hook") : QStringLiteral("unhook");
    process_.write((command + QLatin1Char('\n')).toLocal8Bit());
    // Waits for the answer, so that the line is not left for the next call() to read as its own.
    return readLine(kWaitMs) == command + QStringLiteral(" = done");
}

// Reads nothing back. A command that does answer would leave its line in the pipe, where the next
// call() would take it.
void Probe::send(const QString &command)
{
    process_.write((command + QLatin1Char('\n')).toLocal8Bit());
}

int Probe::finish(int timeoutMs)
{
    // The end of input is what makes the probe leave its command loop; nothing can be sent after
    // this.
    process_.closeWriteChannel();
    return waitForExit(timeoutMs);
}

int Probe::waitForExit(int timeoutMs)
{
    return exitCodeOf(process_, timeoutMs);
}

void Probe::kill()
{
    ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
    // Collects the killed process, so its state is NotRunning afterwards and the destructor has
    // nothing left to do.
    process_.waitForFinished(kWaitMs);
}

QString Probe::errors()
{
    // Reading drains the channel, so the text is gathered in errors_. Repeated calls thus return
    // everything, and waitForErrors() can find text that arrived in two pieces.
    errors_ += QString::fromLocal8Bit(process_.readAllStandardError());
    return errors_;
}

bool Probe::waitForErrors(const QString &text, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!errors().contains(text)) {
        if (deadline.hasExpired())
            return false;
        // Lets QProcess take in what arrived on either channel.
        process_.waitForReadyRead(10);
        // Once the probe has ended, waitForReadyRead() returns at once; this pause keeps the loop
        // from spinning until the deadline.
        QThread::msleep(10);
    }
    return true;
}

// ---- ScriptedInstrument ----------------------------------------------------

ScriptedInstrument::ScriptedInstrument(const QList<Rule> &rules)
{
    logPath_ = dir_.filePath(QStringLiteral("received"));
    QStringList arguments{QStringLiteral("--log"), logPath_};
    // Each rule becomes one argument, command=delay:answer. Command "A" with 20 ms and answer "B"
    // is "A=20:B"; with no answer it is "A=20:".
    for (const Rule &rule : rules)
        arguments << QString::fromLatin1(rule.command + '=' + QByteArray::number(rule.delayMs) + ':' + rule.answer);
    process_.start(QStringLiteral(TARVIK_SCRIPTED_PATH), arguments);
    if (process_.waitForStarted(kWaitMs))
        device_ = readLineFrom(process_, kWaitMs);
}

ScriptedInstrument::~ScriptedInstrument()
{
    // As in Simulator::terminate(), a process that has ended has no pid to signal.
    if (process_.state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    exitCodeOf(process_, kWaitMs);
}

void ScriptedInstrument::pauseRecords(bool paused)
{
    ::kill(static_cast<pid_t>(process_.processId()), paused ? SIGUSR1 : SIGUSR2);
}

// Empty entries are dropped, among them the one that split() makes after the final LF.
QList<QByteArray> ScriptedInstrument::received() const
{
    QFile file(logPath_);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    lines.removeAll(QByteArray());
    return lines;
}

// ---- RunFixture ------------------------------------------------------------

static QString madeFolder(const QTemporaryDir &dir, const QString &logFolder)
{
    // A folder given by the caller is used as it is and not created here; only the default one is
    // made, inside the fixture's temporary folder.
    if (!logFolder.isEmpty())
        return logFolder;
    QDir(dir.path()).mkdir(QStringLiteral("logs"));
    return dir.filePath(QStringLiteral("logs"));
}

// Members are built in the order of their declaration: dir, the two paths, then the probe that
// needs them. They go in reverse, so the probe is dead before its folder is removed.
RunFixture::RunFixture(const QString &device, const QString &logFolder, const QStringList &probeOptions)
    : logFolder_(madeFolder(dir, logFolder)), messagesPath_(dir.filePath(QStringLiteral("messages"))),
      probe(probeEnvironment(device, logFolder_),
            QStringList{QStringLiteral("--messages"), messagesPath_} + probeOptions)
{
    if (probe.started())
        probe.setHook(true);
}

// Only builds the name; the file need not exist yet, which lets the wait functions be given the
// path before a run starts.
QString RunFixture::logPath(int number) const
{
    return QDir(logFolder_).filePath(QStringLiteral("ScanLog_%1.txt").arg(number));
}

QStringList RunFixture::messages(bool withReasons) const
{
    QFile file(messagesPath_);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (withReasons)
        return lines;
    QStringList found;
    for (const QString &line : lines) {
        // The second field is the reason. Without reasons, "2 5 port lost" becomes "2 port lost",
        // unless 5 is the scan log's reason, when the line is left out. Taking everything from the
        // third field on keeps the spaces in the text.
        const QString reason = line.section(QLatin1Char(' '), 1, 1);
        if (reason != QString::number(TARVIK_SP_REASON_SCAN_LOG))
            found << line.section(QLatin1Char(' '), 0, 0) + QLatin1Char(' ') + line.section(QLatin1Char(' '), 2);
    }
    return found;
}

QStringList RunFixture::messagesOfKind(int kind) const
{
    // The space belongs to the prefix, so that kind 1 does not also match lines of kind 12.
    const QString prefix = QString::number(kind) + QLatin1Char(' ');
    QStringList found;
    for (const QString &line : messages()) {
        if (line.startsWith(prefix))
            found << line.mid(prefix.size());
    }
    return found;
}

// A message that came before the call counts too. It searches messages() without reasons, so the
// note naming a scan log can never satisfy it.
bool RunFixture::waitForMessage(int kind, const QString &text, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        for (const QString &line : messagesOfKind(kind)) {
            if (line.contains(text))
                return true;
        }
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
}

// ---- helpers ---------------------------------------------------------------

QProcessEnvironment probeEnvironment(const QString &device, const QString &logFolder)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // keys() returns a list of its own, so removing while looping is fine. This must come before
    // the inserts below, which set names with the same prefix.
    for (const QString &name : environment.keys()) {
        if (name.startsWith(QLatin1String("TARVIK_SP_")))
            environment.remove(name);
    }
    environment.insert(QStringLiteral("TARVIK_SP_COM1"), device);
    environment.insert(QStringLiteral("TARVIK_SP_LOGDIR"), logFolder);
    // Nor the user's own ports file (the probe keeps the machine's out).
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("/nonexistent/tarvik-test-config"));
    // The probe loads the real library: scripts/sanitize.sh says why such a
    // process gets sanitizer options of its own.
    const QString sanitizerOptions = environment.value(QStringLiteral("TARVIK_DRIVER_ASAN_OPTIONS"));
    // When the variable is unset or empty, the outer ASAN_OPTIONS, if there is one, is passed on
    // unchanged.
    if (!sanitizerOptions.isEmpty())
        environment.insert(QStringLiteral("ASAN_OPTIONS"), sanitizerOptions);
    return environment;
}

QStringList scanLogs(const QString &folder)
{
    QStringList found;
    for (const QString &entry : QDir(folder).entryList(QDir::Files)) {
        if (tarvik::scanlog::scanLogNumber(entry.toStdString()))
            found << entry;
    }
    // By number, of any length, as the library numbers them.
    std::sort(found.begin(), found.end(), [](const QString &a, const QString &b) {
        // Both dereferences hold because only names with a number were added above. The folder's
        // order by name would put ScanLog_10 before ScanLog_2.
        return tarvik::scanlog::numberLess(*tarvik::scanlog::scanLogNumber(a.toStdString()),
                                           *tarvik::scanlog::scanLogNumber(b.toStdString()));
    });
    return found;
}

// Parses the whole file again every 10 ms until done accepts it. A file that can't be opened yet
// just means another round.
static bool waitForLog(const QString &path, int timeoutMs, const std::function<bool(const ScanLogFile &)> &done)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        ScanLogFile log;
        if (log.read(path) && done(log))
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
}

bool waitForRecords(const QString &path, int count, int timeoutMs)
{
    // A last line still being written counts as well, since read() puts it among the records: two
    // whole records and a piece of a third satisfy a count of 3.
    return waitForLog(path, timeoutMs, [count](const ScanLogFile &log) { return log.records.size() >= count; });
}

bool waitForFooter(const QString &path, int timeoutMs)
{
    // A footer that has begun but lacks this value keeps the wait going.
    return waitForLog(path, timeoutMs, [](const ScanLogFile &log) {
        return !log.footerValue(QStringLiteral("sequence gaps")).isEmpty();
    });
}

// ---- ScanLogFile -----------------------------------------------------------

namespace {

// The lines of a scan log sorted as ScanLogFile keeps them, as the
// library's reader finds them.
class Sorter : public tarvik::scanlog::Handler {
public:
    // Keeps a reference, and text() cuts from log.raw, so raw must be filled before the reader is
    // fed and left alone until the last lines() call.
    explicit Sorter(ScanLogFile &log) : log_(log) {}
    void columns(std::size_t, tarvik::scanlog::Span span) override { log_.columns = text(span); }
    void record(const tarvik::scanlog::Record &record) override
    {
        log_.records << QString::fromLatin1(record.line.data(), static_cast<qsizetype>(record.line.size()));
        // records and seqs grow together, here, in malformed() and in read(): isWhole() uses one
        // index for both.
        log_.seqs << record.fields.seq;
    }
    void note(const tarvik::scanlog::Note &note) override
    {
        // Notes of every kind are kept, but only gaps are counted, for comparison with the
        // footer's figure.
        log_.notes << QString::fromStdString(note.text);
        if (note.kind == tarvik::scanlog::NoteKind::Gap)
            ++log_.gapNotes;
    }
    void footer(const tarvik::scanlog::Footer &footer) override { footerSpan = footer.span; }
    void malformed(std::string_view line, tarvik::scanlog::Span) override
    {
        // A line in the footer is the footer's; one among the records, a
        // record that is not whole.
        if (footerSpan.length > 0)
            return;
        log_.records << QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size()));
        log_.seqs << 0;
        // The index is taken after the line was added, so it points at that line.
        log_.malformed << log_.records.size() - 1;
    }

    // The lines in span, without their LFs.
    QStringList lines(tarvik::scanlog::Span span) const
    {
        QStringList found = text(span).split(QLatin1Char('\n'));
        // Splitting an empty string yields one empty entry, which would make a missing footer look
        // like a footer of one line.
        if (span.length == 0)
            found.clear();
        return found;
    }
    QString text(tarvik::scanlog::Span span) const
    {
        // Spans are byte offsets into raw. They are cut from the bytes first, and Latin-1 then
        // turns each byte into one character.
        QString line =
            QString::fromLatin1(log_.raw.mid(static_cast<qsizetype>(span.offset), static_cast<qsizetype>(span.length)));
        if (line.endsWith(QLatin1Char('\n')))
            line.chop(1);
        return line;
    }

    tarvik::scanlog::Span footerSpan;

private:
    ScanLogFile &log_;
};

} // namespace

// The object is reset first, so it can be read into again and again, and a failed open leaves it
// empty.
bool ScanLogFile::read(const QString &path)
{
    *this = ScanLogFile();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    raw = file.readAll();
    endsWithNewline = raw.endsWith('\n');
    tarvik::scanlog::Reader reader(true);
    Sorter sorter(*this);
    reader.feed(std::string_view(raw.constData(), static_cast<std::size_t>(raw.size())), sorter);
    header = sorter.lines(reader.header().span);
    footer = sorter.lines(sorter.footerSpan);
    // A last line without its LF: the checker finds no whole line there.
    if (reader.pendingBytes() > 0) {
        const QString rest = QString::fromLatin1(raw.right(static_cast<qsizetype>(reader.pendingBytes())));
        // The order matters: after a footer, any rest belongs to it; otherwise a "#" makes it a
        // note, not counted as a gap, and anything else is a record with seq 0, listed as
        // malformed.
        if (reader.hasFooter()) {
            footer << rest;
        } else if (rest.startsWith(QLatin1Char('#'))) {
            notes << rest;
        } else {
            records << rest;
            seqs << 0;
            malformed << records.size() - 1;
        }
    }
    return true;
}

static QString valueOf(const QStringList &lines, const QString &key)
{
    // The colon is part of the prefix, so the key "end" does not match "# ended: ...". The first
    // match wins, and a missing key gives the same empty string as an empty value.
    const QString prefix = QStringLiteral("# ") + key + QStringLiteral(": ");
    for (const QString &line : lines) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size());
    }
    return {};
}

QString ScanLogFile::headerValue(const QString &key) const
{
    return valueOf(header, key);
}

QString ScanLogFile::footerValue(const QString &key) const
{
    return valueOf(footer, key);
}

// Stops at the first problem found, since each check runs only while problem is empty. why must
// point to a string, and is written only when the result is false.
bool ScanLogFile::isWhole(const QString &end, QString *why, bool footerOptional) const
{
    QString problem;
    for (int i = 0; i < records.size() && problem.isEmpty(); ++i) {
        // Tested before the sequence, because a malformed line carries seq 0 and would otherwise
        // be reported as a jump.
        if (malformed.contains(i))
            problem =
                QStringLiteral("record line %1 is not a whole record: \"%2\"").arg(i + 1).arg(records[i].left(200));
        else if (i > 0 && seqs[i] != seqs[i - 1] + 1 && gapNotes == 0)
            problem = QStringLiteral("seq %1 follows seq %2").arg(seqs[i]).arg(seqs[i - 1]);
        else if (i > 0 && seqs[i] <= seqs[i - 1] && gapNotes > 0)
            problem = QStringLiteral("seq %1 repeats or goes back after %2").arg(seqs[i]).arg(seqs[i - 1]);
    }
    // Named before the first record, by as many values as it has.
    QString expectedColumns;
    if (!records.isEmpty()) {
        expectedColumns = QStringLiteral("received,seq,instrument_ms");
        // Three columns come before the values, so there are two commas fewer than values: a
        // record with 5 commas has 3 values and needs v1 to v3. Without records, no column line
        // may be there at all.
        for (qsizetype v = 1; v <= records.first().count(QLatin1Char(',')) - 2; ++v)
            expectedColumns += QStringLiteral(",v%1").arg(v);
    }
    if (problem.isEmpty() && columns != expectedColumns)
        problem = QStringLiteral("the column names are \"%1\", not \"%2\"").arg(columns, expectedColumns);
    if (problem.isEmpty() && !raw.isEmpty() && !endsWithNewline)
        problem = QStringLiteral("the file ends inside a line");
    if (problem.isEmpty() && end.isEmpty() && !footer.isEmpty())
        problem = QStringLiteral("a footer where none was expected");
    // footerOptional excuses only a missing footer; one that is there still goes through the
    // checks below.
    if (problem.isEmpty() && !end.isEmpty() && footer.isEmpty() && !footerOptional)
        problem = QStringLiteral("no footer");
    if (problem.isEmpty() && !footer.isEmpty()) {
        const QString got = footerValue(QStringLiteral("end"));
        // With end "failed (", a footer saying "failed (timeout)" passes; without the open bracket
        // the two must be equal.
        if (end.endsWith(QLatin1Char('(')) ? !got.startsWith(end) : got != end)
            problem = QStringLiteral("the footer says end \"%1\", not \"%2\"").arg(got, end);
        else if (footerValue(QStringLiteral("records")) != QString::number(records.size()))
            problem = QStringLiteral("the footer counts %1 records, the file holds %2")
                          .arg(footerValue(QStringLiteral("records")))
                          .arg(records.size());
        else if (footerValue(QStringLiteral("sequence gaps")) != QString::number(gapNotes))
            problem = QStringLiteral("the footer counts %1 gaps, the file notes %2")
                          .arg(footerValue(QStringLiteral("sequence gaps")))
                          .arg(gapNotes);
        else if (footer.size() != 5)
            problem = QStringLiteral("the footer has %1 lines").arg(footer.size());
    }
    if (problem.isEmpty())
        return true;
    *why = problem;
    return false;
}

} // namespace drivertest
