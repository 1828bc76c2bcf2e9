// SPDX-License-Identifier: MIT
// Drives the driver library through EX_Run and EX_Stop, as the console
// does, and reads back the scan log it wrote, for the driver figures:
//   bench_driver run SECONDS LIBRARY
//     one run of SECONDS: records, lost records, stream bytes, the CPU of
//     the process and of the library's reader thread alone, and how long
//     EX_Run and EX_Stop took;
//   bench_driver run-flushed SECONDS LIBRARY
//     the same, with the scan log flushed to the disk by this program just
//     before EX_Stop, which shows how much of EX_Stop that flush is;
//   bench_driver long RECORDS STEP [WATCH_FILE] LIBRARY
//     one run until RECORDS records are logged, with the time per record and
//     the process's resident memory after every STEP records; with
//     WATCH_FILE, also the time per record of whatever copies a simulator's
//     stream into that file over the same intervals.
// The device (TARVIK_SP_COM1) and the log folder (TARVIK_SP_LOGDIR) come from
// the environment, as for the console. Prints key=value pairs; exit status
// 0, or 1 when the run could not be made or read.
#include "abi/Tarvik_SP.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start, Clock::time_point end = Clock::now())
{
    return std::chrono::duration<double>(end - start).count();
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long residentKib()
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

// One thread's CPU time so far (nanoseconds on a CPU, /proc's schedstat) and
// its read calls (/proc's io), or zeros for a thread that has ended.
struct ThreadUse {
    double cpuSeconds = 0;
    unsigned long long reads = 0;
};

ThreadUse threadUse(const std::string &tid)
{
    ThreadUse use;
    const std::string task = "/proc/self/task/" + tid;
    if (FILE *f = std::fopen((task + "/schedstat").c_str(), "r")) {
        unsigned long long ns = 0;
        if (std::fscanf(f, "%llu", &ns) == 1)
            use.cpuSeconds = double(ns) / 1e9;
        std::fclose(f);
    }
    if (FILE *f = std::fopen((task + "/io").c_str(), "r")) {
        char line[128];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "syscr: %llu", &use.reads) == 1)
                break;
        std::fclose(f);
    }
    return use;
}

// The use of each of this process's threads but the calling one, by id.
std::vector<std::pair<std::string, ThreadUse>> otherThreads()
{
    std::vector<std::pair<std::string, ThreadUse>> threads;
    const std::string self = std::to_string(gettid());
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(dir)) {
            const std::string tid = entry->d_name;
            if (tid != "." && tid != ".." && tid != self)
                threads.emplace_back(tid, threadUse(tid));
        }
        closedir(dir);
    }
    return threads;
}

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "bench_driver: %s\n", what.c_str());
    std::exit(1);
}

// The newest ScanLog_<n>.txt in folder, or "" when there is none.
std::string newestScanLog(const std::string &folder)
{
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return {};
    unsigned long long best = 0;
    std::string name;
    while (dirent *entry = readdir(dir)) {
        unsigned long long n = 0;
        char tail = 0;
        if (std::sscanf(entry->d_name, "ScanLog_%llu.tx%c", &n, &tail) == 2 && tail == 't' && n >= best) {
            best = n;
            name = entry->d_name;
        }
    }
    closedir(dir);
    return name.empty() ? std::string() : folder + "/" + name;
}

// Reads a scan log as it grows, or after the run: counts the records and
// checks that their sequence numbers follow one another. A record line is
// "<received>,<seq>,<instrument ms>,<values...>"; lines starting with '#'
// and the line of column names before the first record are the log's own.
class ScanLogReader {
public:
    explicit ScanLogReader(std::string path) : path_(std::move(path)), buffer_(256 << 10) {}
    ~ScanLogReader()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    // Takes in what has been written since the last call.
    void poll()
    {
        while (pollOnce() > 0) {
        }
    }

