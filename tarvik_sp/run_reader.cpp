// SPDX-License-Identifier: MIT
// The reader thread of a run: everything that comes in on the line goes
// through here, into the scan log or to the caller waiting for an answer,
// until an end is asked for, the line is lost, or the log cannot be written.
#include "tarvik_sp/run_reader.h"

#include <cerrno>
#include <utility>
#include <vector>

#include <unistd.h>

namespace tarvik::sp {

namespace proto = tarvik::protocol;

namespace {

// While the instrument sends faster than the reader takes it, the reader
// reads on without waiting until this much is in, so that one poll() and
// one write of the log serve many reads.
constexpr std::size_t kReadBatch = std::size_t{64} * 1024;
// Each read's lines are taken before the next read: one read's worth is all
// the buffer holds, and it stays in the cache.
constexpr std::size_t kReadBuffer = std::size_t{16} * 1024;
// An instrument that sends nothing for this long, on a line still open, has
// stalled: the log and the operator are told.
constexpr auto kStallAfter = std::chrono::seconds(5);
// After a failed write to the log the instrument is sent STOP; that STOP
// is not waited for.
constexpr auto kStopTimeout = std::chrono::milliseconds(100);

// One read of what is waiting, without waiting for more: Data, TimedOut when
// nothing was waiting, or Lost, as readSome() tells them.
ReadResult readWaiting(int fd, char *buffer, std::size_t size)
{
    ReadResult result;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got > 0) {
            result.outcome = ReadResult::Outcome::Data;
            result.size = static_cast<std::size_t>(got);
            return result;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            result.outcome = ReadResult::Outcome::TimedOut;
            return result;
        }
        result.outcome = ReadResult::Outcome::Lost;
        result.error = got == 0 ? kHungUp : errno;
        return result;
    }
}

timespec realtimeNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

} // namespace

RunReader::RunReader(RunShared &shared, std::unique_ptr<ScanLog> log, proto::LineScanner scanner, std::string unread)
    : shared_(shared), log_(std::move(log)), scanner_(std::move(scanner)), unread_(std::move(unread))
{}

RunReader::~RunReader()
{
    if (!ran_ && log_)
        log_->discard();
}

void RunReader::post(MessageKind kind, Reason reason, const std::string &what)
{
    const std::string line = shared_.messageLine(what);
    {
        std::lock_guard<std::mutex> lock(shared_.mutex);
        // Whoever asked for the end waits for this thread, perhaps with the
        // library's locks held: the handler must not be called from here.
        if (shared_.endRequested) {
            shared_.heldMessages.push_back({kind, reason, line});
            return;
        }
    }
    postMessage(kind, reason, line);
}

void RunReader::run()
{
    ran_ = true;
    lastRecordAt_ = isoTimeNow();
    auto stallAt = Clock::now() + kStallAfter;
    // Records that came in with RUN's answer, before this thread existed.
    std::string stamp;
    takeLines(unread_.data(), unread_.size(), realtimeNow(), stamp);
    std::string().swap(unread_);
    bool logFailed = !writeBatch();

    // Only this thread closes the port while it runs.
    const int fd = shared_.port.fd();
    // On the heap: the thread's stack is not this program's to size.
    std::vector<char> storage(kReadBuffer);
    char *const buffer = storage.data();
    RunEnd reason = RunEnd::PortLost;
    std::string why;
    while (!logFailed) {
        const ReadResult read =
            readSome(fd, buffer, kReadBuffer, stalled_ ? Clock::time_point::max() : stallAt, shared_.stopPipe[0]);
        if (read.outcome == ReadResult::Outcome::Woken) {
            std::lock_guard<std::mutex> lock(shared_.mutex);
            reason = shared_.endRequest;
            break;
        }
        if (read.outcome == ReadResult::Outcome::Lost) {
            why = errorText(read.error);
            break;
        }
        if (read.outcome == ReadResult::Outcome::TimedOut) {
            stalled_ = true;
            batch_.addNote(formatStallNote(lastRecordAt_));
            logFailed = !writeBatch();
            post(MessageKind::Stalled, Reason::Stall, "no records since " + lastRecordAt_ + ", the port is still open");
            continue;
        }
        const std::uint64_t before = checker_.records();
        const bool wasStalled = stalled_;
        // Each read's lines are taken as it comes, so that the terminal is
        // read again soon, before its buffer fills and holds the instrument
        // up. A terminal hands on at most kTerminalChunk bytes per read
        // while it fills: a read that comes back full has more waiting, and
        // the reads that follow without waiting join the batch, up to
        // kReadBatch bytes in one write of the log. A read that comes back
        // short has emptied the terminal.
        const timespec received = realtimeNow();
        stamp.clear();
        takeLines(buffer, read.size, received, stamp);
        ReadResult batch = read;
        for (std::size_t batched = read.size; batch.size >= kTerminalChunk && batched < kReadBatch;) {
            batch = readWaiting(fd, buffer, kReadBuffer);
            if (batch.outcome != ReadResult::Outcome::Data)
                break;
            takeLines(buffer, batch.size, received, stamp);
            batched += batch.size;
        }
        logFailed = !writeBatch();
        if (checker_.records() != before) {
            stallAt = Clock::now() + kStallAfter;
            if (wasStalled)
                post(MessageKind::Resumed, Reason::StallOver, "records again from " + lastRecordAt_);
        }
        if (batch.outcome == ReadResult::Outcome::Lost && !logFailed) {
            why = errorText(batch.error);
            break;
        }
    }
    if (logFailed) {
        reason = RunEnd::LogFailed;
        why = errorText(log_->failure().error);
        std::lock_guard<std::mutex> lock(shared_.portMutex);
        // Nobody reads its answer: this thread is about to close the line.
        writeLine(shared_.port.fd(), proto::formatStopCommand(), Clock::now() + kStopTimeout, "cannot send STOP");
    }

    finishLog(reason, why);
    const bool byItself = reason == RunEnd::PortLost || reason == RunEnd::LogFailed;
    if (byItself) {
        std::lock_guard<std::mutex> lock(shared_.portMutex);
        shared_.port.close();
    }
    {
        std::lock_guard<std::mutex> lock(shared_.mutex);
        shared_.ended = true;
    }
    shared_.changed.notify_all();
    if (reason == RunEnd::PortLost)
        post(MessageKind::RunEnded, Reason::PortLost, "the port was lost, the run has ended (" + why + ")");
    else if (reason == RunEnd::LogFailed)
        post(MessageKind::RunEnded, log_->failure().reason, log_->failure().text() + "; the run has ended");
}

