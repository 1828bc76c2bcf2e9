// SPDX-License-Identifier: MIT
// The viewer's window reading real scan-log files: finished ones in
// parallel chunks, growing ones, a folder's next run; the store's columns
// checked against the scan-log reader's own records, and the CSV export
// against the file's bytes.
#include "scanlog/scanlog.h"
#include "tarvik_sp/scan_log_text.h"
#include "viewer/Columns.h"
#include "viewer/ViewerWindow.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvik::view;
namespace sp = tarvik::sp;

namespace {

// The header, gap notes and footer come from the tarvik_sp formatters, while the record lines are
// printed by hand in records(), so a change to the record format has to be repeated there.
std::string header()
{
    sp::LogHeader h;
    h.started = "2025-03-01T14:05:09.042+01:00";
    h.port = "COM1";
    h.device = "/dev/ttyUSB0";
    h.instrument = "TARVIK,SP-4,00123,2.1";
    return sp::formatHeader(h) + sp::formatColumnNames(2);
}

// Records from..to-1, 10 ms apart, with a spike at each multiple of 97
// and a gap note before each multiple of 50.
std::string records(int from, int to)
{
    std::string text;
    for (int r = from; r < to; ++r) {
        // The note comes before record r and there is none before record 0, so n records from 0
        // carry (n - 1) / 50 notes: 59 for 3000, 4 for 230. The seq numbers themselves run on
        // without a jump, so the note line is the sole sign of a gap.
        if (r > 0 && r % 50 == 0)
            text += sp::formatGapNote(static_cast<std::uint64_t>(r), static_cast<std::uint64_t>(r) + 1);
        char line[160];
        // r counts from 0 while seq is r + 1. The received time advances with the instrument time:
        // record 250 is stamped 14:05:12.500 and 122500 ms. The seconds wrap back to 10 at record
        // 5000, so longer runs would repeat received times.
        const double v1 = r % 97 == 0 ? 7.5 : (r % 13) * 0.01;
        std::snprintf(line, sizeof line, "2025-03-01T14:05:%02d.%03d+01:00,%d,%d,%.4f,%.4f\n", 10 + r / 100 % 50,
                      r % 100 * 10, r + 1, 120000 + r * 10, v1, -0.5 + (r % 7) * 0.1);
        text += line;
    }
    return text;
}

std::string footer(sp::RunEnd end, std::uint64_t count, std::uint64_t gaps)
{
    sp::LogFooter f;
    f.ended = "2025-03-01T14:06:00.000+01:00";
    f.end = end;
    f.reason = "device unplugged";
    f.records = count;
    f.gaps = gaps;
    // The records hold no malformed line, so the 2 rejected lines that the window is expected to
    // show come from this footer.
    f.rejectedMalformed = 2;
    return sp::formatFooter(f);
}

void append(const QString &path, const std::string &text)
{
    // Append mode creates the file on the first call and extends it on later ones. Without the
    // Text flag the bytes go out as given, so offsets in the string match those in the file, and
    // the file is closed on return, before the viewer is asked for the new text.
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    QCOMPARE(file.write(text.data(), static_cast<qint64>(text.size())), static_cast<qint64>(text.size()));
}

// Every column of a whole-run view of width holds exactly the extremes of
// the records the scan-log reader finds in the file at those times.
void checkColumns(ScanStore &store, const QString &path, int width)
{
    tarvik::scanlog::ScanLogFile log;
    QVERIFY(tarvik::scanlog::readFile(QFile::encodeName(path).toStdString(), log));
    // The count is compared before any record is touched, and front() and back() need at least
    // one, so callers must not come here with an empty run.
    QCOMPARE(store.records(), log.records.size());
    const auto first = static_cast<double>(log.records.front().fields.instrumentMs);
    // One millisecond is added so that the last record lies before the exclusive last edge.
    const double msPerColumn = (static_cast<double>(log.records.back().fields.instrumentMs) + 1 - first) / width;
    std::vector<std::uint64_t> bounds;
    columnBounds(store, InstrumentTime, first, msPerColumn, width, bounds);
    for (int c = 0; c < store.channels(); ++c) {
        std::vector<Extent> extents;
        columnExtents(store, c, bounds, extents);
        // The walk starts again for each channel and needs no lower edge, since column 0 begins at
        // the first record. Seven records over 50 columns give 1.22 ms a column: the record 10 ms
        // after the first falls in column 8, and columns 1 to 7 must be empty.
        std::size_t r = 0;
        for (int i = 0; i < width; ++i) {
            Extent expected;
            while (r < log.records.size() &&
                   static_cast<double>(log.records[r].fields.instrumentMs) < std::ceil(first + (i + 1) * msPerColumn))
                expected.add(static_cast<float>(log.records[r++].values[static_cast<std::size_t>(c)]));
            const Extent &got = extents[static_cast<std::size_t>(i)];
            QCOMPARE(got.empty(), expected.empty());
            if (!expected.empty()) {
                QCOMPARE(got.min, expected.min);
                QCOMPARE(got.max, expected.max);
            }
        }
    }
}

} // namespace

