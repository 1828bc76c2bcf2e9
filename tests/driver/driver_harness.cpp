// The simulator and probe processes and the scan-log reader of the driver
// tests.
#include "driver_harness.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <functional>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace drivertest {

namespace {

// Waits for one complete line and returns it trimmed. The result is empty on a timeout, when the
// process ends without completing a line, and for a blank line, so callers cannot tell these
// apart. A line already buffered is still returned after the process has ended, because
// canReadLine() is tested first.
QString readLineFrom(QProcess &process, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!process.canReadLine()) {
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
            return {};
        // The remaining time may have dropped to 0 since the check above. A deadline that never
        // expires reports -1, which also becomes 1 here, so the loop then goes on in short steps.
        process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
    }
    return QString::fromLocal8Bit(process.readLine()).trimmed();
}

// Gives the exit code of a process that ended by itself, and -1 for one that crashed or had to be
// killed after the timeout. A process that has already ended answers at once.
int exitCodeOf(QProcess &process, int timeoutMs)
{
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(kWaitMs);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Matches a timestamp with milliseconds and UTC offset, two integers and at least one number. With
// ",7,140,1.5,-2" after the timestamp, captured(1) is the sequence number 7. A line cut after
// "140" or after "-" fails, but one cut from "-25" to "-2" still matches, which is why isWhole()
// also looks at the final newline.
const QRegularExpression &recordPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d,(\d+),(\d+))"
                       R"((,[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?)+$)"));
    return pattern;
}

} // namespace

// ---- Simulator -------------------------------------------------------------

QString simulatorProgram()
{
    return QStringLiteral(TARVIK_SIM_PATH);
}

// Blocks until the simulator has printed its first line, which is taken as the device to open.
// device_ stays empty if the program does not start or prints no line within kWaitMs.
Simulator::Simulator(const QStringList &arguments)
{
    logPath_ = dir_.filePath(QStringLiteral("sim.log"));
    process_.start(simulatorProgram(), arguments + QStringList{QStringLiteral("--log"), logPath_});
    if (!process_.waitForStarted(kWaitMs))
        return;
    device_ = readLineFrom(process_, kWaitMs);
}

Simulator::~Simulator()
{
    if (process_.state() != QProcess::NotRunning)
        terminate();
}

// Reads the whole file afresh on each call. A file that cannot be opened gives an empty list, and
// the last entry may be a line still being written.
QStringList Simulator::log() const
{
    QFile file(logPath_);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Searches the log from its beginning, so a line written before the call counts too. The deadline
// is tested after the search, so even a timeout of 0 looks once.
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
    // processId() is 0 once the process has ended, and kill() with 0 would signal the whole
    // process group, the test included.
    if (process_.state() == QProcess::NotRunning)
        return exitCodeOf(process_, 0);
    ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    return exitCodeOf(process_, kWaitMs);
}

int Simulator::waitForExit(int timeoutMs)
{
    return exitCodeOf(process_, timeoutMs);
}

// Takes what is buffered, so each call returns only the output since the last one, unlike
// Probe::errors().
QString Simulator::errors()
{
    return QString::fromLocal8Bit(process_.readAllStandardError());
}

// ---- Probe -----------------------------------------------------------------

Probe::Probe(const QProcessEnvironment &environment, const QStringList &options, const QString &workingDirectory)
{
    process_.setProcessEnvironment(environment);
    if (!workingDirectory.isEmpty())
        process_.setWorkingDirectory(workingDirectory);
    // The probe gets its commands through its standard input, which the methods below write to,
    // one command per line.
    process_.start(QStringLiteral(TARVIK_PROBE_PATH), options + QStringList{QStringLiteral("stdin")});
    started_ = process_.waitForStarted(kWaitMs);
}

// Kills without asking first. A test that wants the exit code calls finish() or waitForExit()
// before this.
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

// Writes the command and reads a single line, which must repeat the command: for "X", the line "X
// = 1 in 12 ms" gives result 1 and ms 12. A late answer to a different command therefore leaves
// `answered` unset instead of passing for this one's.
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

// The reply may take the measured time itself, so that is added to the usual wait. From "cpu =
// 0.02" the six characters of the prefix are cut, leaving 0.02. A missing or unreadable answer
// gives -1.
double Probe::cpuWhileIdle(int ms)
{
    process_.write(QStringLiteral("cpu %1\n").arg(ms).toLocal8Bit());
    const QString line = readLine(ms + kWaitMs);
    if (!line.startsWith(QLatin1String("cpu = ")))
        return -1;
    bool ok = false;
    const double seconds = line.mid(6).toDouble(&ok);
    return ok ? seconds : -1;
}