void RunReader::takeLines(const char *data, std::size_t size, const timespec &received, std::string &stamp)
{
    // Each line is looked at where read() put it; only a line begun in an
    // earlier read has been copied, by the scanner.
    proto::LineView line;
    const char *pos = data;
    const std::uint64_t recordsBefore = checker_.records();
    std::uint64_t expected = checker_.expectedSeq();
    proto::RecordChecker::Outcome outcome{};
    while (checker_.next(scanner_, pos, data + size, line, outcome)) {
        switch (outcome) {
        case proto::RecordChecker::Outcome::Record: {
            if (stamp.empty())
                stamp = isoTime(received);
            if (stalled_) {
                stalled_ = false;
                batch_.addNote(formatResumeNote(stamp));
            }
            const proto::Record &record = checker_.record();
            if (checker_.gapBefore())
                batch_.addGap(expected, record.seq);
            batch_.addRecord(stamp, record.fields);
            break;
        }
        case proto::RecordChecker::Outcome::Reply:
            if (stamp.empty())
                stamp = isoTime(received);
            takeAnswer(checker_.replyText(), stamp);
            break;
        case proto::RecordChecker::Outcome::Identity:
        case proto::RecordChecker::Outcome::Blank:
        case proto::RecordChecker::Outcome::Rejected:
            break;
        }
        expected = checker_.expectedSeq();
    }
    // All the records of one batch of reads share its stamp.
    if (checker_.records() != recordsBefore)
        lastRecordAt_ = stamp;
}

void RunReader::takeAnswer(std::string_view text, const std::string &stamp)
{
    // What the instrument accepted is noted whether or not anybody still
    // waits for it: a late OK to AVG changes the records all the same.
    std::string_view accepted;
    if (proto::parseAccepted(text, accepted)) {
        const proto::Command command = proto::parseCommand(accepted);
        if (command.kind == proto::Command::Kind::Average && command.validArgument &&
            proto::isValidAverage(command.average))
            batch_.addNote(formatAveragingNote(static_cast<int>(command.average), stamp));
    }
    {
        std::lock_guard<std::mutex> lock(shared_.mutex);
        // Only the answer to the command waited for: not the late answer to
        // an earlier one, not a record, not an identity.
        RunShared::Pending &pending = shared_.pending;
        if (!pending.armed || pending.answered || !proto::parseReply(text, pending.command, pending.reply))
            return;
        pending.answered = true;
    }
    shared_.changed.notify_all();
}

bool RunReader::writeBatch()
{
    if (batch_.empty())
        return true;
    const Status status = log_->append(batch_);
    batch_.clear();
    return status.ok();
}

void RunReader::finishLog(RunEnd reason, const std::string &why)
{
    if (scanner_.hasPartialLine())
        checker_.rejectIncomplete();
    LogFooter footer;
    footer.ended = isoTimeNow();
    footer.end = reason;
    footer.reason = why;
    footer.rejectedOverlong = checker_.rejectedOverlong();
    footer.rejectedNonPrintable = checker_.rejectedNonPrintable();
    footer.rejectedMalformed = checker_.rejectedMalformed();
    const Status written = log_->writeFooter(footer);
    const Status saved = log_->finish();
    // After a failed write the operator has been told once; the footer and
    // the last flush have no better chance on the same disk.
    if (reason == RunEnd::LogFailed)
        return;
    if (!written.ok())
        post(MessageKind::Note, written.reason, written.text());
    else if (!saved.ok())
        post(MessageKind::Note, saved.reason, saved.text());
}

} // namespace tarvik::sp
