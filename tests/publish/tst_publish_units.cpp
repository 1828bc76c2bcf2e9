// SPDX-License-Identifier: MIT
// tarvik-publish's parts without a broker: the configuration file's lines
// and the errors it names, the private-file rule, the checkpoint's round
// trip and what a torn one reads as, and the batches and status messages
// made from a scan log's lines.
#include "publish/batcher.h"
#include "publish/checkpoint.h"
#include "publish/config.h"
#include "tarvik_sp/scan_log_text.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fstream>
#include <thread>

#include <sys/stat.h>

namespace pub = tarvik::publish;
namespace sl = tarvik::scanlog;
namespace sp = tarvik::sp;

namespace {

// Sets the mode with chmod after writing, because a mode given at creation would be narrowed by
// the umask. A test for 0644 or 0620 therefore gets exactly that mode.
void writeFile(const std::string &path, const std::string &text, mode_t mode = 0600)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // text is on file before chmod can take the owner's write permission away, as 0400 does.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// Two things in one string: the header proper and the line of column names. A test that needs the
// offset where the header proper ends subtracts the size of formatColumnNames(2).
std::string header()
{
    return sp::formatHeader({"2025-03-01T14:05:09.042+01:00", "COM1", "/dev/pts/3", "TARVIK,SP-SIM4,1,1", 0}) +
           sp::formatColumnNames(2);
}

// For seq 1 to 9 each line is 42 bytes: 30 for the time and its comma, 2 for the seq, 3 for ten
// times the seq, 7 for the rest. Tests rely on this when they compute offsets as multiples of
// record(1).size(). From seq 10 on a line is longer (44 bytes at 10), and that arithmetic no
// longer holds.
std::string record(std::uint64_t seq)
{
    return "2025-03-01T14:05:09.051+01:00," + std::to_string(seq) + "," + std::to_string(seq * 10) + ",1.5,-2\n";
}

// Sets only the end, its time, its reason and the record count. The other counts stay at
// LogFooter's defaults, which the expected statuses show as 0.
std::string footer(std::uint64_t records, sp::RunEnd end = sp::RunEnd::Stopped, const std::string &reason = {})
{
    sp::LogFooter f;
    f.ended = "2025-03-01T14:05:10.002+01:00";
    f.end = end;
    f.reason = reason;
    f.records = records;
    return sp::formatFooter(f);
}

// Feeds text, a scan log from its start, to batcher as the follower would.
void feed(pub::Batcher &batcher, const std::string &text, const std::string &name = "ScanLog_1.txt")
{
    // A new reader for each call, so text must begin with a header. The batcher has to hear the
    // file's name before any of its lines, since messages carry that name.
    sl::Reader reader;
    batcher.file("/logs/" + name, 0);
    reader.feed(text, batcher);
}

// Empties ready, so a later call returns only what was finished since. Lines still being gathered
// are not among them; a test that wants those calls close() first.
std::vector<pub::Message> take(pub::Batcher &batcher)
{
    std::vector<pub::Message> out(batcher.ready.begin(), batcher.ready.end());
    batcher.ready.clear();
    return out;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data fills the table for its
// namesake, which then runs once per row. Each test makes its own folder, files and batcher, so
// they can run singly or in any order.
class TestPublishUnits : public QObject {
    Q_OBJECT

private slots:
    void configReadsEveryKey();
    void badConfigLines_data();
    void badConfigLines();
    void privateFiles_data();
    void privateFiles();
    void passwordIsTheFirstLine();
    void checkpointRoundTrip();
    void checkpointWriterKeepsTheLatest();
    void tornCheckpoints_data();
    void tornCheckpoints();
    void batchesKeepTheFileAndItsOrder();
    void batchesEndAtTheirAge();
    void cutBackDropsLinesNotSent();
    void statusOfEachEnd_data();
    void statusOfEachEnd();
    void checkpointAndDefaultPaths();
};

void TestPublishUnits::configReadsEveryKey()
{
    // The text also varies the layout: a comment, an indented line with a trailing space and CR
    // LF, a key with no spaces around its =, and an empty line. None of these may change a value
    // or raise an error.
    const pub::Parsed parsed = pub::parse("# the lab's broker\n"
                                          "  host = broker.lab \r\n"
                                          "port=8884\n"
                                          "\n"
                                          "station = bench-7\n"
                                          "folder = /srv/scans\n"
                                          "username = bench7\n"
                                          "password_file = /home/op/.config/tarvik/publish.password\n"
                                          "ca_file = /etc/ssl/lab-ca.pem\n"
                                          "cert_file = /etc/ssl/bench7.pem\n"
                                          "key_file = /etc/ssl/bench7.key\n"
                                          "keepalive = 15\n",
                                          "publish.conf");
    QCOMPARE(parsed.errors, std::vector<std::string>{});
    const pub::Config &c = parsed.config;
    QCOMPARE(c.host, std::string("broker.lab"));
    // The port given wins, although ca_file is set too and would make the default 8883.
    QCOMPARE(c.brokerPort(), 8884);
    QCOMPARE(c.station, std::string("bench-7"));
    QCOMPARE(c.folder, std::string("/srv/scans"));
    QCOMPARE(c.username, std::string("bench7"));
    QCOMPARE(c.passwordFile, std::string("/home/op/.config/tarvik/publish.password"));
    QCOMPARE(c.caFile, std::string("/etc/ssl/lab-ca.pem"));
    QCOMPARE(c.certFile, std::string("/etc/ssl/bench7.pem"));
    QCOMPARE(c.keyFile, std::string("/etc/ssl/bench7.key"));
    QCOMPARE(c.keepalive, 15);
    // The default port follows TLS.
    QCOMPARE(pub::parse("", "f").config.brokerPort(), 1883);
    QCOMPARE(pub::parse("ca_file = /ca.pem\n", "f").config.brokerPort(), 8883);
}

// Each row holds a single mistake and the full text of its error, with the file's name and a line
// number counted from 1. The texts lack a final newline, so the last line must be parsed without
// one.
void TestPublishUnits::badConfigLines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    QTest::newRow("no =") << "host broker"
                          << "f.conf line 1: expected KEY = VALUE";
    QTest::newRow("unknown key") << "# c\nhots = b"
                                 << "f.conf line 2: unknown key 'hots' (the keys are host, port, station, folder, "
                                    "username, password_file, ca_file, cert_file, key_file, keepalive)";
    QTest::newRow("no value") << "host ="
                              << "f.conf line 1: no value after host =";
    // A # after a value does not start a comment; it is a further word, and the line is refused
    // rather than cut short.
    QTest::newRow("two words") << "host = b # lab"
                               << "f.conf line 1: more than one word after host = (comments go on lines of their own)";
    // Starts with digits on purpose: a conversion that stops at the first other character would
    // accept this as port 18.
    QTest::newRow("port not a number") << "port = 18a3"
                                       << "f.conf line 1: port '18a3' is not a port number from 1 to 65535";
    // One past the largest port. Narrowed to 16 bits unchecked it would become 0.
    QTest::newRow("port too big") << "port = 65536"
                                  << "f.conf line 1: port '65536' is not a port number from 1 to 65535";
    QTest::newRow("port zero") << "port = 0"
                               << "f.conf line 1: port '0' is not a port number from 1 to 65535";
    QTest::newRow("keepalive") << "keepalive = 2"
                               << "f.conf line 1: keepalive '2' is not a number of seconds from 5 to 3600";
    QTest::newRow("relative path") << "ca_file = ca.pem"
                                   << "f.conf line 1: ca_file 'ca.pem' is not an absolute path";
    QTest::newRow("station with /") << "station = lab/7"
                                    << "f.conf line 1: the station 'lab/7' has a /, + or #, which MQTT topics give "
                                       "a meaning of their own";
    // The second line gets the error and the message points back to the first, so neither value
    // silently wins.
    QTest::newRow("twice") << "host = a\nhost = b"
                           << "f.conf line 2: host is already given on line 1";
    QTest::newRow("password without user") << "\npassword_file = /p"
                                           << "f.conf line 2: password_file needs username too";
    // ca_file is there so that the missing key_file is the only thing wrong.
    QTest::newRow("certificate without key") << "ca_file = /ca\ncert_file = /c"
                                             << "f.conf line 2: cert_file needs key_file too";
    // Both keys lack ca_file, yet one error is expected, at the cert_file line.
    QTest::newRow("certificate without TLS")
        << "cert_file = /c\nkey_file = /k"
        << "f.conf line 1: cert_file needs ca_file (client certificates are for TLS) too";
}

void TestPublishUnits::badConfigLines()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    const pub::Parsed parsed = pub::parse(text.toStdString(), "f.conf");
    // Compares the whole list, so a mistake that also set off a second error would fail the row.
    QCOMPARE(parsed.errors, std::vector<std::string>{error.toStdString()});
}

