// SPDX-License-Identifier: MIT
// The follower on real files in a folder of its own: the newest run's file
// by number, a file growing a piece of a line at a time, the next run's
// file, a start at a checkpoint, a file cut back, waking, each with inotify
// and with the poll that stands in for it.
#include "scanlog/follower.h"
#include "tarvik_sp/scan_log_text.h"

#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace sl = tarvik::scanlog;
namespace sp = tarvik::sp;
using namespace std::chrono_literals;

namespace {

std::string header()
{
    return sp::formatHeader({"2025-03-01T14:05:09.042+01:00", "COM1", "/dev/pts/3", "TARVIK,SP-SIM4,1,1", 0});
}

std::string record(std::uint64_t seq)
{
    return "2025-03-01T14:05:09.051+01:00," + std::to_string(seq) + "," + std::to_string(seq * 10) + ",1.5,-2\n";
}

std::string footer(std::uint64_t records)
{
    sp::LogFooter f;
    f.ended = "2025-03-01T14:05:10.002+01:00";
    f.records = records;
    return sp::formatFooter(f);
}

void append(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// What the follower said, in order.
class Log : public sl::FollowHandler {
public:
    void file(const std::string &path, std::uint64_t offset) override
    {
        events.push_back("file " + path.substr(path.rfind('/') + 1) + " @" + std::to_string(offset));
    }
    void truncated(std::uint64_t size) override { events.push_back("cut " + std::to_string(size)); }
    void header(const sl::Header &h) override { events.push_back("header " + h.port); }
    void columns(std::size_t values, sl::Span) override { events.push_back("columns " + std::to_string(values)); }
    void record(const sl::Record &r) override
    {
        events.push_back("record " + std::to_string(r.fields.seq) + " @" + std::to_string(r.span.offset));
    }
    void note(const sl::Note &n) override { events.push_back(n.text); }
    void footer(const sl::Footer &f) override
    {
        if (f.complete)
            events.push_back("footer " + f.endText);
    }
    void malformed(std::string_view line, sl::Span) override { events.push_back("malformed " + std::string(line)); }

    std::vector<std::string> take() { return std::exchange(events, {}); }
    std::vector<std::string> events;
};

using Events = std::vector<std::string>;

} // namespace

Q_DECLARE_METATYPE(Events)

class TestFollower : public QObject {
    Q_OBJECT

private slots:
    void newestByNumber_data();
    void newestByNumber();
    void followsAFolderFromRunToRun_data();
    void followsAFolderFromRunToRun();
    void startsAtACheckpoint();
    void catchesUpRunByRunFromACheckpoint_data();
    void catchesUpRunByRunFromACheckpoint();
    void readsABacklogInPieces();
    void fileCutBack();
    void fileCutBackAndGrownBetweenReads_data();
    void fileCutBackAndGrownBetweenReads();
    void waitEndsOnChangeOrWake();
};

void TestFollower::newestByNumber_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("newest");
    QTest::newRow("none") << QStringList{"scanlog_3.txt", "ScanLog_.txt", "ScanLog_2.csv", "ScanLog_x.txt"} << "";
    QTest::newRow("10 after 9") << QStringList{"ScanLog_9.txt", "ScanLog_10.txt", "ScanLog_2.txt"} << "ScanLog_10.txt";
    QTest::newRow("leading zeros do not count")
        << QStringList{"ScanLog_0009.txt", "ScanLog_12.txt"} << "ScanLog_12.txt";
    QTest::newRow("longer than 64 bits") << QStringList{"ScanLog_999999999999999999999.txt",
                                                        "ScanLog_1000000000000000000000.txt", "ScanLog_5.txt"}
                                         << "ScanLog_1000000000000000000000.txt";
    QTest::newRow("a folder of that name is no file")
        << QStringList{"ScanLog_3.txt", "dir:ScanLog_4.txt"} << "ScanLog_3.txt";
}

void TestFollower::newestByNumber()
{
    QFETCH(QStringList, names);
    QFETCH(QString, newest);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const QString &name : names) {
        if (name.startsWith("dir:"))
            QVERIFY(QDir(dir.path()).mkdir(name.mid(4)));
        else
            append(dir.filePath(name).toStdString(), "");
    }
    const std::string found = sl::newestScanLog(dir.path().toStdString());
    QCOMPARE(QString::fromStdString(found), newest.isEmpty() ? QString() : dir.filePath(newest));
}

