// SPDX-License-Identifier: MIT
// The reading thread: parallel chunks for what a file already holds, then
// the follower for what comes.
#include "viewer/ScanLoader.h"

#include "scanlog/follower.h"
#include "scanlog/scanlog.h"

#include <QFile>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvik::view {

namespace {

// In a folder, how often to look for the next run's file.
constexpr auto kFolderLook = std::chrono::milliseconds(250);

// A growing file is read at most this often: the window draws at most a
// frame per 40 ms, and each wake-up of this thread costs more than the few
// lines a slow run has written since the last one.
constexpr auto kLiveRead = std::chrono::milliseconds(40);

constexpr std::string_view kFooterStart = "# ended: ";

// How much sooner than the window's frame interval a held update is told.
constexpr auto kFrameEarly = std::chrono::milliseconds(3);

// While a file's records are read in parallel: how often the window is given
// what was read (it shows the progress as well).
constexpr auto kPartialUpdates = std::chrono::milliseconds(100);

Note::Kind noteKind(scanlog::NoteKind kind)
{
    switch (kind) {
    case scanlog::NoteKind::Gap:
        return Note::Gap;
    case scanlog::NoteKind::Averaging:
        return Note::Averaging;
    case scanlog::NoteKind::Stall:
        return Note::Stall;
    case scanlog::NoteKind::StallOver:
        return Note::StallOver;
    case scanlog::NoteKind::Other:
        break;
    }
    return Note::Gap;
}

QString noteLabel(const scanlog::Note &note)
{
    switch (note.kind) {
    case scanlog::NoteKind::Gap:
        return QStringLiteral("gap %1–%2").arg(note.expected).arg(note.received);
    case scanlog::NoteKind::Averaging:
        return QStringLiteral("averaging %1").arg(note.averaging);
    case scanlog::NoteKind::Stall:
        return QStringLiteral("stall");
    case scanlog::NoteKind::StallOver:
        return QStringLiteral("stall over");
    case scanlog::NoteKind::Other:
        break;
    }
    return QString::fromStdString(note.text);
}

QString stateOf(const scanlog::Footer &footer)
{
    switch (footer.end) {
    case scanlog::RunEnd::Stopped:
        return QStringLiteral("stopped");
    case scanlog::RunEnd::Unknown:
        return QStringLiteral("ended");
    default:
        return QStringLiteral("ended: ") + QString::fromStdString(footer.endText);
    }
}

// A piece of the file parsed by one of the parallel readers.
struct Chunk {
    BucketBuilder builder;
    std::vector<Note> notes;
    std::uint64_t gaps = 0;
    // The footer's first line, when it is in this chunk.
    std::optional<std::uint64_t> footerAt;
    std::uint64_t end = 0; // after the last line parsed
    explicit Chunk(int channels) : builder(channels) {}
};

// Parses lines from bytes at offset into chunk, up to the footer.
void parseLines(std::string_view bytes, std::uint64_t offset, bool atLineStart, std::uint64_t limit, Chunk &chunk)
{
    float values[scanlog::kMaxValues];
    const auto channels = static_cast<std::size_t>(chunk.builder.channels());
    const std::size_t used =
        scanlog::forEachLine(bytes, offset, atLineStart, channels, true, [&](const scanlog::ChunkLine &line) {
            if (chunk.footerAt || line.span.offset >= limit)
                return;
            if (line.kind == scanlog::LineKind::Record) {
                if (line.fields.valueCount != channels)
                    return;
                for (std::size_t c = 0; c < channels; ++c)
                    values[c] = static_cast<float>(line.values[c]);
                chunk.builder.add(line.fields.instrumentMs, line.fields.receivedMs, values, line.span.offset,
                                  line.span.end());
            } else if (line.kind == scanlog::LineKind::Comment) {
                if (line.text.substr(0, kFooterStart.size()) == kFooterStart) {
                    chunk.footerAt = line.span.offset;
                    return;
                }
                const scanlog::Note note = scanlog::parseNote(line.text, line.span);
                if (note.kind == scanlog::NoteKind::Other)
                    return;
                chunk.notes.push_back(Note{noteKind(note.kind), chunk.builder.records(), noteLabel(note)});
                if (note.kind == scanlog::NoteKind::Gap)
                    ++chunk.gaps;
            }
        });
    chunk.end = offset + used;
}

bool readAt(int fd, std::uint64_t offset, std::size_t size, std::string &buffer)
{
    buffer.resize(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, buffer.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    buffer.resize(got);
    return got == size;
}

// Reads a bucket's records again from the file.
class FileSource : public RecordSource {
public:
    explicit FileSource(const QString &path) : m_fd(open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)) {}
    ~FileSource() override
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool read(const Bucket &bucket, int channels, Leaf &leaf) override
    {
        if (m_fd < 0 || !readAt(m_fd, bucket.begin, static_cast<std::size_t>(bucket.end - bucket.begin), m_buffer))
            return false;
        const auto count = static_cast<std::size_t>(channels);
        scanlog::forEachLine(m_buffer, bucket.begin, true, count, true, [&](const scanlog::ChunkLine &line) {
            if (line.kind != scanlog::LineKind::Record || line.fields.valueCount != count)
                return;
            leaf.time[InstrumentTime].push_back(line.fields.instrumentMs);
            leaf.time[ReceivedTime].push_back(line.fields.receivedMs);
            for (std::size_t c = 0; c < count; ++c)
                leaf.values.push_back(static_cast<float>(line.values[c]));
            leaf.begin.push_back(line.span.offset);
            leaf.end.push_back(line.span.end());
        });
        return true;
    }

private:
    int m_fd;
    std::string m_buffer;
};

// The live part: records and notes from the follower into buckets.
class LiveHandler : public scanlog::FollowHandler {
public:
    LiveHandler(int channels, std::uint64_t records) : builder(channels), base(records) {}
    void record(const scanlog::Record &r) override
    {
        const auto channels = static_cast<std::size_t>(builder.channels());
        if (r.fields.valueCount != channels)
            return;
        float values[scanlog::kMaxValues];
        for (std::size_t c = 0; c < channels; ++c)
            values[c] = static_cast<float>(r.values[c]);
        builder.add(r.fields.instrumentMs, r.fields.receivedMs, values, r.span.offset, r.span.end());
    }
    void note(const scanlog::Note &n) override
    {
        if (n.kind == scanlog::NoteKind::Other)
            return;
        notes.push_back(Note{noteKind(n.kind), base + builder.records(), noteLabel(n)});
        if (n.kind == scanlog::NoteKind::Gap)
            ++gaps;
    }
    void footer(const scanlog::Footer &f) override
    {
        if (!f.complete)
            return;
        ended = true;
        state = stateOf(f);
        rejected = f.rejected;
        notes.push_back(Note{Note::End, base + builder.records(), QStringLiteral("end: ") + state});
    }
    void truncated(std::uint64_t) override { cutBack = true; }

