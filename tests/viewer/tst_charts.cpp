// SPDX-License-Identifier: MIT
// The charts on the offscreen platform: axis ticks, the visible range's
// rules, pause and Live, zoom and pan with the mouse, the cursor readout,
// and the PNG and SVG exports, over a store of records in memory.
#include "tests/viewer/MemorySource.h"
#include "viewer/ChartWidget.h"
#include "viewer/Export.h"
#include "viewer/Ticks.h"
#include "viewer/ViewRange.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <random>

using namespace tarvik::view;

namespace {

// n records 1 ms apart: channel 0 a slow ramp from 0 to 1, channel 1 a
// constant -1; channel 0 spikes to 5 at record spike (if any).
MemoryRecords ramp(std::size_t n, std::size_t spike)
{
    MemoryRecords records;
    records.channels = 2;
    for (std::size_t r = 0; r < n; ++r) {
        records.instrument.push_back(static_cast<std::int64_t>(r));
        records.received.push_back(static_cast<std::int64_t>(r));
        records.values.push_back(r == spike ? 5.0f : static_cast<float>(r) / static_cast<float>(n));
        records.values.push_back(-1.0f);
    }
    return records;
}

// The rows of column x of image that have colour.
std::vector<int> rowsOf(const QImage &image, int x, const QColor &colour)
{
    std::vector<int> rows;
    for (int y = 0; y < image.height(); ++y) {
        if (image.pixelColor(x, y) == colour)
            rows.push_back(y);
    }
    return rows;
}

// Counts the paints a widget gets.
class Paints : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

// The first pixel at which two images of one size and format differ, or
// (-1, -1). Whole images are compared at once (half the time of a
// followed-view case went to a call per pixel); pixels only to name the one.
QPoint firstDifference(const QImage &a, const QImage &b)
{
    if (a == b)
        return {-1, -1};
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                return {x, y};
    return {-1, -1};
}

QImage exported(ChartWidget &chart)
{
    QTemporaryDir dir;
    QString error;
    const QString path = dir.filePath(QStringLiteral("view.png"));
    if (!exportPng(chart, path, error))
        return {};
    return QImage(path).convertToFormat(QImage::Format_RGB32);
}

} // namespace

class ChartsTest : public QObject {
    Q_OBJECT

private slots:
    void ticks_data();
    void ticks();
    void range_data();
    void range();
    void mousePausesZoomsAndPans();
    void spikeInWholeRunExport_data();
    void spikeInWholeRunExport();
    void stackedAndOverlaid();
    void svgExport();
    void followedViewDrawsAsAWholeFrame_data();
    void followedViewDrawsAsAWholeFrame();
};

void ChartsTest::ticks_data()
{
    QTest::addColumn<bool>("time");
    QTest::addColumn<double>("low");
    QTest::addColumn<double>("high");
    QTest::addColumn<int>("maxTicks");
    QTest::addColumn<QStringList>("labels");
    QTest::newRow("volts, halves") << false << 0.0 << 1.0 << 5 << QStringList{"0.0", "0.5", "1.0"};
    QTest::newRow("volts across zero") << false << -0.37 << 0.12 << 6
                                       << QStringList{"-0.3", "-0.2", "-0.1", "0.0", "0.1"};
    QTest::newRow("large volts") << false << 0.0 << 2500.0 << 4 << QStringList{"0", "1000", "2000"};
    QTest::newRow("empty range") << false << 1.0 << 1.0 << 5 << QStringList{};
    QTest::newRow("seconds") << true << 0.0 << 3.0 << 6 << QStringList{"0 s", "1 s", "2 s", "3 s"};
    QTest::newRow("tenths") << true << 1.05 << 1.42 << 5 << QStringList{"1.1 s", "1.2 s", "1.3 s", "1.4 s"};
    QTest::newRow("ten minutes, in minutes")
        << true << 0.0 << 600.0 << 6 << QStringList{"0:00", "2:00", "4:00", "6:00", "8:00", "10:00"};
    QTest::newRow("half hours, past the hour") << true << 3000.0 << 6000.0 << 4 << QStringList{"1:00:00", "1:30:00"};
}