bool Probe::setHook(bool on)
{
    const QString command = on ? QStringLiteral("hook") : QStringLiteral("unhook");
    process_.write((command + QLatin1Char('\n')).toLocal8Bit());
    return readLine(kWaitMs) == command + QStringLiteral(" = done");
}

// Does not read the answer. If the probe prints one, take it with readLine() before the next
// call(), which would otherwise read that line as its own.
void Probe::send(const QString &command)
{
    process_.write((command + QLatin1Char('\n')).toLocal8Bit());
}

// Closing the channel gives the probe the end of its input. If it does not leave in time,
// exitCodeOf() kills it and the result is -1.
int Probe::finish(int timeoutMs)
{
    process_.closeWriteChannel();
    return waitForExit(timeoutMs);
}

int Probe::waitForExit(int timeoutMs)
{
    return exitCodeOf(process_, timeoutMs);
}

// SIGKILL leaves the probe no chance to tidy up. Waiting afterwards lets QProcess notice the end,
// so the destructor finds nothing left to do.
void Probe::kill()
{
    ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
    process_.waitForFinished(kWaitMs);
}

// Adds the new output to all that came before, so waitForErrors() also finds a text that arrived
// in two pieces.
QString Probe::errors()
{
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
        // waitForReadyRead() returns at once when the probe has ended. Without this sleep the loop
        // would then spin until the deadline.
        QThread::msleep(10);
    }
    return true;
}

// ---- ScriptedInstrument ----------------------------------------------------

ScriptedInstrument::ScriptedInstrument(const QList<Rule> &rules) : rules_(rules)
{
    // O_NOCTTY keeps the terminal from becoming the test's controlling one, and O_CLOEXEC keeps
    // programs started later from holding the master open. A failure in these steps returns before
    // the thread is started.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return;
    const char *name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    if (!name) {
        ::close(master);
        return;
    }
    device_ = QString::fromLocal8Bit(name);
    // A blocking write to a full line would hold up the serving thread, and with it the join in
    // the destructor.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    termios settings{};
    if (tcgetattr(master, &settings) == 0) {
        // Raw mode turns off echo and the translation of line ends. With echo on, the replies
        // would come back to the master and be read as commands.
        cfmakeraw(&settings);
        tcsetattr(master, TCSANOW, &settings);
    }
    master_ = master;
    thread_ = std::thread(&ScriptedInstrument::serve, this);
}

ScriptedInstrument::~ScriptedInstrument()
{
    // The order matters: the thread uses master_ until it has been joined, so the descriptor is
    // closed last. serve() looks at quit_ between short polls, but a rule's delay in progress is
    // waited out.
    quit_ = true;
    if (thread_.joinable())
        thread_.join();
    if (master_ >= 0)
        ::close(master_);
}

// Returns a copy taken under the lock, since the serving thread keeps appending to the list.
QList<QByteArray> ScriptedInstrument::received()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void ScriptedInstrument::send(const QByteArray &line)
{
    const QByteArray bytes = line + "\r\n";
    // A full line drops the rest, as a line with nobody on it would.
    [[maybe_unused]] const ssize_t ignored = ::write(master_, bytes.constData(), static_cast<size_t>(bytes.size()));
}

void ScriptedInstrument::answer(const QByteArray &command)
{
    {
        // Recorded before any delay, so a test can see that a command arrived while its reply is
        // still pending. The lock is released before the sleep, so received() does not wait for
        // it.
        std::lock_guard<std::mutex> lock(mutex_);
        received_ << command;
    }
    QByteArray reply = command == "*IDN?" ? QByteArray("TARVIK,SCRIPT,1,1.0") : "OK " + command;
    for (const Rule &rule : rules_) {
        // The first matching rule wins. Its delay runs on the serving thread, so no records go out
        // meanwhile.
        if (rule.command == command) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rule.delayMs));
            reply = rule.answer;
            break;
        }
    }
    // A rule with an empty answer means silence, and it leaves running_ as it was.
    if (reply.isEmpty())
        return;
    send(reply);
    // The reply decides, not the command: a rule that answers RUN with something else leaves the
    // records off. Each "OK RUN" starts the numbering at 1 again.
    if (reply == "OK RUN") {
        running_ = true;
        seq_ = 1;
    } else if (reply == "OK STOP") {
        running_ = false;
    }
}