void TestFollower::followsAFolderFromRunToRun_data()
{
    QTest::addColumn<bool>("inotify");
    QTest::newRow("inotify") << true;
    QTest::newRow("poll") << false;
}

void TestFollower::followsAFolderFromRunToRun()
{
    QFETCH(bool, inotify);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string folder = dir.path().toStdString();
    sl::Follower::Options options;
    options.useInotify = inotify;
    options.pollInterval = 20ms;
    sl::Follower follower(folder, sl::Follower::Mode::Folder, options);
    QCOMPARE(follower.fd() >= 0, inotify);
    Log log;

    QCOMPARE(follower.read(log), std::uint64_t{0});
    QVERIFY(log.take().empty());
    QVERIFY(follower.path().empty());

    // An older run's file, then the current one: the newest is followed.
    append(folder + "/ScanLog_8.txt", header() + sp::formatColumnNames(2) + record(1) + footer(1));
    const std::string nine = folder + "/ScanLog_9.txt";
    const std::string start = header() + sp::formatColumnNames(2);
    append(nine, start + record(1).substr(0, 12));
    follower.read(log);
    QCOMPARE(log.take(), (Events{"file ScanLog_9.txt @0", "header COM1", "columns 2"}));
    QCOMPARE(follower.offset(), std::uint64_t{start.size()});

    // The rest of the line, and a gap.
    append(nine, record(1).substr(12) + sp::formatGapNote(2, 4) + record(4));
    QVERIFY(follower.wait(2s));
    follower.read(log);
    QCOMPARE(log.take(),
             (Events{"record 1 @" + std::to_string(start.size()), "# gap: expected seq 2, received 4",
                     "record 4 @" + std::to_string(start.size() + record(1).size() + sp::formatGapNote(2, 4).size())}));

    // Nothing new: nothing read.
    QCOMPARE(follower.read(log), std::uint64_t{0});
    QVERIFY(log.take().empty());

    // The run ends, written after the next run's file appeared (the last
    // write lands before the follower looks): all of run 9 comes before 10.
    append(folder + "/ScanLog_10.txt", header());
    append(nine, record(5) + footer(3));
    QVERIFY(follower.wait(2s));
    follower.read(log);
    QCOMPARE(log.take(), (Events{"record 5 @" + std::to_string(start.size() + record(1).size() * 2 +
                                                               sp::formatGapNote(2, 4).size()),
                                 "footer stopped", "file ScanLog_10.txt @0", "header COM1"}));
    QCOMPARE(follower.path(), folder + "/ScanLog_10.txt");
    append(folder + "/ScanLog_10.txt", sp::formatColumnNames(2) + record(1));
    QVERIFY(follower.wait(2s));
    follower.read(log);
    QCOMPARE(log.take(), (Events{"columns 2", "record 1 @" + std::to_string(start.size())}));

    // An older number appearing later is no next run.
    append(folder + "/ScanLog_3.txt", header());
    follower.read(log);
    QVERIFY(log.take().empty());
    QCOMPARE(follower.path(), folder + "/ScanLog_10.txt");
}

void TestFollower::startsAtACheckpoint()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string path = dir.filePath("ScanLog_1.txt").toStdString();
    const std::string start = header() + sp::formatColumnNames(2) + record(1) + record(2);
    append(path, start + record(3) + footer(3));
    sl::Follower::Options options;
    options.startOffset = start.size();
    sl::Follower follower(path, sl::Follower::Mode::File, options);
    Log log;
    follower.read(log);
    // The header and its column count, then nothing before the checkpoint.
    QCOMPARE(log.take(), (Events{"file ScanLog_1.txt @" + std::to_string(start.size()), "header COM1", "columns 2",
                                 "record 3 @" + std::to_string(start.size()), "footer stopped"}));
    QCOMPARE(follower.reader().valueCount(), std::size_t{2});
}

void TestFollower::catchesUpRunByRunFromACheckpoint_data()
{
    QTest::addColumn<bool>("checkpointedFileThere");
    QTest::newRow("the checkpoint's file") << true;
    QTest::newRow("its file removed since") << false;
}