    // Takes in at most one buffer of what has been written; returns how
    // many bytes, so that a caller can look at the counts in between.
    std::size_t pollOnce()
    {
        if (fd_ < 0 && (fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
            fail("cannot open " + path_ + ": " + std::strerror(errno));
        ssize_t got;
        do
            got = read(fd_, buffer_.data(), buffer_.size());
        while (got < 0 && errno == EINTR);
        if (got < 0)
            fail("cannot read " + path_ + ": " + std::strerror(errno));
        take(buffer_.data(), std::size_t(got));
        return std::size_t(got);
    }

    std::uint64_t records = 0;
    std::uint64_t lost = 0;       // sequence numbers skipped between records
    std::uint64_t disordered = 0; // records whose number is not above the last one
    std::uint64_t firstSeq = 0;
    std::uint64_t lastSeq = 0;
    std::uint64_t streamBytes = 0; // what the instrument sent for the records
    std::uint64_t logBytes = 0;
    std::string footerRecords; // the log's own count, from its footer
    std::string footerEnd;

private:
    void take(const char *data, std::size_t size)
    {
        logBytes += size;
        while (size > 0) {
            const char *newline = static_cast<const char *>(std::memchr(data, '\n', size));
            if (!newline) {
                partial_.append(data, size);
                return;
            }
            const std::size_t length = std::size_t(newline - data);
            if (partial_.empty()) {
                line(data, length);
            } else {
                partial_.append(data, length);
                line(partial_.data(), partial_.size());
                partial_.clear();
            }
            data = newline + 1;
            size -= length + 1;
        }
    }

    void line(const char *text, std::size_t length)
    {
        if (length == 0)
            return;
        if (text[0] == '#') {
            const std::string comment(text, length);
            if (comment.rfind("# records: ", 0) == 0)
                footerRecords = comment.substr(11);
            else if (comment.rfind("# end: ", 0) == 0)
                footerEnd = comment.substr(7);
            return;
        }
        if (records == 0 && std::string_view(text, length).rfind("received,", 0) == 0)
            return;
        const char *comma = static_cast<const char *>(std::memchr(text, ',', length));
        if (!comma)
            fail("not a record line in " + path_ + ": " + std::string(text, length));
        const char *fields = comma + 1;
        const std::size_t fieldsLength = length - std::size_t(fields - text);
        std::uint64_t seq = 0;
        const char *p = fields;
        for (; p < text + length && *p >= '0' && *p <= '9'; ++p)
            seq = seq * 10 + std::uint64_t(*p - '0');
        if (p == fields)
            fail("a record without a sequence number in " + path_);
        if (records == 0) {
            firstSeq = seq;
        } else if (seq > lastSeq) {
            lost += seq - lastSeq - 1;
        } else {
            ++disordered;
        }
        lastSeq = seq;
        ++records;
        // "S," + fields + CR LF on the wire.
        streamBytes += 2 + fieldsLength + 2;
    }

    std::string path_;
    int fd_ = -1;
    std::vector<char> buffer_;
    std::string partial_;
};

struct Library {
    EX_Run_t run = nullptr;
    EX_Stop_t stop = nullptr;
};

Library load(const char *path)
{
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        fail(std::string("cannot load the driver library: ") + dlerror());
    Library library;
    library.run = reinterpret_cast<EX_Run_t>(dlsym(handle, "EX_Run"));
    library.stop = reinterpret_cast<EX_Stop_t>(dlsym(handle, "EX_Stop"));
    if (!library.run || !library.stop)
        fail("the driver library lacks EX_Run or EX_Stop");
    return library;
}

std::string logFolder()
{
    const char *folder = std::getenv("TARVIK_SP_LOGDIR");
    if (!folder || !*folder)
        fail("TARVIK_SP_LOGDIR is not set");
    return folder;
}

void printSummary(const ScanLogReader &log)
{
    std::printf("records=%llu lost=%llu disordered=%llu first_seq=%llu last_seq=%llu stream_bytes=%llu "
                "log_bytes=%llu footer_records=%s footer_end=\"%s\"\n",
                (unsigned long long)log.records, (unsigned long long)log.lost, (unsigned long long)log.disordered,
                (unsigned long long)log.firstSeq, (unsigned long long)log.lastSeq, (unsigned long long)log.streamBytes,
                (unsigned long long)log.logBytes, log.footerRecords.empty() ? "none" : log.footerRecords.c_str(),
                log.footerEnd.c_str());
}

int runFor(double seconds, bool flushFirst, const char *libraryPath)
{
    const Library library = load(libraryPath);
    const std::string folder = logFolder();
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    if (!library.run())
        fail("EX_Run failed");
    const auto t1 = Clock::now();
    const auto threadsAtStart = otherThreads();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // The reader thread is the one that read the port: the scan log's
    // flusher thread only syncs, and this thread slept. Its CPU over the run
    // is the reader's cost, whatever the other threads spent.
    const auto threadsAtEnd = otherThreads();
    double readerCpu = -1;
    unsigned long long readerReads = 0;
    for (const auto &[tid, use] : threadsAtEnd) {
        ThreadUse before;
        for (const auto &[startTid, startUse] : threadsAtStart)
            if (startTid == tid)
                before = startUse;
        if (use.reads - before.reads > readerReads) {
            readerReads = use.reads - before.reads;
            readerCpu = use.cpuSeconds - before.cpuSeconds;
        }
    }
    if (flushFirst) {
        const std::string path = newestScanLog(folder);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fsync(fd) != 0)
            fail("cannot flush " + path);
        close(fd);
    }
    const auto t2 = Clock::now();
    if (!library.stop())
        fail("EX_Stop failed");
    const auto t3 = Clock::now();
    const double cpu = cpuSeconds() - cpu0;

    const std::string path = newestScanLog(folder);
    if (path.empty())
        fail("no scan log in " + folder);
    ScanLogReader log(path);
    log.poll();
    std::printf("run_ms=%.3f stop_ms=%.3f seconds=%.3f cpu_s=%.3f reader_cpu_s=%.4f reader_reads=%llu threads=%zu ",
                secondsSince(t0, t1) * 1e3, secondsSince(t2, t3) * 1e3, secondsSince(t1, t2), cpu, readerCpu,
                readerReads, threadsAtEnd.size());
    printSummary(log);
    return 0;
}

// The size of a file another program is writing, or -1.
long long fileSize(const char *path)
{
    struct stat info {};
    return path && stat(path, &info) == 0 ? (long long)info.st_size : -1;
}

int runUntil(std::uint64_t records, std::uint64_t step, const char *watchPath, const char *libraryPath)
{
    const Library library = load(libraryPath);
    const std::string folder = logFolder();
    const std::string before = newestScanLog(folder);
    if (!library.run())
        fail("EX_Run failed");
    const std::string path = newestScanLog(folder);
    if (path.empty() || path == before)
        fail("EX_Run made no new scan log in " + folder);

    ScanLogReader log(path);
    auto last = Clock::now();
    std::uint64_t recordsAtLast = 0;
    std::uint64_t streamAtLast = 0;
    long long watchedAtLast = fileSize(watchPath);
    std::uint64_t nextMark = step;
    const auto deadline = last + std::chrono::minutes(10);
    while (log.records < records) {
        const std::size_t got = log.pollOnce();
        if (log.records >= nextMark) {
            // Passed by up to one buffer's records: the time is shared over
            // the records actually taken in since the last mark.
            const auto now = Clock::now();
            const double seconds = secondsSince(last, now);
            const double taken = double(log.records - recordsAtLast);
            std::printf("mark=%llu us_per_record=%.4f rss_kib=%ld", (unsigned long long)nextMark, seconds * 1e6 / taken,
                        residentKib());
            // A copy of another simulator's stream, written meanwhile: its
            // time per record over the same interval, counting records by
            // this stream's bytes per record, which the same format gives.
            const long long watched = fileSize(watchPath);
            if (watched > watchedAtLast && watchedAtLast >= 0) {
                const double bytesPerRecord = double(log.streamBytes - streamAtLast) / taken;
                const double watchedRecords = double(watched - watchedAtLast) / bytesPerRecord;
                std::printf(" watched_us_per_record=%.4f", seconds * 1e6 / watchedRecords);
            }
            std::printf("\n");
            std::fflush(stdout);
            last = now;
            recordsAtLast = log.records;
            streamAtLast = log.streamBytes;
            watchedAtLast = watched;
            nextMark += step;
        }
        if (Clock::now() > deadline)
            fail("the run did not reach " + std::to_string(records) + " records in 10 minutes");
        if (got == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!library.stop())
        fail("EX_Stop failed");
    log.poll();
    printSummary(log);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 4 && !std::strcmp(argv[1], "run"))
        return runFor(std::atof(argv[2]), false, argv[3]);
    if (argc == 4 && !std::strcmp(argv[1], "run-flushed"))
        return runFor(std::atof(argv[2]), true, argv[3]);
    if ((argc == 5 || argc == 6) && !std::strcmp(argv[1], "long"))
        return runUntil(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10),
                        argc == 6 ? argv[4] : nullptr, argv[argc - 1]);
    std::fprintf(stderr, "usage: bench_driver run|run-flushed SECONDS LIBRARY\n"
                         "       bench_driver long RECORDS STEP [WATCH_FILE] LIBRARY\n");
    return 2;
}