// One thread does it all: it collects input, answers whole lines and sends records while running.
// The poll ends after 5 ms at most, which keeps both quit_ and the record times in view.
void ScriptedInstrument::serve()
{
    QByteArray input;
    auto nextRecord = std::chrono::steady_clock::now();
    while (!quit_) {
        pollfd pfd{master_, POLLIN, 0};
        // Without a host the master reports a hang-up at once: no busy loop.
        if (poll(&pfd, 1, 5) > 0 && (pfd.revents & POLLIN) != 0) {
            char chunk[4096];
            const ssize_t got = ::read(master_, chunk, sizeof chunk);
            if (got > 0)
                input.append(chunk, got);
        } else if ((pfd.revents & POLLHUP) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        qsizetype end;
        // One read may bring several commands or part of one. From "RUN\r\nST" this answers RUN
        // and keeps "ST" for the next read.
        while ((end = input.indexOf('\n')) >= 0) {
            QByteArray command = input.left(end);
            input.remove(0, end + 1);
            if (command.endsWith('\r'))
                command.chop(1);
            if (!command.isEmpty())
                answer(command);
        }
        const auto now = std::chrono::steady_clock::now();
        if (running_ && now >= nextRecord) {
            // Counted from now and not from the last due time, so a delay is not followed by a
            // burst of records. While paused, seq_ stands still, so the records resume without a
            // gap.
            nextRecord = now + std::chrono::milliseconds(20);
            if (!paused_) {
                // The second number is 20 per record, in step with the 20 ms interval: record 3 is
                // "S,3,60,1.5,-2".
                send("S," + QByteArray::number(seq_) + ',' + QByteArray::number(seq_ * 20) + ",1.5,-2");
                ++seq_;
            }
        }
    }
}

// ---- RunFixture ------------------------------------------------------------

static QString madeFolder(const QTemporaryDir &dir, const QString &logFolder)
{
    // A folder named by the caller is used as it is and not created here.
    if (!logFolder.isEmpty())
        return logFolder;
    QDir(dir.path()).mkdir(QStringLiteral("logs"));
    return dir.filePath(QStringLiteral("logs"));
}

// Members are initialised in the order the class declares them, whatever the order here. `dir`
// must come before the two paths, and both paths before `probe`, which is started with them.
RunFixture::RunFixture(const QString &device, const QString &logFolder)
    : logFolder_(madeFolder(dir, logFolder)), messagesPath_(dir.filePath(QStringLiteral("messages"))),
      probe(probeEnvironment(device, logFolder_), {QStringLiteral("--messages"), messagesPath_})
{
    if (probe.started())
        probe.setHook(true);
}

QString RunFixture::logPath(int number) const
{
    return QDir(logFolder_).filePath(QStringLiteral("ScanLog_%1.txt").arg(number));
}

QStringList RunFixture::messages() const
{
    QFile file(messagesPath_);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList RunFixture::messagesOfKind(int kind) const
{
    // The space belongs to the prefix: kind 1 must not pick up "12 text", while kind 12 returns
    // "text" from it.
    const QString prefix = QString::number(kind) + QLatin1Char(' ');
    QStringList found;
    for (const QString &line : messages()) {
        if (line.startsWith(prefix))
            found << line.mid(prefix.size());
    }
    return found;
}

// Reads the messages from the start each time, so one that arrived before the call counts.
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
    // Drops inherited settings of this prefix, so the shell that runs the tests cannot influence
    // the probe. keys() returns a separate list, so removing entries inside the loop does not
    // disturb it.
    for (const QString &name : environment.keys()) {
        if (name.startsWith(QLatin1String("TARVIK_SP_")))
            environment.remove(name);
    }
    environment.insert(QStringLiteral("TARVIK_SP_COM1"), device);
    environment.insert(QStringLiteral("TARVIK_SP_LOGDIR"), logFolder);
    return environment;
}

QStringList scanLogs(const QString &folder)
{
    static const QRegularExpression name(QStringLiteral(R"(^ScanLog_(\d+)\.txt$)"));
    QStringList found;
    for (const QString &entry : QDir(folder).entryList(QDir::Files)) {
        if (name.match(entry).hasMatch())
            found << entry;
    }
    // Sorted by number, since by name ScanLog_10 would come before ScanLog_2.
    std::sort(found.begin(), found.end(), [](const QString &a, const QString &b) {
        return name.match(a).captured(1).toULongLong() < name.match(b).captured(1).toULongLong();
    });
    return found;
}

// Reads the file afresh for each look. One that does not exist yet counts as not done, not as a
// failure.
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

// Counts record lines as read() sorts them, so the last may still be incomplete. isWhole() is what
// judges their form.
bool waitForRecords(const QString &path, int count, int timeoutMs)
{
    return waitForLog(path, timeoutMs, [count](const ScanLogFile &log) { return log.records.size() >= count; });
}

// The "# ended:" line alone is not enough: the wait goes on until the "sequence gaps" line has a
// value too.
bool waitForFooter(const QString &path, int timeoutMs)
{
    return waitForLog(path, timeoutMs, [](const ScanLogFile &log) {
        return !log.footerValue(QStringLiteral("sequence gaps")).isEmpty();
    });
}

// ---- ScanLogFile -----------------------------------------------------------

bool ScanLogFile::read(const QString &path)
{
    *this = ScanLogFile();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    raw = file.readAll();
    endsWithNewline = raw.endsWith('\n');
    // A final newline leaves an empty piece after the split, which is dropped. Without one, the
    // last piece is a line cut short and stays in the list.
    QStringList lines = QString::fromLatin1(raw).split(QLatin1Char('\n'));
    if (endsWithNewline)
        lines.removeLast();
    // From "# ended:" on, every line belongs to the footer, whatever it starts with. Before that,
    // a "#" line is header until the first record and a note afterwards.
    bool inFooter = false;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("# ended:")))
            inFooter = true;
        if (inFooter)
            footer << line;
        else if (line.startsWith(QLatin1Char('#')))
            (records.isEmpty() ? header : notes) << line;
        else
            records << line;
    }
    for (const QString &record : records) {
        const auto match = recordPattern().match(record);
        // A line that is no record gets 0, so that seqs[i] always belongs to records[i], as
        // isWhole() relies on.
        seqs << (match.hasMatch() ? match.captured(1).toULongLong() : 0);
    }
    return true;
}