class ReadingTest : public QObject {
    Q_OBJECT

private slots:
    void opensFile_data();
    void opensFile();
    void followsFolderFromRunToRun();
    void exportsVisibleRecordsAsCsv();
};

void ReadingTest::opensFile_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("chunkBytes");
    QTest::addColumn<int>("records");
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("gaps");
    QTest::addColumn<int>("rejected");
    // Read by a loader started before the window, all of it before the
    // window takes the loader over.
    QTest::addColumn<bool>("readBefore");

    const int n = 3000;
    const std::string body = header() + records(0, n);
    const auto stopped = QByteArray::fromStdString(body + footer(sp::RunEnd::Stopped, n, (n - 1) / 50));
    QTest::newRow("finished, one chunk") << stopped << 0 << n << "stopped" << (n - 1) / 50 << 2 << false;
    QTest::newRow("finished, chunks of 4 KiB") << stopped << 4096 << n << "stopped" << (n - 1) / 50 << 2 << false;
    // The chunk is the size of the record lines plus 10 bytes, so counted from the end of the
    // header it ends 10 bytes into the footer.
    QTest::newRow("chunks end inside the footer")
        << stopped << int(body.size() - header().size() + 10) << n << "stopped" << (n - 1) / 50 << 2 << false;
    QTest::newRow("port lost") << QByteArray::fromStdString(body + footer(sp::RunEnd::PortLost, n, (n - 1) / 50))
                               << 4096 << n << "ended: port lost (device unplugged)" << (n - 1) / 50 << 2 << false;
    // Killed during the run: no footer, and a last line cut short.
    QTest::newRow("partial last line") << QByteArray::fromStdString(body + "2025-03-01T14:05:40.000+01:00,3001,15")
                                       << 4096 << n << "running" << (n - 1) / 50 << 0 << false;
    // The last "received," in the header begins the column line, so the file stops before it and
    // holds nothing but notes.
    QTest::newRow("no record yet") << QByteArray::fromStdString(header().substr(0, header().rfind("received,"))) << 0
                                   << 0 << "waiting" << 0 << 0 << false;
    QTest::newRow("finished, read before the window") << stopped << 4096 << n << "stopped" << (n - 1) / 50 << 2 << true;
}

void ReadingTest::opensFile()
{
    QFETCH(QByteArray, text);
    QFETCH(int, chunkBytes);
    QFETCH(int, records);
    QFETCH(QString, state);
    QFETCH(int, gaps);
    QFETCH(int, rejected);
    QFETCH(bool, readBefore);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ScanLog_1.txt"));
    append(path, text.toStdString());

    ViewerWindow window;
    if (readBefore) {
        // The loader has no parent, so the unique_ptr owns it until open() takes it over. Waiting
        // for pendingComplete() means that the window must collect results which were there before
        // it knew the loader.
        auto loader = std::make_unique<ScanLoader>(nullptr);
        loader->setThreads(4);
        loader->setChunkBytes(static_cast<std::size_t>(chunkBytes));
        loader->start(path, false);
        QTRY_VERIFY(loader->pendingComplete());
        window.open(path, std::move(loader));
    } else {
        // Chunking is set before open() so that it applies to this file.
        window.setChunking(4, static_cast<std::size_t>(chunkBytes));
        window.open(path);
    }
    // The separator in front ties the match to the state's own place in the status text. State and
    // count are waited for one after the other, so it does not matter which of them arrives first.
    QTRY_VERIFY(window.statusText().contains(QStringLiteral(" · ") + state));
    QTRY_COMPARE(window.store().records(), static_cast<std::uint64_t>(records));
    QVERIFY2(window.statusText().contains(QStringLiteral("%1 gaps").arg(gaps)), qPrintable(window.statusText()));
    QVERIFY2(window.statusText().contains(QStringLiteral("%1 rejected lines").arg(rejected)),
             qPrintable(window.statusText()));
    if (records == 0)
        return;
    // About nine records fall in a column here, so chunks joined in the wrong order or with a
    // record lost at a seam would change some extremes.
    checkColumns(window.store(), path, 333);
    // Marks: each gap note before its record, and the end after the last.
    int gapMarks = 0;
    for (const Note &note : window.notes()) {
        if (note.kind == Note::Gap) {
            QCOMPARE(note.record % 50, 0u);
            ++gapMarks;
        }
    }
    QCOMPARE(gapMarks, gaps);
    const bool ended = state != QLatin1String("running");
    // The end mark has to be the last note, and its record is the count itself, one past the last
    // index: 3000 for records 0 to 2999.
    QCOMPARE(!window.notes().empty() && window.notes().back().kind == Note::End, ended);
    if (ended)
        QCOMPARE(window.notes().back().record, static_cast<std::uint64_t>(records));
}