void ChartsTest::ticks()
{
    QFETCH(bool, time);
    QFETCH(double, low);
    QFETCH(double, high);
    QFETCH(int, maxTicks);
    QFETCH(QStringList, labels);
    const Ticks t = time ? timeTicks(low, high, maxTicks) : valueTicks(low, high, maxTicks);
    QStringList got;
    for (const double v : t.values)
        got << (time ? timeLabel(v, t.step) : valueLabel(v, t.step));
    QCOMPARE(got, labels);
    QVERIFY(static_cast<int>(t.values.size()) <= maxTicks);
}

void ChartsTest::range_data()
{
    // Steps: "data FIRST LAST", "window S" (0: the whole run), "pause",
    // "live", "zoom FACTOR ANCHOR", "pan SECONDS".
    QTest::addColumn<QString>("steps");
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("end");
    QTest::addColumn<bool>("live");
    QTest::newRow("live window") << "data 0 100; window 10" << 90.0 << 100.0 << true;
    QTest::newRow("a run shorter than the window") << "data 0 3; window 10" << 0.0 << 10.0 << true;
    QTest::newRow("whole run") << "data 0 100; window 0; data 0 150" << 0.0 << 150.0 << true;
    QTest::newRow("paused stays while data comes")
        << "data 0 100; window 10; pause; data 0 200" << 90.0 << 100.0 << false;
    QTest::newRow("live again follows") << "data 0 100; window 10; pause; data 0 200; live" << 190.0 << 200.0 << true;
    QTest::newRow("zoom while paused keeps the anchor")
        << "data 0 100; window 10; pause; zoom 0.5 95" << 92.5 << 97.5 << false;
    QTest::newRow("zoom while live keeps the newest at the edge")
        << "data 0 100; window 10; zoom 0.5 95" << 95.0 << 100.0 << true;
    QTest::newRow("zoomed width kept on live")
        << "data 0 100; window 10; pan -20; zoom 2 75; live" << 80.0 << 100.0 << true;
    QTest::newRow("pan pauses") << "data 0 100; window 10; pan -20" << 70.0 << 80.0 << false;
    QTest::newRow("pan stops with some data in view") << "data 0 100; window 10; pan -1000" << -9.0 << 1.0 << false;
    // A tenth more than the run, which fills it from the left.
    QTest::newRow("zoom out stops past the whole run")
        << "data 0 100; window 10; zoom 1000 100" << 0.0 << 110.0 << true;
    QTest::newRow("zoom in stops at the narrowest")
        << "data 0 100; window 10; pause; zoom 0.00001 95" << 95.0 - 0.005 << 95.0 + 0.005 << false;
    QTest::newRow("window while paused keeps the end")
        << "data 0 100; window 10; pan -50; window 60" << -10.0 << 50.0 << false;
}

void ChartsTest::range()
{
    QFETCH(QString, steps);
    QFETCH(double, start);
    QFETCH(double, end);
    QFETCH(bool, live);
    ViewRange range;
    for (const QString &step : steps.split(QLatin1Char(';'))) {
        const QStringList words = step.simplified().split(QLatin1Char(' '));
        const auto number = [&](int i) { return words.value(i).toDouble(); };
        if (words[0] == QLatin1String("data"))
            range.setData(number(1), number(2));
        else if (words[0] == QLatin1String("window"))
            range.setWindow(number(1));
        else if (words[0] == QLatin1String("pause"))
            range.pause();
        else if (words[0] == QLatin1String("live"))
            range.goLive();
        else if (words[0] == QLatin1String("zoom"))
            range.zoom(number(1), number(2));
        else if (words[0] == QLatin1String("pan"))
            range.pan(number(1));
        else
            QFAIL(qPrintable(step));
    }
    QCOMPARE(range.live(), live);
    QVERIFY2(qAbs(range.start() - start) < 1e-9 && qAbs(range.end() - end) < 1e-9,
             qPrintable(QStringLiteral("%1..%2").arg(range.start()).arg(range.end())));
}