static QString valueOf(const QStringList &lines, const QString &key)
{
    // The colon and space keep the key "end" from matching "# ended: ...". The first match counts,
    // and a missing key gives the same empty string as an empty value.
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

// An empty `end` means that no footer may be there. footerOptional excuses a missing footer, but
// one that is present is checked in full. The first problem found goes into *why, which is left
// alone on success and must point to a string otherwise.
bool ScanLogFile::isWhole(const QString &end, QString *why, bool footerOptional) const
{
    static const QRegularExpression gapNote(QStringLiteral(R"(^# gap: expected seq (\d+), received (\d+)$)"));
    int gapNotes = 0;
    for (const QString &note : notes) {
        if (gapNote.match(note).hasMatch())
            ++gapNotes;
    }
    QString problem;
    for (int i = 0; i < records.size() && problem.isEmpty(); ++i) {
        if (!recordPattern().match(records[i]).hasMatch())
            problem =
                QStringLiteral("record line %1 is not a whole record: \"%2\"").arg(i + 1).arg(records[i].left(200));
        else if (i > 0 && seqs[i] != seqs[i - 1] + 1 && gapNotes == 0)
            problem = QStringLiteral("seq %1 follows seq %2").arg(seqs[i]).arg(seqs[i - 1]);
        else if (i > 0 && seqs[i] <= seqs[i - 1] && gapNotes > 0)
            problem = QStringLiteral("seq %1 repeats or goes back after %2").arg(seqs[i]).arg(seqs[i - 1]);
    }
    if (problem.isEmpty() && !raw.isEmpty() && !endsWithNewline)
        problem = QStringLiteral("the file ends inside a line");
    if (problem.isEmpty() && end.isEmpty() && !footer.isEmpty())
        problem = QStringLiteral("a footer where none was expected");
    if (problem.isEmpty() && !end.isEmpty() && footer.isEmpty() && !footerOptional)
        problem = QStringLiteral("no footer");
    if (problem.isEmpty() && !footer.isEmpty()) {
        const QString got = footerValue(QStringLiteral("end"));
        // An `end` that finishes with "(" is compared as a prefix, for reasons with varying
        // detail: "error (" accepts "error (5)". Any other must match exactly.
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