void TestPublishUnits::privateFiles_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("refusal"); // empty: read
    QTest::newRow("owner only") << 0600 << "";
    QTest::newRow("owner read only") << 0400 << "";
    QTest::newRow("world-readable") << 0644 << "is readable by other users (mode 0644)";
    QTest::newRow("group-readable") << 0640 << "is readable by other users (mode 0640)";
    QTest::newRow("group-writable") << 0620 << "is writable by other users (mode 0620)";
}

void TestPublishUnits::privateFiles()
{
    QFETCH(int, mode);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string path = dir.filePath("publish.conf").toStdString();
    // Port x is a planted mistake. It yields one error if the file is read, while a refused file
    // yields only the refusal, so the single error shows which of the two happened.
    writeFile(path, "host = b\nport = x\n", static_cast<mode_t>(mode));
    const pub::Parsed parsed = pub::load(path);
    // QCOMPARE returns from the test on failure, so errors[0] below is not reached with an empty
    // list.
    QCOMPARE(parsed.errors.size(), std::size_t{1});
    if (refusal.isEmpty()) {
        // Read, and its own error named with its path.
        QCOMPARE(parsed.errors[0], path + " line 2: port 'x' is not a port number from 1 to 65535");
    } else {
        QCOMPARE(parsed.errors[0],
                 path + " " + refusal.toStdString() + ": refused; make it private with chmod 600 " + path);
        // The password file is under the same rule as the configuration, down to the wording of
        // the refusal.
        std::string error;
        QVERIFY(!pub::readPassword(path, error));
        QCOMPARE(error, parsed.errors[0]);
    }
    std::string error;
    QVERIFY(!pub::readPrivateFile(dir.filePath("none").toStdString(), error));
    QCOMPARE(error, "cannot read " + dir.filePath("none").toStdString() + ": No such file or directory");
}