// A run as the driver writes it, in pieces that end mid-line, then the
// next run's file: the view moves on to it by itself.
void ReadingTest::followsFolderFromRunToRun()
{
    QTemporaryDir dir;
    const QString first = dir.filePath(QStringLiteral("ScanLog_1.txt"));
    append(first, header() + records(0, 100));
    ViewerWindow window;
    window.follow(dir.path());
    QTRY_COMPARE(window.store().records(), 100u);
    const std::string more = records(100, 230);
    append(first, more.substr(0, 1000));
    // Only the piece's whole record lines.
    const std::string piece = more.substr(0, 1000);
    // A gap note ends in a newline too and holds one '#', so taking the '#' count away leaves the
    // complete record lines. The line cut off at byte 1000 has no newline yet and must not be
    // counted.
    const auto whole = static_cast<std::uint64_t>(std::count(piece.begin(), piece.end(), '\n') -
                                                  std::count(piece.begin(), piece.end(), '#'));
    QTRY_COMPARE(window.store().records(), 100 + whole);
    // This begins with the rest of the cut line, so 230 records are reached only if both halves
    // are joined into one.
    append(first, more.substr(1000));
    QTRY_COMPARE(window.store().records(), 230u);
    checkColumns(window.store(), first, 97);
    append(first, footer(sp::RunEnd::Stopped, 230, 4));
    QTRY_VERIFY(window.statusText().contains(QStringLiteral("stopped")));

    const QString second = dir.filePath(QStringLiteral("ScanLog_2.txt"));
    append(second, header() + records(0, 7));
    QTRY_VERIFY(window.statusText().startsWith(QStringLiteral("ScanLog_2.txt")));
    // Seven, not 237: the first run's records have to be gone from the store. The notes must be
    // empty as well, since records 0 to 6 have no gap before them.
    QTRY_COMPARE(window.store().records(), 7u);
    QVERIFY(window.statusText().contains(QStringLiteral("running")));
    QVERIFY(window.notes().empty());
    checkColumns(window.store(), second, 50);
}

// The CSV of a view is the column line and the file's own lines from its
// first visible record to its last, the notes among them included.
void ReadingTest::exportsVisibleRecordsAsCsv()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ScanLog_1.txt"));
    const std::string text = header() + records(0, 1000) + footer(sp::RunEnd::Stopped, 1000, 19);
    append(path, text);
    ViewerWindow window;
    window.resize(800, 500);
    window.open(path);
    QTRY_VERIFY(window.statusText().contains(QStringLiteral("stopped")));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Records 1 to 2.5 s after the first: 100 to 250.
    window.chart().range().pan(0);
    // The 1000 records span 999 * 10 ms = 9.99 s, so the factor brings a view of that width down
    // to 1.5 s. The pan before it pauses the view, as zooming a live one would hold the newest
    // record at the edge instead of the anchor.
    window.chart().range().zoom(1.5 / 9.99, 0);
    // Panning by the distance from the current start puts the left edge at 1 s, the time of record
    // 100, wherever the zoom left it.
    window.chart().range().pan(1 - window.chart().viewStart());
    // repaint() draws at once instead of waiting for the event loop, so the visible records are
    // read after a frame of the new range.
    window.chart().repaint();
    const std::uint64_t firstVisible = window.chart().firstVisible();
    const std::uint64_t lastVisible = window.chart().lastVisible();
    QVERIFY2(firstVisible == 100 && lastVisible >= 249 && lastVisible <= 251,
             qPrintable(QStringLiteral("%1..%2").arg(firstVisible).arg(lastVisible)));

    tarvik::scanlog::ScanLogFile log = tarvik::scanlog::readText(text);
    const std::uint64_t begin = log.records[firstVisible].span.offset;
    // lastVisible is exclusive, so the last line exported is that of the record before it. The
    // slice starts at record 100's own line, which leaves out the gap note in front of it but
    // takes in those before 150 and 200.
    const std::uint64_t end = log.records[lastVisible - 1].span.end();
    const std::string expected = "received,seq,instrument_ms,v1,v2\n" + text.substr(begin, end - begin);
    QString error;
    const QString csv = dir.filePath(QStringLiteral("range.csv"));
    QVERIFY2(window.exportTo(csv, error), qPrintable(error));
    QFile written(csv);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll().toStdString(), expected);
    // This looks at the expected text, to make sure that the comparison above really covered a
    // note between records.
    QVERIFY(expected.find("# gap: expected seq 200") != std::string::npos);

    // An ending the export does not handle must fail with a message that names .csv, and a missing
    // folder must fail too.
    QVERIFY(!window.exportTo(dir.filePath(QStringLiteral("range.txt")), error));
    QVERIFY(error.contains(QStringLiteral(".csv")));
    QVERIFY(!window.exportTo(dir.filePath(QStringLiteral("no/such/folder/range.csv")), error));
}

// The tests open real widgets and wait on the event loop, so they need the application object that
// this macro creates.
QTEST_MAIN(ReadingTest)
#include "tst_reading.moc"