    BucketBuilder builder;
    std::uint64_t base;
    std::vector<Note> notes;
    std::uint64_t gaps = 0;
    bool ended = false;
    bool cutBack = false;
    QString state;
    std::uint64_t rejected = 0;
};

} // namespace

std::shared_ptr<RecordSource> makeFileSource(const QString &path)
{
    return std::make_shared<FileSource>(path);
}

ScanLoader::ScanLoader(std::function<void()> ready) : m_ready(std::move(ready)) {}

ScanLoader::~ScanLoader()
{
    stop();
}

void ScanLoader::start(const QString &path, bool folder)
{
    stop();
    m_path = path;
    m_folder = folder;
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
}

void ScanLoader::stop()
{
    m_stopping = true;
    if (m_thread.joinable())
        m_thread.join();
}

ScanUpdate ScanLoader::take()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ScanUpdate taken = std::move(m_pending);
    m_pending = ScanUpdate{};
    m_pending.channels = taken.channels;
    m_posted = false;
    m_held = false;
    m_lastTake = std::chrono::steady_clock::now();
    return taken;
}

void ScanLoader::setReady(std::function<void()> ready)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ready = std::move(ready);
    if (m_posted && m_ready)
        m_ready();
}

bool ScanLoader::pendingComplete()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_posted && m_pending.progress >= 1;
}