void TestPublishUnits::passwordIsTheFirstLine()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string path = dir.filePath("password").toStdString();
    std::string error;
    // One password under three endings: CR LF with another line after it, no newline at all, and a
    // plain newline. Its space and = must survive, unlike in a configuration value, where a second
    // word is an error.
    for (const char *text : {"s3 cr=t\r\nsecond line\n", "s3 cr=t", "s3 cr=t\n"}) {
        writeFile(path, text);
        QCOMPARE(pub::readPassword(path, error).value_or("(none)"), std::string("s3 cr=t"));
    }
    // An empty first line is an error; the reader must not go on to the next line and take "later"
    // as the password.
    writeFile(path, "\nlater\n");
    QVERIFY(!pub::readPassword(path, error));
    QCOMPARE(error, path + " holds no password on its first line");
}

void TestPublishUnits::checkpointRoundTrip()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string path = dir.filePath("publish.checkpoint").toStdString();
    std::string error;
    QVERIFY(!pub::readCheckpoint(path, error));
    // readCheckpoint returns nothing both for a missing file and for a bad one. Only the error
    // text tells them apart: empty here, filled in tornCheckpoints.
    QCOMPARE(error, std::string()); // none yet is no error
    // Values that a careless format would lose: a folder with spaces, an offset too large for 32
    // bits and a status full of quotes.
    pub::Checkpoint first{"/srv/scans with space", "ScanLog_12.txt", 123456789012ULL, R"({"state":"running"})"};
    QVERIFY(pub::writeCheckpoint(path, first, error));
    // A failed read becomes a default Checkpoint, which differs from first, so it shows as a
    // mismatch and not as an exception.
    QCOMPARE(pub::readCheckpoint(path, error).value_or(pub::Checkpoint()), first);
    // The other extreme: offset 0 and an empty status are valid and must read back as such.
    pub::Checkpoint second{"/srv/scans", "ScanLog_13.txt", 0, ""};
    QVERIFY(pub::writeCheckpoint(path, second, error));
    QCOMPARE(pub::readCheckpoint(path, error).value_or(pub::Checkpoint()), second);
    // Replaced, not appended to, and nothing left beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"publish.checkpoint"});
    QCOMPARE(QFileInfo(dir.filePath("publish.checkpoint")).permissions() & (QFile::ReadOther | QFile::ReadGroup),
             QFile::Permissions());
    // A folder it cannot write to says so.
    QVERIFY(!pub::writeCheckpoint(dir.filePath("none/publish.checkpoint").toStdString(), second, error));
    QVERIFY(error.find("cannot write the checkpoint") == 0);
}