// A click pauses and offers Live; dragging moves the view by what is
// under the pointer; the wheel zooms about the pointer; Live resumes.
void ChartsTest::mousePausesZoomsAndPans()
{
    const MemoryRecords data = ramp(100000, 0);
    std::mt19937 random(1);
    ScanStore store;
    fillStore(data, store, random);
    ChartWidget chart(store);
    chart.resize(676, 300); // a 600-pixel plot: 10 s at 1/60 s a pixel
    chart.dataChanged();
    chart.setWindow(10);
    chart.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chart));
    QSignalSpy paused(&chart, &ChartWidget::pausedChanged);
    QCOMPARE(chart.viewEnd(), 100.0);

    QTest::mousePress(&chart, Qt::LeftButton, {}, QPoint(364, 100));
    QCOMPARE(paused.count(), 1);
    QCOMPARE(paused.last().at(0).toBool(), true);
    QMouseEvent drag(QEvent::MouseMove, QPointF(424, 100), QPointF(424, 100), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&chart, &drag);
    QTest::mouseRelease(&chart, Qt::LeftButton, {}, QPoint(424, 100));
    // 60 pixels to the right: one second earlier.
    QVERIFY2(qAbs(chart.viewStart() - 89) < 1e-6, qPrintable(QString::number(chart.viewStart())));

    // The readout names the record under the pointer: 94 s after the first.
    const QString readout = chart.readoutAt(364);
    QVERIFY2(readout.startsWith(QStringLiteral("t = 94.000 s")), qPrintable(readout));
    QVERIFY2(readout.contains(QStringLiteral("v1 = 0.94 V")) && readout.contains(QStringLiteral("v2 = -1 V")),
             qPrintable(readout));

    const QPoint at(364, 100);
    const double anchor = chart.viewStart() + 300 * (chart.viewEnd() - chart.viewStart()) / 600;
    QWheelEvent wheel(at, chart.mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&chart, &wheel);
    QVERIFY2(qAbs(chart.viewEnd() - chart.viewStart() - 8) < 1e-6, qPrintable(QString::number(chart.viewEnd())));
    QVERIFY(qAbs(chart.viewStart() + 300 * 8.0 / 600 - anchor) < 1e-6);

    chart.goLive();
    QCOMPARE(paused.last().at(0).toBool(), false);
    QCOMPARE(chart.viewEnd(), 100.0);
    QCOMPARE(chart.viewEnd() - chart.viewStart(), 8.0);
}

void ChartsTest::spikeInWholeRunExport_data()
{
    QTest::addColumn<int>("spike");
    QTest::newRow("inside") << 654321;
    QTest::newRow("the first record") << 0;
    QTest::newRow("the last record") << 999999;
}