void ScanLoader::post(ScanUpdate &&update)
{
    // The callback only posts to the GUI thread: called under the lock, it
    // cannot be changed by setReady meanwhile.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.merge(std::move(update));
    if (!m_posted && m_ready)
        m_ready();
    m_posted = true;
}

void ScanLoader::postLive(ScanUpdate &&update)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.merge(std::move(update));
        if (m_posted)
            return;
        if (m_frameMs.load() <= 0) {
            if (m_ready)
                m_ready();
            m_posted = true;
            return;
        }
        m_held = true;
    }
    releaseHeld();
}

std::chrono::steady_clock::time_point ScanLoader::releaseHeld()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A few ms early: the window's clock took its frame's start before
    // this one did.
    const auto due = m_lastTake + std::chrono::milliseconds(m_frameMs.load()) - kFrameEarly;
    if (!m_held)
        return std::chrono::steady_clock::time_point::max();
    if (std::chrono::steady_clock::now() < due)
        return due;
    m_held = false;
    if (!m_posted && m_ready)
        m_ready();
    m_posted = true;
    return std::chrono::steady_clock::time_point::max();
}

void ScanLoader::run()
{
    const std::string given = QFile::encodeName(m_path).toStdString();
    while (!m_stopping) {
        const std::string file = m_folder ? scanlog::newestScanLog(given) : given;
        if (file.empty()) {
            ScanUpdate waiting;
            waiting.state = QStringLiteral("waiting for a scan log in %1").arg(m_path);
            post(std::move(waiting));
            for (int i = 0; i < 10 && !m_stopping; ++i)
                std::this_thread::sleep_for(kFolderLook / 10);
            continue;
        }
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            ScanUpdate failed;
            failed.error = QStringLiteral("cannot open %1").arg(QFile::decodeName(file.c_str()));
            post(std::move(failed));
            for (int i = 0; i < 10 && !m_stopping; ++i)
                std::this_thread::sleep_for(kFolderLook / 10);
            continue;
        }

        // The header and the column line: their count of values is every
        // record's. A run without a record yet has none: wait for it.
        scanlog::Reader header(false);
        struct HeaderOnly : scanlog::Handler {
        } ignore;
        std::string buffer;
        std::uint64_t at = 0;
        while (!m_stopping && header.valueCount() == 0 && !header.hasFooter()) {
            struct stat info {};
            fstat(fd, &info);
            const auto size = static_cast<std::uint64_t>(info.st_size);
            if (size > at) {
                readAt(fd, at, static_cast<std::size_t>(std::min<std::uint64_t>(size - at, 1 << 16)), buffer);
                header.feed(buffer, ignore);
                at += buffer.size();
                continue;
            }
            if (m_folder && scanlog::newestScanLog(given) != file)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const int channels = static_cast<int>(header.valueCount());
        if (m_stopping || channels == 0) {
            close(fd);
            if (header.hasFooter()) {
                ScanUpdate empty;
                empty.reset = true;
                empty.file = QFile::decodeName(file.c_str());
                empty.state = stateOf(header.footer());
                post(std::move(empty));
                // A run without records: wait for the next one.
                while (!m_stopping && (!m_folder || scanlog::newestScanLog(given) == file))
                    std::this_thread::sleep_for(kFolderLook);
            }
            continue;
        }
        // The records start after the column line.
        std::uint64_t dataStart = 0;
        {
            readAt(fd, 0, static_cast<std::size_t>(std::min<std::uint64_t>(at, 1 << 16)), buffer);
            scanlog::forEachLine(buffer, 0, true, 0, false, [&](const scanlog::ChunkLine &line) {
                if (line.kind == scanlog::LineKind::Columns && dataStart == 0)
                    dataStart = line.span.end();
            });
        }
        {
            ScanUpdate reset;
            reset.reset = true;
            reset.file = QFile::decodeName(file.c_str());
            reset.channels = channels;
            std::string columns;
            readAt(fd, 0, static_cast<std::size_t>(dataStart), columns);
            const std::size_t lineStart = columns.rfind('\n', columns.size() >= 2 ? columns.size() - 2 : 0);
            reset.columnLine = QString::fromStdString(
                columns.substr(lineStart == std::string::npos ? 0 : lineStart + 1,
                               columns.size() - (lineStart == std::string::npos ? 0 : lineStart + 1) - 1));
            reset.state = QStringLiteral("running");
            reset.progress = 0;
            post(std::move(reset));
        }

        // What the file holds now, in chunks read in parallel and handed on
        // in order as soon as all before them are done.
        struct stat info {};
        fstat(fd, &info);
        const auto size = static_cast<std::uint64_t>(info.st_size);
        const std::size_t chunks =
            size > dataStart ? static_cast<std::size_t>((size - dataStart + m_chunkBytes - 1) / m_chunkBytes) : 0;
        std::vector<std::unique_ptr<Chunk>> done(chunks);
        std::mutex doneMutex;
        std::condition_variable doneChanged;
        std::atomic<std::size_t> next{0};
        std::atomic<bool> footerSeen{false};
        unsigned threads = m_threads != 0u ? m_threads : std::max(1u, std::thread::hardware_concurrency());
        threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(chunks, 1)));
        std::vector<std::thread> readers;
        for (unsigned t = 0; t < threads; ++t) {
            readers.emplace_back([&] {
                std::string bytes;
                for (std::size_t i; !m_stopping && !footerSeen && (i = next++) < chunks;) {
                    const std::uint64_t from = dataStart + i * m_chunkBytes;
                    const std::uint64_t to = std::min<std::uint64_t>(size, from + m_chunkBytes);
                    // One byte before, to tell whether from is a line's start,
                    // and up to the end of the line that crosses to.
                    const std::uint64_t readFrom = from > dataStart ? from - 1 : from;
                    readAt(fd, readFrom, static_cast<std::size_t>(std::min<std::uint64_t>(size, to + 65536) - readFrom),
                           bytes);
                    // Only the lines that start before to are this chunk's:
                    // those after the one that crosses it are not parsed.
                    const auto last = static_cast<std::size_t>(to - readFrom) - 1;
                    const void *lf =
                        last < bytes.size() ? std::memchr(bytes.data() + last, '\n', bytes.size() - last) : nullptr;
                    const std::size_t mine =
                        lf ? static_cast<std::size_t>(static_cast<const char *>(lf) - bytes.data()) + 1 : bytes.size();
                    auto chunk = std::make_unique<Chunk>(channels);
                    parseLines(std::string_view(bytes).substr(0, mine), readFrom, readFrom == from, to, *chunk);
                    chunk->builder.close();
                    if (chunk->footerAt)
                        footerSeen = true;
                    std::lock_guard<std::mutex> lock(doneMutex);
                    done[i] = std::move(chunk);
                    doneChanged.notify_all();
                }
            });
        }
        std::uint64_t records = 0;
        std::uint64_t gaps = 0;
        std::uint64_t readTo = dataStart;
        // The first chunk goes at once, to be drawn; the rest in updates a
        // progress indicator's step apart, so that the window does not
        // repaint part of the file more often than that while the readers
        // want the CPUs, and the last at once.
        ScanUpdate batch;
        batch.channels = channels;
        auto batchPosted = std::chrono::steady_clock::now() - kPartialUpdates;
        for (std::size_t i = 0; i < chunks && !m_stopping; ++i) {
            std::unique_ptr<Chunk> chunk;
            {
                std::unique_lock<std::mutex> lock(doneMutex);
                // Woken by each chunk done; stop() only sets a flag.
                while (!done[i] && !m_stopping)
                    doneChanged.wait_for(lock, std::chrono::milliseconds(50));
                chunk = std::move(done[i]);
            }
            if (!chunk)
                break;
            ScanUpdate part;
            part.channels = channels;
            part.buckets = std::move(chunk->builder.buckets);
            for (Bucket &b : part.buckets)
                b.firstRecord += records;
            part.extents = std::move(chunk->builder.extents);
            for (Note &n : chunk->notes)
                n.record += records;
            part.notes = std::move(chunk->notes);
            records += chunk->builder.records();
            gaps += chunk->gaps;
            part.gaps = gaps;
            part.state = QStringLiteral("running");
            part.progress = static_cast<double>(chunk->end - dataStart) / static_cast<double>(size - dataStart);
            // A line that runs past the chunk's end was parsed by it.
            readTo = chunk->footerAt ? *chunk->footerAt : std::max(readTo, chunk->end);
            if (i == 0 && chunks > 1) {
                // Room for all the file's buckets, from this chunk's bytes per
                // bucket and a margin: the buckets go on to the window's
                // store in this vector, which then never grows by doubling.
                const double perBucket = static_cast<double>(chunk->end - dataStart) /
                                         static_cast<double>(std::max<std::size_t>(part.buckets.size(), 1));
                const auto expect = static_cast<std::size_t>(1.03 * static_cast<double>(size - dataStart) / perBucket +
                                                             static_cast<double>(chunks));
                part.buckets.reserve(expect);
                part.extents.reserve(expect * static_cast<std::size_t>(channels));
            }
            batch.merge(std::move(part));
            const auto now = std::chrono::steady_clock::now();
            if (chunk->footerAt || i + 1 == chunks || now - batchPosted >= kPartialUpdates) {
                post(std::move(batch));
                batch = ScanUpdate{};
                batch.channels = channels;
                batchPosted = now;
            }
            if (chunk->footerAt)
                break;
        }
        footerSeen = true;
        doneChanged.notify_all();
        for (std::thread &reader : readers)
            reader.join();
        close(fd);
        if (m_stopping)
            return;

        // From here on, the file as it grows.
        scanlog::Follower::Options options;
        options.startOffset = readTo;
        options.wantReceived = true;
        options.pollInterval = std::chrono::milliseconds(100);
        scanlog::Follower follower(file, scanlog::Follower::Mode::File, options);
        LiveHandler live(channels, records);
        live.gaps = gaps;
        bool first = true;
        auto lastLook = std::chrono::steady_clock::now();
        auto lastRead = lastLook;
        QString state = QStringLiteral("running");
        bool switched = false;
        while (!m_stopping && !switched) {
            const std::uint64_t before = live.builder.records();
            const std::size_t notesBefore = live.notes.size();
            follower.read(live);
            if (live.cutBack) {
                // Only a full disk cuts the file back, and only a line not
                // yet whole: start over to be sure of the byte ranges.
                break;
            }
            const bool endedNow = live.ended && state != live.state;
            if (live.ended)
                state = live.state;
            if (first || live.builder.records() != before || live.notes.size() != notesBefore || endedNow) {
                ScanUpdate part;
                part.channels = channels;
                part.buckets = std::move(live.builder.buckets);
                part.extents = std::move(live.builder.extents);
                live.builder.buckets.clear();
                live.builder.extents.clear();
                // The open bucket goes too, and replaces itself next time.
                if (live.builder.open.count > 0) {
                    part.buckets.push_back(live.builder.open);
                    part.extents.insert(part.extents.end(), live.builder.openExtents.begin(),
                                        live.builder.openExtents.end());
                }
                for (Bucket &b : part.buckets)
                    b.firstRecord += live.base;
                part.replaceLast = m_openSent;
                m_openSent = live.builder.open.count > 0;
                part.notes = std::move(live.notes);
                live.notes.clear();
                part.gaps = live.gaps;
                part.rejected = live.rejected;
                part.state = state;
                part.progress = 1;
                if (first || endedNow)
                    post(std::move(part));
                else
                    postLive(std::move(part));
                first = false;
            }
            const auto due = releaseHeld();
            if (m_folder && std::chrono::steady_clock::now() - lastLook >= kFolderLook) {
                lastLook = std::chrono::steady_clock::now();
                switched = scanlog::newestScanLog(given) != file;
            }
            // A slow run writes each record by itself: what comes meanwhile
            // is read at once after the pause, with one wake-up.
            std::this_thread::sleep_until(std::min(lastRead + kLiveRead, due));
            // Not past a held update's frame, with nothing new to read.
            const auto next = releaseHeld();
            auto timeout = std::chrono::milliseconds(100);
            if (next != std::chrono::steady_clock::time_point::max())
                timeout = std::clamp(
                    std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()) +
                        std::chrono::milliseconds(1),
                    std::chrono::milliseconds(0), timeout);
            follower.wait(timeout);
            lastRead = std::chrono::steady_clock::now();
        }
        m_openSent = false;
        if (!m_folder && !live.cutBack) {
            // One file: it has ended and was read to the end.
            return;
        }
    }
}

} // namespace tarvik::view