void TestPublishUnits::checkpointWriterKeepsTheLatest()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string path = dir.filePath("publish.checkpoint").toStdString();
    // Declared outside the blocks because the writers' callbacks hold a reference to it and may
    // still use it while a writer is being destroyed.
    std::vector<std::string> logged;
    std::string error;
    {
        pub::CheckpointWriter writer(path, [&](const std::string &text) { logged.push_back(text); });
        for (std::uint64_t offset = 1; offset <= 200; ++offset)
            writer.put({"/s", "ScanLog_1.txt", offset, ""});
        // Must not return before the newest put is on disk, since the next line reads the file.
        // How many of the 200 were written on the way is left open.
        writer.flush();
        QCOMPARE(pub::readCheckpoint(path, error).value_or(pub::Checkpoint()).offset, std::uint64_t{200});
        // The last one given before the end is written at the end.
        writer.put({"/s", "ScanLog_2.txt", 7, "{}"});
    }
    // Read only after the block has ended: no flush follows the last put, so it is the writer's
    // destructor that has to write it.
    QCOMPARE(pub::readCheckpoint(path, error).value_or(pub::Checkpoint()),
             (pub::Checkpoint{"/s", "ScanLog_2.txt", 7, "{}"}));
    QVERIFY(logged.empty());
    // A failure is logged, not thrown or waited on.
    {
        pub::CheckpointWriter writer(dir.filePath("none/c").toStdString(),
                                     [&](const std::string &text) { logged.push_back(text); });
        writer.put({"/s", "ScanLog_1.txt", 1, ""});
        writer.flush();
    }
    // Exactly one: neither the flush nor the destructor may report the same failed write again.
    QCOMPARE(logged.size(), std::size_t{1});
    QVERIFY(logged[0].find("cannot write the checkpoint") == 0);
}

void TestPublishUnits::tornCheckpoints_data()
{
    QTest::addColumn<QString>("text");
    // A complete checkpoint, with the empty status that a real one may have. The rows below damage
    // copies of it, so what is refused is the damage and not the layout.
    const QString whole = "# tarvik-publish checkpoint: acknowledged up to file and offset\nfolder /s\nfile "
                          "ScanLog_1.txt\noffset 77\nstatus \n";
    QTest::newRow("empty") << "";
    // Only the final newline is gone and every field is still there, so the newline is the sole
    // sign that the write was finished.
    QTest::newRow("cut in its last line") << whole.left(whole.size() - 1);
    QTest::newRow("cut before the offset") << whole.left(whole.indexOf("offset"));
    // A well-formed field is not enough without the first line that marks the file as a
    // checkpoint.
    QTest::newRow("another program's file") << "offset 5\n";
    QTest::newRow("offset not a number") << QString(whole).replace("77", "7x");
    QTest::newRow("negative offset") << QString(whole).replace("77", "-7");
    // The file is a bare name within the folder; one with a path in it could lead outside that
    // folder.
    QTest::newRow("a path for the file") << QString(whole).replace("ScanLog_1.txt", "../x/ScanLog_1.txt");
}