void TestFollower::catchesUpRunByRunFromACheckpoint()
{
    // The publisher was down while runs 3 to 11 were written: from its
    // checkpoint in run 3 it reads each run's file in turn, not only the
    // newest.
    QFETCH(bool, checkpointedFileThere);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string folder = dir.path().toStdString();
    const std::string start = header() + sp::formatColumnNames(2) + record(1);
    for (const char *n : {"2", "3", "4", "11"}) {
        if (checkpointedFileThere || std::string(n) != "3")
            append(folder + "/ScanLog_" + n + ".txt", start + record(2) + footer(2));
    }
    sl::Follower::Options options;
    options.startFile = "ScanLog_3.txt";
    options.startOffset = start.size();
    sl::Follower follower(folder, sl::Follower::Mode::Folder, options);
    Log log;
    follower.read(log);
    const std::string first = "record 1 @" + std::to_string(start.size() - record(1).size());
    const std::string second = "record 2 @" + std::to_string(start.size());
    Events expected;
    if (checkpointedFileThere)
        expected = {"file ScanLog_3.txt @" + std::to_string(start.size()), "header COM1", "columns 2", second,
                    "footer stopped"};
    for (const char *n : {"4", "11"}) {
        for (const std::string &e : {"file ScanLog_" + std::string(n) + ".txt @0", std::string("header COM1"),
                                     std::string("columns 2"), first, second, std::string("footer stopped")})
            expected.push_back(e);
    }
    QCOMPARE(log.take(), expected);
    QCOMPARE(follower.path(), folder + "/ScanLog_11.txt");
}

void TestFollower::readsABacklogInPieces()
{
    // A reader that sends what it reads takes a backlog of several runs a
    // piece at a time: no read goes much past its limit, the pieces give
    // what one unlimited read gives, in order, and only the last is at the
    // end.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string folder = dir.path().toStdString();
    for (const char *n : {"3", "4", "11"}) {
        std::string text = header() + sp::formatColumnNames(2);
        for (std::uint64_t seq = 1; seq <= 40; ++seq)
            text += record(seq);
        append(folder + "/ScanLog_" + n + ".txt", text + footer(40));
    }
    sl::Follower::Options options;
    options.startFile = "ScanLog_3.txt";
    sl::Follower whole(folder, sl::Follower::Mode::Folder, options);
    Log all;
    whole.read(all);
    QVERIFY(whole.atEnd());

    options.readSize = 256;
    sl::Follower pieces(folder, sl::Follower::Mode::Folder, options);
    Log log;
    int reads = 0;
    do {
        // At most one read of readSize past the limit.
        QVERIFY(pieces.read(log, 256) <= 2 * 256);
        QVERIFY(++reads < 1000);
    } while (!pieces.atEnd());
    QVERIFY(static_cast<std::size_t>(reads) > 3 * 40 * record(1).size() / 256);
    QCOMPARE(log.events, all.events);
    QCOMPARE(pieces.path(), folder + "/ScanLog_11.txt");
    // At the end, nothing more and still at the end.
    QCOMPARE(pieces.read(log, 256), std::uint64_t{0});
    QVERIFY(pieces.atEnd());
}

void TestFollower::fileCutBack()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string path = dir.filePath("ScanLog_1.txt").toStdString();
    const std::string whole = header() + sp::formatColumnNames(2) + record(1);
    append(path, whole + record(2).substr(0, 30));
    sl::Follower follower(path, sl::Follower::Mode::File);
    Log log;
    follower.read(log);
    QCOMPARE(log.take().back(), "record 1 @" + std::to_string(whole.size() - record(1).size()));
    QCOMPARE(follower.reader().pendingBytes(), std::uint64_t{30});
    // The disk was full: the writer cut the half line off and wrote its
    // footer in its place.
    QCOMPARE(::truncate(path.c_str(), static_cast<off_t>(whole.size())), 0);
    follower.read(log);
    append(path, footer(1));
    follower.read(log);
    QCOMPARE(log.take(), (Events{"cut " + std::to_string(whole.size()), "footer stopped"}));
    QCOMPARE(follower.reader().records(), std::uint64_t{1});
}