// A spike of one record among a million is drawn in the whole-run view,
// up at its value, in the column of its time (the edge columns too);
// nowhere else reaches it.
void ChartsTest::spikeInWholeRunExport()
{
    QFETCH(int, spike);
    const MemoryRecords data = ramp(1000000, static_cast<std::size_t>(spike));
    std::mt19937 random(2);
    ScanStore store;
    fillStore(data, store, random);
    ChartWidget chart(store);
    chart.resize(876, 400);
    chart.setWindow(ViewRange::kWholeRun);
    // A fixed range, so that 5 V and 1 V have known rows.
    chart.setValueRange(-1.5, 6);
    chart.dataChanged();
    const QImage image = exported(chart);
    QVERIFY(!image.isNull());
    const QColor blue = ChartWidget::channelColor(0);
    const int plotLeft = 64;
    const int plotWidth = 876 - 64 - 12;
    const int stripTop = 18;
    const int stripHeight = (400 - 18 - 26 - 8) / 2;
    const auto rowOf = [&](double v) {
        return static_cast<int>(std::floor(stripTop + stripHeight - 1 - (v + 1.5) * (stripHeight - 1) / 7.5));
    };
    const int spikeX = plotLeft + static_cast<int>(spike * static_cast<double>(plotWidth) / 1000001.0);
    for (int x = plotLeft; x < plotLeft + plotWidth; ++x) {
        const std::vector<int> rows = rowsOf(image, x, blue);
        QVERIFY2(!rows.empty(), qPrintable(QStringLiteral("nothing drawn at x %1").arg(x)));
        if (x == spikeX)
            QVERIFY2(
                qAbs(rows.front() - rowOf(5)) <= 1,
                qPrintable(
                    QStringLiteral("the spike's column reaches row %1, 5 V is %2").arg(rows.front()).arg(rowOf(5))));
        else
            QVERIFY2(rows.front() >= rowOf(1) - 1,
                     qPrintable(QStringLiteral("column %1 reaches row %2; the spike is at %3")
                                    .arg(x)
                                    .arg(rows.front())
                                    .arg(spikeX)));
    }
}

// Stacked: each channel in a strip of its own; overlaid: both in one.
void ChartsTest::stackedAndOverlaid()
{
    const MemoryRecords data = ramp(5000, 0);
    std::mt19937 random(3);
    ScanStore store;
    fillStore(data, store, random);
    ChartWidget chart(store);
    chart.resize(676, 400);
    chart.setWindow(ViewRange::kWholeRun);
    chart.dataChanged();
    const int x = 64 + 300;
    const auto span = [&](const QImage &image, int channel) {
        const std::vector<int> rows = rowsOf(image, x, ChartWidget::channelColor(channel));
        return rows.empty() ? std::pair<int, int>(-1, -1) : std::pair<int, int>(rows.front(), rows.back());
    };
    const QImage stacked = exported(chart);
    const int middle = 18 + (400 - 18 - 26) / 2;
    QVERIFY(span(stacked, 0).first >= 0 && span(stacked, 0).second < middle);
    QVERIFY(span(stacked, 1).first > middle);
    chart.setOverlay(true);
    const QImage overlaid = exported(chart);
    // One strip, autoscaled over both: -1 V at its bottom, the ramp above.
    QVERIFY(span(overlaid, 1).first > middle + 100);
    QVERIFY(span(overlaid, 0).first >= 0 && span(overlaid, 0).second < span(overlaid, 1).first);
}

void ChartsTest::svgExport()
{
    const MemoryRecords data = ramp(20000, 0);
    std::mt19937 random(4);
    ScanStore store;
    fillStore(data, store, random);
    ChartWidget chart(store);
    chart.resize(676, 300);
    chart.setWindow(ViewRange::kWholeRun);
    chart.dataChanged();
    QTemporaryDir dir;
    QString error;
    const QString path = dir.filePath(QStringLiteral("view.svg"));
    QVERIFY2(exportSvg(chart, path, error), qPrintable(error));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray svg = file.readAll();
    QVERIFY(svg.contains("<svg"));
    QVERIFY(svg.contains("<title>Tarvik scan</title>"));
    QVERIFY(svg.contains("fill=\"#1f77b4\""));
    QVERIFY(svg.contains("fill=\"#d62728\""));
    QVERIFY(svg.contains(">0:10<") || svg.contains(">10 s<"));
    QVERIFY(!exportSvg(chart, dir.filePath(QStringLiteral("no/such/folder/view.svg")), error));
}