void TestPublishUnits::tornCheckpoints()
{
    QFETCH(QString, text);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string path = dir.filePath("c").toStdString();
    writeFile(path, text.toStdString());
    std::string error;
    QVERIFY(!pub::readCheckpoint(path, error));
    QCOMPARE(error, "the checkpoint " + path + " is not one this program wrote");
}

void TestPublishUnits::batchesKeepTheFileAndItsOrder()
{
    pub::Batcher::Limits limits;
    // With lines of 42 bytes the limit is 178. Four lines take 168, and a fifth would make 210, so
    // it starts the next message.
    limits.bytes = 4 * record(1).size() + 10; // four lines fit, not five
    // Long enough that age ends no batch here, which leaves the size, the footer and close() as
    // the only causes.
    limits.age = std::chrono::hours(1);
    pub::Batcher batcher(limits);
    std::string text = header();
    const std::uint64_t afterHeader = text.size();
    for (std::uint64_t seq = 1; seq <= 9; ++seq)
        text += record(seq) + (seq == 5 ? "# gap: expected seq 6, received 6\n" : "");
    const std::uint64_t beforeFooter = text.size();
    text += footer(9);
    feed(batcher, text);
    const std::vector<pub::Message> m = take(batcher);
    // The running status, records 1-4, 5-8 and 9, and the final status.
    QCOMPARE(m.size(), std::size_t{5});
    QCOMPARE(m[0].kind, pub::Message::Kind::Status);
    // At the header's end, before the line of column names.
    QCOMPARE(m[0].end, afterHeader - sp::formatColumnNames(2).size());
    QVERIFY(QByteArray::fromStdString(m[0].payload).startsWith(R"({"state":"running","file":"ScanLog_1.txt")"));
    // Record lines only, byte for byte, each message at most the limit.
    QCOMPARE(m[1].payload, record(1) + record(2) + record(3) + record(4));
    QCOMPARE(m[2].payload, record(5) + record(6) + record(7) + record(8));
    // A single line, far below the limit: the footer ends the batch, so that the final status
    // cannot overtake the run's last record.
    QCOMPARE(m[3].payload, record(9));
    for (std::size_t i = 1; i <= 3; ++i) {
        QCOMPARE(m[i].kind, pub::Message::Kind::Records);
        QCOMPARE(m[i].file, std::string("ScanLog_1.txt"));
        // Gives 1, 5 and 9 for the three messages.
        QCOMPARE(m[i].first, 4 * (i - 1) + 1);
    }
    QCOMPARE(m[2].last, std::uint64_t{8});
    // Each reaches to its last line; the note after 5 goes with the next.
    QCOMPARE(m[1].end, afterHeader + 4 * record(1).size());
    QCOMPARE(m[3].end, beforeFooter);
    // The run's end after its last records, with the footer's counts.
    QCOMPARE(m[4].kind, pub::Message::Kind::Status);
    QCOMPARE(m[4].end, std::uint64_t{text.size()});
    // The text has a gap note, yet gaps is 0: the counts are taken from the footer and not from
    // the notes seen.
    QCOMPARE(m[4].payload,
             std::string(R"({"state":"stopped","file":"ScanLog_1.txt","ended":"2025-03-01T14:05:10.002+01:00",)"
                         R"("end":"stopped","reason":"","records":9,"rejected":0,"gaps":0})"));

    // The next run's file begins a message of its own.
    feed(batcher, header() + record(1), "ScanLog_2.txt");
    // Record 1 is neither over the limit nor old, and no footer follows it, so without this it
    // would stay in the batcher.
    batcher.close();
    const std::vector<pub::Message> next = take(batcher);
    QCOMPARE(next.size(), std::size_t{2});
    QCOMPARE(next[1].file, std::string("ScanLog_2.txt"));
    QCOMPARE(next[1].payload, record(1));
}