void TestFollower::fileCutBackAndGrownBetweenReads_data()
{
    // What the file holds when first read, and what it holds at the next
    // read: it was cut back and written past its old end meanwhile, so its
    // size alone does not tell. Events are those of the second read.
    const std::string start = header() + sp::formatColumnNames(2);
    // The records' events, from byte at on.
    const auto records = [](std::uint64_t at, std::initializer_list<std::uint64_t> seqs) {
        Events events;
        for (const std::uint64_t seq : seqs) {
            events.push_back("record " + std::to_string(seq) + " @" + std::to_string(at));
            at += record(seq).size();
        }
        return events;
    };
    const auto join = [](Events a, const Events &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<Events>("events");
    QTest::newRow("grown only: nothing read again")
        << QByteArray::fromStdString(start + record(1) + record(2).substr(0, 30))
        << QByteArray::fromStdString(start + record(1) + record(2) + record(3))
        << records(start.size() + record(1).size(), {2, 3});
    // A full disk: the half line cut off, the footer written in its place.
    QTest::newRow("the partial line replaced by a longer footer")
        << QByteArray::fromStdString(start + record(1) + record(2).substr(0, 30))
        << QByteArray::fromStdString(start + record(1) + footer(1))
        << Events{"cut " + std::to_string(start.size() + record(1).size()), "footer stopped"};
    QTest::newRow("whole lines cut off, others written past the old end")
        << QByteArray::fromStdString(start + record(1) + record(2) + record(3) + record(4).substr(0, 10))
        << QByteArray::fromStdString(start + record(1) + record(15) + record(16) + record(17) + record(18))
        << join({"cut 0", "file ScanLog_1.txt @0", "header COM1", "columns 2"},
                records(start.size(), {1, 15, 16, 17, 18}));
    // Another run's lines (of the same lengths) where this one's were.
    const std::string other =
        sp::formatHeader({"2025-03-01T15:00:00.000+01:00", "COM2", "/dev/pts/4", "TARVIK,SP-SIM4,1,1", 0}) +
        sp::formatColumnNames(2);
    const auto later = [](std::uint64_t seq) {
        return "2025-03-01T15:00:01." + std::to_string(100 + seq) + "+01:00," + std::to_string(seq) + "," +
               std::to_string(seq * 10) + ",0.5,-3\n";
    };
    QTest::newRow("a new run written in its place")
        << QByteArray::fromStdString(start + record(1) + record(2))
        << QByteArray::fromStdString(other + later(1) + later(2) + later(3))
        << join({"cut 0", "file ScanLog_1.txt @0", "header COM2", "columns 2"}, records(other.size(), {1, 2, 3}));
}

void TestFollower::fileCutBackAndGrownBetweenReads()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(Events, events);
    QVERIFY(after.size() > before.size());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string path = dir.filePath("ScanLog_1.txt").toStdString();
    append(path, before.toStdString());
    sl::Follower follower(path, sl::Follower::Mode::File);
    Log log;
    follower.read(log);
    log.take();
    // Written in place, as the writer's own file: the same inode.
    QCOMPARE(::truncate(path.c_str(), 0), 0);
    append(path, after.toStdString());
    follower.read(log);
    QCOMPARE(log.take(), events);
    QCOMPARE(follower.offset(), static_cast<std::uint64_t>(after.size()));
}

void TestFollower::waitEndsOnChangeOrWake()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    sl::Follower follower(dir.path().toStdString(), sl::Follower::Mode::Folder);
    QVERIFY(follower.fd() >= 0);
    Log log;
    follower.read(log);
    // Nothing happens: the wait runs its time out.
    auto begin = std::chrono::steady_clock::now();
    QVERIFY(!follower.wait(100ms));
    QVERIFY(std::chrono::steady_clock::now() - begin >= 100ms);

    // A new file ends it.
    std::thread writer([&] {
        std::this_thread::sleep_for(50ms);
        append(dir.filePath("ScanLog_1.txt").toStdString(), header());
    });
    QVERIFY(follower.wait(10s));
    writer.join();
    follower.read(log);
    QCOMPARE(log.take().front(), std::string("file ScanLog_1.txt @0"));

    // So does wake(), from another thread.
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        follower.wake();
    });
    begin = std::chrono::steady_clock::now();
    QVERIFY(follower.wait(10s));
    QVERIFY(std::chrono::steady_clock::now() - begin < 5s);
    waker.join();
}

QTEST_APPLESS_MAIN(TestFollower)
#include "tst_follower.moc"