void ChartsTest::followedViewDrawsAsAWholeFrame_data()
{
    QTest::addColumn<bool>("autoscale");
    QTest::addColumn<bool>("overlay");
    QTest::addColumn<int>("spacing"); // ms between records
    QTest::addColumn<int>("start");   // records before the first step
    QTest::addColumn<int>("newRun");  // the step at which the next run's file replaces the store (-1: none)
    QTest::newRow("fixed range, stacked") << false << false << 7 << 1500 << -1;
    QTest::newRow("autoscale, stacked") << true << false << 7 << 1500 << -1;
    QTest::newRow("fixed range, overlaid") << false << true << 7 << 1500 << -1;
    QTest::newRow("lines, fixed range") << false << false << 25 << 1500 << -1;
    QTest::newRow("lines, autoscale, overlaid") << true << true << 25 << 1500 << -1;
    QTest::newRow("a run shorter than the window") << false << false << 7 << 100 << -1;
    QTest::newRow("lines, a run shorter than the window") << true << false << 25 << 10 << -1;
    QTest::newRow("a next run of the same timing, a spike beyond the range") << false << false << 7 << 1500 << 150;
    QTest::newRow("lines, a next run of the same timing") << false << false << 25 << 1500 << 150;
}

// A live view that follows a growing run scrolls what it has drawn and
// draws only what changed: after every step, what is on screen must be
// what a whole frame of the same view draws, pixel for pixel. The run has
// records 7 ms apart (two or three to a column) or 25 ms (drawn as lines),
// from a view already full or from a run shorter than the window, a wave, a spike that
// scrolls out of view, a gap of 0.4 s with its mark, and steps of one
// record to a few columns; or the next run's file, with the same times and
// other values, in place of the first one's (its spike below a fixed range,
// drawn over the strip's frame).
void ChartsTest::followedViewDrawsAsAWholeFrame()
{
    QFETCH(bool, autoscale);
    QFETCH(bool, overlay);
    QFETCH(int, spacing);
    QFETCH(int, start);
    QFETCH(int, newRun);
    MemoryRecords shown;
    shown.channels = 2;
    std::vector<Note> notes;
    std::int64_t t = 0;
    const auto add = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t r = shown.size();
            t += r == 2000 ? 400 : spacing;
            if (r == 2000)
                notes.push_back(Note{Note::Gap, r, QStringLiteral("gap")});
            shown.instrument.push_back(t);
            shown.received.push_back(t);
            shown.values.push_back(r == 1200 ? 3.0f : static_cast<float>(std::sin(static_cast<double>(r) / 40)));
            shown.values.push_back(static_cast<float>(r % 13) / 13.0f - 2.0f);
        }
    };
    add(static_cast<std::size_t>(start));
    std::mt19937 random(5);
    ScanStore store;
    fillStore(shown, store, random);
    ChartWidget chart(store);
    chart.resize(676, 300); // a 600-pixel plot: 10 s at 1/60 s a pixel
    chart.setNotes(&notes);
    chart.setOverlay(overlay);
    if (!autoscale)
        chart.setValueRange(-2.5, 3.5);
    chart.setWindow(10);
    chart.dataChanged();
    chart.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chart));
    Paints paints;
    chart.installEventFilter(&paints);

    std::uniform_int_distribution<std::size_t> step(1, 12);
    for (int round = 0; round < 400; ++round) {
        add(step(random));
        if (round == newRun)
            for (float &v : shown.values)
                v = -v;
        fillStore(shown, store, random);
        const int before = paints.count;
        if (round == newRun)
            chart.storeReset();
        else
            chart.dataChanged();
        QTRY_VERIFY(paints.count > before);
        const QImage screen = chart.screen()->grabWindow(chart.winId()).toImage().convertToFormat(QImage::Format_RGB32);
        QImage whole(chart.size(), QImage::Format_RGB32);
        {
            QPainter painter(&whole);
            chart.render(painter, chart.size());
        }
        QCOMPARE(screen.size(), whole.size());
        const QPoint differs = firstDifference(screen, whole);
        if (differs.x() >= 0)
            QFAIL(qPrintable(QStringLiteral("after %1 steps (%2 records): pixel %3,%4 differs")
                                 .arg(round + 1)
                                 .arg(shown.size())
                                 .arg(differs.x())
                                 .arg(differs.y())));
    }
}

QTEST_MAIN(ChartsTest)
#include "tst_charts.moc"