void TestPublishUnits::batchesEndAtTheirAge()
{
    pub::Batcher::Limits limits;
    limits.age = std::chrono::milliseconds(100);
    pub::Batcher batcher(limits);
    // With nothing gathered there is no deadline, expressed as the latest time there is.
    QCOMPARE(batcher.deadline(), pub::Batcher::Clock::time_point::max());
    const std::string start = header();
    sl::Reader reader;
    batcher.file("/l/ScanLog_1.txt", 0);
    reader.feed(start + record(1), batcher);
    // Has to go before the check below that ready is empty.
    take(batcher); // the running status
    // Taken after the feed, so the batch began no later than this and its deadline is at most
    // first + 100 ms.
    const auto first = pub::Batcher::Clock::now();
    QVERIFY(batcher.gathering());
    QVERIFY(batcher.deadline() <= first + limits.age);
    batcher.closeIfOld(first);
    QVERIFY(batcher.ready.empty());
    // A later line does not put the end off.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reader.feed(record(2), batcher);
    // Had record 2 restarted the age, the deadline would now be at least 150 ms after first.
    QVERIFY(batcher.deadline() <= first + limits.age);
    // The time is passed in, so the test need not wait for it. A batch is old at its deadline
    // exactly, not only after it.
    batcher.closeIfOld(batcher.deadline());
    QCOMPARE(take(batcher).at(0).payload, record(1) + record(2));
    QVERIFY(!batcher.gathering());
}

void TestPublishUnits::cutBackDropsLinesNotSent()
{
    pub::Batcher::Limits limits;
    // Room for exactly two lines, 84 bytes; a batch may reach the limit but not pass it.
    limits.bytes = 2 * record(1).size();
    limits.age = std::chrono::hours(1);
    pub::Batcher batcher(limits);
    const std::string start = header();
    sl::Reader reader;
    batcher.file("/l/ScanLog_1.txt", 0);
    reader.feed(start + record(1) + record(2) + record(3) + record(4) + record(5), batcher);
    // 1-2 are ready; 3-4 too (the fifth did not fit); 5 is being gathered.
    const std::uint64_t cut = start.size() + 3 * record(1).size();
    // The cut falls after record 3, in the middle of the batch 3-4. Reader and batcher are each
    // told, because each keeps an offset of its own and no follower stands between them here.
    reader.truncatedTo(cut);
    batcher.truncated(cut);
    QCOMPARE(batcher.takeCut().value_or(0), cut);
    // The cut is handed out once; a second call has nothing to give.
    QVERIFY(!batcher.takeCut());
    batcher.close();
    const std::vector<pub::Message> m = take(batcher);
    // The running status, 1-2 and 3-4. close() adds no fourth message, as record 5 was dropped by
    // the cut.
    QCOMPARE(m.size(), std::size_t{3});
    QCOMPARE(m[1].payload, record(1) + record(2));
    // Already read whole, so still sent, but checkpointed no further than
    // the file now goes; record 5 was never sent and is gone.
    QCOMPARE(m[2].payload, record(3) + record(4));
    QCOMPARE(m[2].end, cut);
}

void TestPublishUnits::statusOfEachEnd_data()
{
    QTest::addColumn<int>("end");
    QTest::addColumn<QString>("reason");
    // Holds the status without its braces and counts, which the test adds. The literals use the
    // delimiter j because some contain )" themselves, which would end a plain raw string.
    QTest::addColumn<QString>("status");
    // Only this end gives the state "stopped"; the three below give "ended", with the reason
    // repeated inside the end's text where there is one.
    QTest::newRow("stopped")
        << int(sp::RunEnd::Stopped) << ""
        << R"j("state":"stopped","file":"ScanLog_4.txt","ended":"2025-03-01T14:05:10.002+01:00","end":"stopped","reason":"")j";
    QTest::newRow("port lost")
        << int(sp::RunEnd::PortLost) << "device unplugged"
        << R"j("state":"ended","file":"ScanLog_4.txt","ended":"2025-03-01T14:05:10.002+01:00","end":"port lost (device unplugged)","reason":"device unplugged")j";
    QTest::newRow("disk full")
        << int(sp::RunEnd::LogFailed) << "No space left on device"
        << R"j("state":"ended","file":"ScanLog_4.txt","ended":"2025-03-01T14:05:10.002+01:00","end":"scan log not writable (No space left on device)","reason":"No space left on device")j";
    QTest::newRow("without Stop")
        << int(sp::RunEnd::WithoutStop) << ""
        << R"j("state":"ended","file":"ScanLog_4.txt","ended":"2025-03-01T14:05:10.002+01:00","end":"ended without Stop","reason":"")j";
}

void TestPublishUnits::statusOfEachEnd()
{
    QFETCH(int, end);
    QFETCH(QString, reason);
    QFETCH(QString, status);
    pub::Batcher batcher;
    feed(batcher, header() + record(1) + footer(1, static_cast<sp::RunEnd>(end), reason.toStdString()),
         "ScanLog_4.txt");
    const std::vector<pub::Message> m = take(batcher);
    QCOMPARE(m.size(), std::size_t{3});
    QCOMPARE(QString::fromStdString(m[2].payload), "{" + status + R"(,"records":1,"rejected":0,"gaps":0})");
    // A resumed file sends no running status of its own: the checkpoint's
    // is sent again instead.
    pub::Batcher resumed;
    sl::Reader reader;
    const std::string text = header() + record(1);
    // An offset past 0 is what marks the file as resumed.
    resumed.file("/l/ScanLog_4.txt", text.size());
    // The header is fed even so, since the reader learns the number of columns from it. resumeAt
    // then moves it past record 1, and record 2 is the first line to reach a batch.
    reader.feed(header(), resumed);
    reader.resumeAt(text.size());
    reader.feed(record(2), resumed);
    resumed.close();
    const std::vector<pub::Message> r = take(resumed);
    QCOMPARE(r.size(), std::size_t{1});
    QCOMPARE(r[0].payload, record(2));
    QCOMPARE(pub::offlineStatus(), std::string(R"({"state":"offline"})"));
}

void TestPublishUnits::checkpointAndDefaultPaths()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string home = dir.path().toStdString();
    std::map<std::string, std::string> env{{"HOME", home}};
    // Looks into env at each call, so the changes made to env further down take effect. Like
    // getenv it gives null for a name that is not set, and its pointer holds only until that entry
    // changes.
    const pub::GetEnv getEnv = [&](const char *name) {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    QCOMPARE(pub::userConfigFolder(getEnv), home + "/.config/tarvik");
    // A checkpoint lies beside the configuration file it belongs to, with the extension replaced.
    QCOMPARE(pub::checkpointPath("/x/lab.conf", getEnv), std::string("/x/lab.checkpoint"));
    QCOMPARE(pub::checkpointPath("", getEnv), home + "/.config/tarvik/publish.checkpoint");
    // The machine-wide configuration is the exception: its checkpoint goes to the user's own
    // folder, as when no file is named.
    QCOMPARE(pub::checkpointPath(pub::kMachineConfig, getEnv), home + "/.config/tarvik/publish.checkpoint");
    env["XDG_CONFIG_HOME"] = "relative"; // ignored, as the XDG rules say
    QCOMPARE(pub::userConfigFolder(getEnv), home + "/.config/tarvik");
    env["XDG_CONFIG_HOME"] = home + "/cfg";
    QCOMPARE(pub::checkpointPath("", getEnv), home + "/cfg/tarvik/publish.checkpoint");

    // The console's folder: ~/Tarvik without a documents folder, else in it.
    QCOMPARE(pub::defaultFolder(getEnv), home + "/Tarvik");
    QVERIFY(QDir(dir.path()).mkpath("Docs"));
    // writeFile makes files but no folders, so cfg, where XDG_CONFIG_HOME now points, has to exist
    // first.
    QVERIFY(QDir(dir.path()).mkpath("cfg"));
    // $HOME stands in the file as written and is expanded by the code that reads it. Mode 0644 is
    // fine here, as the private-file rule does not cover this file.
    writeFile(home + "/cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", 0644);
    QCOMPARE(pub::defaultFolder(getEnv), home + "/Docs/Tarvik");
    // Wins over the documents folder and is used as given, with no Tarvik added.
    env["TARVIK_SP_LOGDIR"] = "/srv/scans";
    QCOMPARE(pub::defaultFolder(getEnv), std::string("/srv/scans"));
}

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestPublishUnits)
#include "tst_publish_units.moc"
