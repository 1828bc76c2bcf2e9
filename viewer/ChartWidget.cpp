// SPDX-License-Identifier: MIT
// The charts' drawing and mouse handling.
#include "viewer/ChartWidget.h"

#include "viewer/BenchTiming.h"
#include "viewer/Columns.h"
#include "viewer/Ticks.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvik::view {

namespace {

constexpr int kLeftMargin = 64;
constexpr int kRightMargin = 12;
constexpr int kTopMargin = 18;
constexpr int kBottomMargin = 26;
constexpr int kStripGap = 8;
// Fewer records than this many per pixel column are drawn one by one.
constexpr double kRecordsPerColumnForLines = 2;
// An autoscaled strip's scale stays while its records span this much of it.
constexpr double kKeptScale = 0.5;
// The room each side of a strip's records once they grew past its scale,
// as a share of their span (else 5 %).
constexpr double kGrownPad = 0.25;
// How many columns beside a record its lines' width, joins and caps reach.
constexpr int kLineReach = 2;

QColor noteColor(Note::Kind kind)
{
    switch (kind) {
    case Note::Gap:
        return QColor(214, 39, 40);
    case Note::Averaging:
        return QColor(44, 160, 44);
    case Note::Stall:
    case Note::StallOver:
        return QColor(255, 127, 14);
    case Note::End:
        return QColor(60, 60, 60);
    }
    return Qt::black;
}

} // namespace

ChartWidget::ChartWidget(ScanStore &store, QWidget *parent) : QWidget(parent), m_store(store)
{
    setMouseTracking(true);
    setMinimumSize(320, 200);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QColor ChartWidget::channelColor(int channel)
{
    static const QColor colors[] = {QColor(31, 119, 180),  QColor(214, 39, 40),  QColor(44, 160, 44),
                                    QColor(148, 103, 189), QColor(255, 127, 14), QColor(23, 190, 207),
                                    QColor(140, 86, 75),   QColor(227, 119, 194)};
    return colors[channel % 8];
}

void ChartWidget::setTimeBase(TimeBase base)
{
    m_base = base;
    updateAll();
}

void ChartWidget::setOverlay(bool overlay)
{
    m_overlay = overlay;
    m_autoScales.clear();
    updateAll();
}

void ChartWidget::setValueRange(double low, double high)
{
    m_low = low;
    m_high = high;
    m_autoScales.clear();
    updateAll();
}

void ChartWidget::setNotes(const std::vector<Note> *notes)
{
    m_notes = notes;
    updateAll();
}

void ChartWidget::setProgress(double fraction)
{
    // Each of the reader's updates sets it: a followed run's stays at 1.
    if (fraction == m_progress)
        return;
    m_progress = fraction;
    updateAll();
}

void ChartWidget::setWindow(double seconds)
{
    m_range.setWindow(seconds);
    updateAll();
}

void ChartWidget::goLive()
{
    m_range.goLive();
    emit pausedChanged(false);
    updateAll();
}

void ChartWidget::ruleLine(QPainter &painter, const QRegion &region, const QLine &line)
{
    // The painter clips to the paint's region too, but a line through a
    // region of many rectangles costs per pixel of its whole length. Filled
    // as a rectangle of the pen's colour: the same pixels as the line, at a
    // fraction of the line's setup.
    const QRect box = QRect(line.p1(), line.p2()).normalized();
    const QColor color = painter.pen().color();
    for (const QRect &r : region) {
        const QRect part = r & box;
        if (!part.isEmpty())
            painter.fillRect(part, color);
    }
}

QString ChartWidget::stripLabel(const std::vector<int> &channels)
{
    QString names;
    for (const int c : channels)
        names += QStringLiteral("v%1 ").arg(c + 1);
    return names + QStringLiteral("(V)");
}

const QStaticText &ChartWidget::staticText(const QString &text, const QFont &font)
{
    if (font != m_textFont) {
        m_texts.clear();
        m_textFont = font;
    }
    auto found = m_texts.find(text);
    if (found == m_texts.end()) {
        // A zoomed or panned view brings new tick labels with each step.
        if (m_texts.size() >= kTextCache)
            m_texts.clear();
        QStaticText laidOut(text);
        laidOut.setTextFormat(Qt::PlainText);
        laidOut.setPerformanceHint(QStaticText::AggressiveCaching);
        laidOut.prepare(QTransform(), font);
        found = m_texts.insert(text, laidOut);
    }
    return *found;
}

int ChartWidget::textWidth(const QString &text, const QFont &font)
{
    return static_cast<int>(std::ceil(staticText(text, font).size().width()));
}

void ChartWidget::updateAll()
{
    m_nextReady = false;
    m_updatePending = true;
    update();
}

void ChartWidget::dataChanged()
{
    updateData();
    // A live view moves under a resting pointer: what it points at changes.
    if (m_cursorX >= 0)
        emit readout(readoutAt(m_cursorX));
    followUpdate();
}

void ChartWidget::storeReset()
{
    ++m_generation;
    dataChanged();
}

void ChartWidget::followUpdate()
{
    // Only a live view of whole columns with nothing over it scrolls, and
    // only from a frame already on screen.
    if (m_updatePending || m_cursorX >= 0 || m_progress < 1 || m_store.empty() || !m_range.live() ||
        m_shown.size != size() || !m_shown.aligned) {
        updateAll();
        return;
    }
    Frame next;
    prepare(size(), next, &m_shown);
    const QRect area = plotArea(size());
    const int width = area.width();
    const std::int64_t shift = next.firstColumn - m_shown.firstColumn;
    if (!next.aligned || next.lines != m_shown.lines || next.scales != m_shown.scales ||
        next.groups != m_shown.groups || shift < 0 || shift >= width) {
        m_next = std::move(next);
        m_nextReady = true;
        m_updatePending = true;
        update();
        return;
    }
    const auto columnEmpty = [&](int x) {
        return next.bounds[static_cast<std::size_t>(x)] == next.bounds[static_cast<std::size_t>(x) + 1];
    };
    // From the first changed column on, and from the column drawn before
    // it, which its stretch or its line reaches back to.
    int changed = 0;
    while (changed < width && next.kept[static_cast<std::size_t>(changed)])
        ++changed;
    int from = changed - 1;
    while (from > 0 && columnEmpty(from))
        --from;
    // Up to the first drawn column: the scrolled image may hold a line from
    // a column now left of the view, which a full frame does not draw.
    // Not needed while the view's first record stays in it, as when a run
    // is shorter than the window.
    int leading = 0;
    while (leading < width - 1 && columnEmpty(leading))
        ++leading;
    int shownLeading = 0;
    while (shownLeading < width - 1 && m_shown.bounds[static_cast<std::size_t>(shownLeading)] ==
                                           m_shown.bounds[static_cast<std::size_t>(shownLeading) + 1])
        ++shownLeading;
    // Lines from a record left of the view are cut at its edge, at a point
    // that moves with the view: only the run's first record stays put.
    const bool firstStays =
        shownLeading >= shift && !columnEmpty(leading) && (!next.lines || m_shown.bounds.front() == 0);
    // A line's width, join and cap reach into the columns beside a record.
    if (next.lines) {
        from -= kLineReach;
        leading += kLineReach;
    }
    from = std::max(0, from);
    leading = std::min(width - 1, leading);

    QRegion dirty;
    const int count = static_cast<int>(next.groups.size());
    const QFontMetrics metrics(font());
    for (int g = 0; g < count; ++g) {
        const QRect strip = stripArea(area, g, count);
        // With the frame's top and bottom rows, which a value beyond a
        // fixed range is drawn over.
        if (shift > 0)
            scroll(static_cast<int>(-shift), 0, strip.adjusted(1, 0, -1, 0));
        dirty += QRect(area.left() + from, strip.top(), width - from, strip.height());
        if (!firstStays)
            dirty += QRect(area.left(), strip.top(), leading + 1, strip.height());
        // The strip's label stays where it is, and its scrolled copy goes.
        if (shift > 0) {
            const int label = textWidth(stripLabel(next.groups[static_cast<std::size_t>(g)]), font()) + 10;
            dirty += QRect(area.right() - label - static_cast<int>(shift), strip.top(),
                           label + static_cast<int>(shift) + 1, metrics.height() + 4);
        }
    }
    // The marks where they were and where they are: they do not scroll
    // between the strips, and their columns are rounded from seconds.
    bool marks = false;
    for (const Frame *frame : {&m_shown, &next})
        for (const int x : noteColumns(*frame)) {
            dirty += QRect(x - 2, 0, 5, height());
            marks = true;
        }
    // The marks' labels above the strips, and the time axis's labels.
    if (marks)
        dirty += QRect(0, 0, this->width(), kTopMargin);
    // Where the view moved: a run shorter than the window stays put.
    if (next.viewStart != m_shown.viewStart || next.viewEnd != m_shown.viewEnd)
        dirty += QRect(0, area.bottom() + 1, this->width(), height() - area.bottom() - 1);
    m_next = std::move(next);
    m_nextReady = true;
    m_updatePending = true;
    update(dirty);
}

std::vector<int> ChartWidget::noteColumns(const Frame &frame) const
{
    std::vector<int> columns;
    if (!m_notes || m_store.empty() || frame.bounds.empty())
        return columns;
    const QRect area = plotArea(frame.size);
    const auto origin = static_cast<double>(m_store.firstTime(frame.base));
    const std::uint64_t first = frame.bounds.front();
    const std::uint64_t last = frame.bounds.back();
    const auto from = std::lower_bound(m_notes->begin(), m_notes->end(), first > 0 ? first - 1 : 0,
                                       [](const Note &n, std::uint64_t r) { return n.record < r; });
    for (auto note = from; note != m_notes->end() && note->record <= last + 1; ++note) {
        std::uint64_t record = note->record;
        if ((note->kind == Note::Stall || note->kind == Note::End) && record > 0)
            --record;
        const double t =
            (static_cast<double>(m_store.time(frame.base, std::min(record, m_store.records() - 1))) - origin) / 1000.0;
        if (t >= frame.viewStart && t <= frame.viewEnd)
            columns.push_back(area.left() + static_cast<int>(std::lround((t - frame.viewStart) * area.width() /
                                                                         (frame.viewEnd - frame.viewStart))));
    }
    return columns;
}

void ChartWidget::updateData()
{
    if (m_store.empty()) {
        m_range.setData(0, 0);
        return;
    }
    // Times are whole milliseconds: the last record's takes up to the next,
    // so that a view of the whole run holds it too.
    m_range.setData(0, static_cast<double>(m_store.lastTime(m_base) - m_store.firstTime(m_base) + 1) / 1000.0);
}

QRect ChartWidget::plotArea(QSize size) const
{
    return QRect(kLeftMargin, kTopMargin, std::max(1, size.width() - kLeftMargin - kRightMargin),
                 std::max(1, size.height() - kTopMargin - kBottomMargin));
}

QRect ChartWidget::stripArea(const QRect &area, int group, int count) const
{
    const int height = std::max(10, (area.height() - kStripGap * (count - 1)) / std::max(1, count));
    return QRect(area.left(), area.top() + group * (height + kStripGap), area.width(), height);
}

double ChartWidget::viewStartMs(int width, std::int64_t *firstColumn) const
{
    if (!m_range.live())
        return m_range.start() * 1000;
    // The view's end at the first column edge at or after the data's.
    const double msPerColumn = (m_range.end() - m_range.start()) * 1000 / width;
    const auto column = static_cast<std::int64_t>(std::ceil(m_range.end() * 1000 / msPerColumn)) - width;
    if (firstColumn)
        *firstColumn = column;
    return static_cast<double>(column) * msPerColumn;
}

double ChartWidget::secondsAt(int x, QSize size) const
{
    const QRect area = plotArea(size);
    const double span = m_range.end() - m_range.start();
    return viewStartMs(area.width(), nullptr) / 1000 + (x - area.left()) * span / area.width();
}

void ChartWidget::resizeEvent(QResizeEvent *)
{
    m_nextReady = false;
    m_updatePending = true;
}

void ChartWidget::paintEvent(QPaintEvent *event)
{
    {
        QPainter painter(this);
        if (!m_nextReady || m_next.size != size()) {
            m_next = Frame();
            prepare(size(), m_next, &m_shown);
        }
        drawFrame(painter, m_next, event->region());
        std::swap(m_shown, m_next);
        m_nextReady = false;
        m_updatePending = false;
    }
    if (BenchTiming::enabled() && !m_store.empty()) {
        // The oldest record this paint shows first: a frame that waits for
        // several records shows it latest.
        if (m_benchShown >= m_store.records())
            m_benchShown = m_store.records() - 1;
        BenchTiming::painted(m_store.records(), m_progress, m_store.lastTime(ReceivedTime),
                             m_store.time(ReceivedTime, m_benchShown));
        m_benchShown = m_store.records();
    }
}

void ChartWidget::render(QPainter &painter, QSize size)
{
    Frame frame;
    prepare(size, frame, nullptr);
    drawFrame(painter, frame, QRegion(QRect(QPoint(0, 0), size)));
}

void ChartWidget::prepare(QSize size, Frame &frame, const Frame *previous)
{
    frame.size = size;
    frame.base = m_base;
    frame.overlay = m_overlay;
    frame.groups.clear();
    if (m_store.empty())
        return;
    updateData();
    const QRect area = plotArea(size);
    const int width = area.width();
    const double span = (m_range.end() - m_range.start()) * 1000;
    frame.msPerColumn = span / width;
    frame.aligned = m_range.live();
    const double startRelative = viewStartMs(width, &frame.firstColumn);
    frame.viewStart = startRelative / 1000;
    frame.viewEnd = (startRelative + span) / 1000;
    frame.startMs = static_cast<double>(m_store.firstTime(m_base)) + startRelative;
    frame.generation = m_generation;
    frame.records = m_store.records();
    // A frame of the same grid as the previous one shares its columns'
    // edges: a record found at or after an edge then is the one found now,
    // as records only come after the last one.
    const bool sameGrid = previous && frame.aligned && previous->aligned && previous->generation == m_generation &&
                          previous->size == size && previous->base == m_base &&
                          previous->msPerColumn == frame.msPerColumn && previous->records <= frame.records &&
                          previous->extents.size() == static_cast<std::size_t>(m_store.channels());
    if (frame.aligned) {
        // Edges as a function of the grid's column alone, so that a frame
        // drawn whole and one moved along the grid place them alike.
        const auto origin = static_cast<double>(m_store.firstTime(m_base));
        const std::int64_t lastTime = m_store.lastTime(m_base);
        frame.bounds.resize(static_cast<std::size_t>(width) + 1);
        std::uint64_t before = 0;
        for (int i = 0; i <= width; ++i) {
            const std::int64_t k = frame.firstColumn + i;
            const std::int64_t j = sameGrid ? k - previous->firstColumn : -1;
            std::uint64_t bound = 0;
            if (j >= 0 && j <= width && previous->bounds[static_cast<std::size_t>(j)] < previous->records) {
                bound = previous->bounds[static_cast<std::size_t>(j)];
            } else {
                const auto edge =
                    static_cast<std::int64_t>(std::ceil(origin + static_cast<double>(k) * frame.msPerColumn));
                // Past the last record, as a run shorter than the view's
                // columns are: nothing to look up.
                bound = edge > lastTime ? m_store.records() : m_store.lowerBound(m_base, edge);
            }
            frame.bounds[static_cast<std::size_t>(i)] = before = std::max(before, bound);
        }
    } else {
        columnBounds(m_store, m_base, frame.startMs, frame.msPerColumn, width, frame.bounds);
    }
    frame.lines = static_cast<double>(frame.bounds.back() - frame.bounds.front()) <= kRecordsPerColumnForLines * width;

    if (m_overlay) {
        frame.groups.emplace_back();
        for (int c = 0; c < m_store.channels(); ++c)
            frame.groups.back().push_back(c);
    } else {
        for (int c = 0; c < m_store.channels(); ++c)
            frame.groups.push_back({c});
    }

    // A column whose records are those of a column of the previous frame
    // has its extremes: records never change once read.
    const std::int64_t shift = sameGrid ? frame.firstColumn - previous->firstColumn : -1;
    frame.kept.assign(static_cast<std::size_t>(width), 0);
    if (shift >= 0)
        for (std::int64_t x = 0; x + shift < width; ++x) {
            const auto i = static_cast<std::size_t>(x);
            const auto j = static_cast<std::size_t>(x + shift);
            frame.kept[i] = previous->bounds[j] == frame.bounds[i] && previous->bounds[j + 1] == frame.bounds[i + 1];
        }
    // Lines too take their value scale from the columns' extremes: those
    // of all the view's records, found again only for new columns.
    frame.extents.assign(static_cast<std::size_t>(m_store.channels()), {});
    for (int c = 0; c < m_store.channels(); ++c) {
        std::vector<Extent> &extents = frame.extents[static_cast<std::size_t>(c)];
        extents.resize(static_cast<std::size_t>(width));
        for (std::size_t x = 0; x < extents.size(); ++x)
            if (frame.kept[x] != 0)
                extents[x] = previous->extents[static_cast<std::size_t>(c)][x + static_cast<std::size_t>(shift)];
            else if (frame.bounds[x] == frame.bounds[x + 1])
                extents[x] = Extent();
            else
                extents[x] = m_store.extent(c, frame.bounds[x], frame.bounds[x + 1]);
    }

    frame.scales.clear();
    // An autoscaled strip keeps its scale while what it shows fits in it and
    // fills at least kKeptScale of it: a new scale repaints the whole
    // window, and a live view's extremes move by their noise frame after
    // frame.
    const bool keep = m_autoScales.size() == frame.groups.size() && m_autoGeneration == m_generation;
    if (!keep)
        m_autoScales.assign(frame.groups.size(), {0.0, 0.0});
    m_autoGeneration = m_generation;
    for (std::size_t g = 0; g < frame.groups.size(); ++g) {
        double low = m_low;
        double high = m_high;
        if (!(high > low)) {
            Extent all;
            for (const int c : frame.groups[g])
                for (const Extent &e : frame.extents[static_cast<std::size_t>(c)])
                    all.add(e);
            low = all.empty() ? -1 : all.min;
            high = all.empty() ? 1 : all.max;
            std::pair<double, double> &kept = m_autoScales[g];
            if (kept.second > kept.first && low >= kept.first && high <= kept.second &&
                high - low >= kKeptScale * (kept.second - kept.first)) {
                low = kept.first;
                high = kept.second;
            } else {
                // Grown past its scale, a strip takes room to grow further:
                // a run's first seconds, or a signal that swells, would
                // otherwise get a new scale, and a whole new frame, with
                // nearly every frame.
                const bool grown = kept.second > kept.first && (low < kept.first || high > kept.second);
                const double pad =
                    high > low ? (high - low) * (grown ? kGrownPad : 0.05) : std::max(0.5, std::fabs(high) * 0.1);
                low -= pad;
                high += pad;
                kept = {low, high};
            }
        }
        frame.scales.emplace_back(low, high);
    }
}

void ChartWidget::drawFrame(QPainter &painter, const Frame &frame, const QRegion &region)
{
    // A followed view's paint covers a score of small rectangles. Clipped
    // to all of them at once, the raster engine pays thousands of
    // instructions for each line however short; clipped to one at a time,
    // it takes its fast path, and each drawing is the same pixels.
    if (region.rectCount() <= 1) {
        drawFrameIn(painter, frame, region);
        return;
    }
    for (const QRect &r : region) {
        painter.save();
        painter.setClipRect(r, Qt::IntersectClip);
        drawFrameIn(painter, frame, QRegion(r));
        painter.restore();
    }
}

void ChartWidget::drawFrameIn(QPainter &painter, const Frame &frame, const QRegion &region)
{
    const QSize size = frame.size;
    painter.fillRect(region.boundingRect() & QRect(QPoint(0, 0), size), Qt::white);
    const QRect area = plotArea(size);
    if (m_store.empty() || frame.groups.empty()) {
        m_visibleFirst = m_visibleLast = 0;
        painter.setPen(Qt::darkGray);
        painter.drawText(area, Qt::AlignCenter,
                         m_progress < 1 ? QStringLiteral("Reading the scan log…") : QStringLiteral("No records yet"));
    } else {
        m_visibleFirst = frame.bounds.front();
        m_visibleLast = frame.bounds.back();
        m_viewStart = frame.viewStart;
        m_viewEnd = frame.viewEnd;
        const int count = static_cast<int>(frame.groups.size());
        const int textHeight = QFontMetrics(painter.font()).height();
        for (int g = 0; g < count; ++g) {
            // With its value labels, which reach above and below it left of
            // it: the plot itself draws nothing outside its strip.
            const QRect strip = stripArea(area, g, count);
            if (region.intersects(QRect(0, strip.top(), size.width(), strip.height())) ||
                region.intersects(QRect(0, strip.top() - textHeight, area.left(), strip.height() + 2 * textHeight)))
                drawPlot(painter, strip, frame, g, region);
        }
        if (region.intersects(QRect(0, area.bottom() + 1, size.width(), size.height() - area.bottom() - 1)))
            drawTimeAxis(painter, area, frame);
        drawNotes(painter, area, area.top(), area.bottom());
        if (m_cursorX >= area.left() && m_cursorX <= area.right()) {
            painter.setPen(QPen(QColor(0, 0, 0, 120), 1, Qt::DotLine));
            painter.drawLine(m_cursorX, area.top(), m_cursorX, area.bottom());
        }
    }
    if (m_progress < 1) {
        const QRect bar(area.left(), 4, area.width(), 8);
        painter.setPen(Qt::NoPen);
        painter.fillRect(bar, QColor(220, 220, 220));
        painter.fillRect(
            QRect(bar.left(), bar.top(), static_cast<int>(bar.width() * std::max(0.0, m_progress)), bar.height()),
            QColor(31, 119, 180));
    }
}

void ChartWidget::drawSegment(QPainter &painter, QPointF from, QPointF to, const QRect &box, const QColor &color)
{
    // Whole pixels, far outside the plot held where the arithmetic stays
    // exact: a line off the scale still leaves it at its own slope nearly.
    const auto pixel = [](double v) { return static_cast<std::int64_t>(std::floor(std::clamp(v, -1.0e6, 1.0e6))); };
    std::int64_t x0 = pixel(from.x());
    std::int64_t y0 = pixel(from.y());
    std::int64_t x1 = pixel(to.x());
    std::int64_t y1 = pixel(to.y());
    if (x1 < x0) {
        std::swap(x0, x1);
        std::swap(y0, y1);
    }
    const std::int64_t dx = x1 - x0;
    const std::int64_t dy = y1 - y0;
    // The line's row, rounded, at k half columns from its start.
    const auto rowAt = [&](std::int64_t k) {
        const std::int64_t num = y0 * 2 * dx + dy * k + dx;
        const std::int64_t den = 2 * dx;
        return num >= 0 ? num / den : -((-num + den - 1) / den);
    };
    const std::int64_t first = std::max<std::int64_t>(x0, box.left() - 1);
    const std::int64_t last = std::min<std::int64_t>(x1, box.right());
    for (std::int64_t x = first; x <= last; ++x) {
        std::int64_t low = std::min(y0, y1);
        std::int64_t high = std::max(y0, y1);
        if (dx > 0) {
            const std::int64_t a = rowAt(std::max<std::int64_t>(0, 2 * (x - x0) - 1));
            const std::int64_t b = rowAt(std::min<std::int64_t>(2 * dx, 2 * (x - x0) + 1));
            low = std::min(a, b);
            high = std::max(a, b);
        }
        low = std::max<std::int64_t>(low, box.top() - 2);
        high = std::min<std::int64_t>(high, box.bottom() + 1);
        if (low <= high)
            painter.fillRect(QRect(static_cast<int>(x), static_cast<int>(low), 2, static_cast<int>(high - low) + 2),
                             color);
    }
}

void ChartWidget::drawPlot(QPainter &painter, const QRect &area, const Frame &frame, int group, const QRegion &region)
{
    const std::vector<int> &channels = frame.groups[static_cast<std::size_t>(group)];
    const int width = area.width();
    const std::uint64_t first = frame.bounds.front();
    const std::uint64_t last = frame.bounds.back();
    const bool lines = frame.lines;
    // The records just outside the view, so that lines run to its edges.
    const std::uint64_t lineFirst = first > 0 ? first - 1 : 0;
    const std::uint64_t lineLast = std::min(m_store.records(), last + 1);
    const double low = frame.scales[static_cast<std::size_t>(group)].first;
    const double high = frame.scales[static_cast<std::size_t>(group)].second;
    const auto yOf = [&](double v) { return area.bottom() - (v - low) * (area.height() - 1) / (high - low); };

    painter.setPen(QColor(200, 200, 200));
    ruleLine(painter, region, QLine(area.left(), area.top(), area.right(), area.top()));
    ruleLine(painter, region, QLine(area.left(), area.bottom(), area.right(), area.bottom()));
    ruleLine(painter, region, QLine(area.left(), area.top(), area.left(), area.bottom()));
    ruleLine(painter, region, QLine(area.right(), area.top(), area.right(), area.bottom()));
    const Ticks ticks = valueTicks(low, high, std::max(2, area.height() / 24));
    const QFontMetrics metrics(painter.font());
    // They end left of the tick marks.
    const bool labels =
        region.intersects(QRect(0, area.top() - metrics.height(), area.left(), area.height() + 2 * metrics.height()));
    for (const double v : ticks.values) {
        const int y = static_cast<int>(std::lround(yOf(v)));
        painter.setPen(QColor(235, 235, 235));
        ruleLine(painter, region, QLine(area.left() + 1, y, area.right() - 1, y));
        painter.setPen(Qt::black);
        ruleLine(painter, region, QLine(area.left() - 4, y, area.left(), y));
        if (labels) {
            const QStaticText &label = staticText(valueLabel(v, ticks.step), painter.font());
            painter.drawStaticText(QPointF(area.left() - 6 - label.size().width(), y - metrics.height() / 2), label);
        }
    }
    // The strip's unit and channels, where the paint covers them.
    if (region.intersects(QRect(area.left(), area.top(), area.width(), metrics.height() + 4))) {
        painter.setPen(Qt::darkGray);
        const QStaticText &names = staticText(stripLabel(channels), painter.font());
        painter.drawStaticText(QPointF(area.left() + area.width() - 6 - names.size().width(), area.top() + 2), names);
    }

    painter.save();
    // Data over the frame: a record in the first or last column stays seen.
    painter.setClipRect(area, Qt::IntersectClip);
    // Only the columns the paint covers: a followed view repaints a few,
    // in one or two rectangles.
    std::vector<std::pair<int, int>> covered; // [first, last) columns, in order, apart
    for (const QRect &r : region) {
        if (!r.intersects(area))
            continue;
        covered.emplace_back(std::max(0, r.left() - area.left()), std::min(width, r.right() - area.left() + 1));
    }
    std::sort(covered.begin(), covered.end());
    std::size_t merged = 0;
    for (std::size_t i = 0; i < covered.size(); ++i) {
        if (merged > 0 && covered[i].first <= covered[merged - 1].second)
            covered[merged - 1].second = std::max(covered[merged - 1].second, covered[i].second);
        else
            covered[merged++] = covered[i];
    }
    covered.resize(merged);
    // Whether the paint covers a column of [from, to).
    const auto coveredIn = [&](int from, int to) {
        from = std::clamp(from, 0, width);
        to = std::clamp(to, 0, width);
        return std::any_of(covered.begin(), covered.end(),
                           [&](const std::pair<int, int> &c) { return c.first < to && from < c.second; });
    };
    if (lines) {
        // Aliased: a live view repaints many times a second, and smoothed
        // lines cost several times as much to draw.
        painter.setRenderHint(QPainter::Antialiasing, false);
        // A live view's records sit whole columns from where they sat in the
        // last frame, to the bit, so that a scrolled line meets a drawn one.
        const auto origin = static_cast<double>(m_store.firstTime(m_base));
        // Whole pixels, rounded on the grid alone: a column edge's own time
        // (a record on it) falls either side of it by the last bit, and a
        // rounding that the view's first column took part in could fall
        // one way in one frame and the other in the next.
        const auto xOf = [&](std::uint64_t r) {
            const auto t = static_cast<double>(m_store.time(m_base, r));
            return frame.aligned ? area.left() + (std::floor((t - origin) / frame.msPerColumn + 1e-7) -
                                                  static_cast<double>(frame.firstColumn))
                                 : area.left() + std::floor((t - frame.startMs) / frame.msPerColumn + 1e-7);
        };
        // A segment is drawn where it, or what its ends' width reaches,
        // crosses what the paint covers; each run of such segments is one
        // line. Columns first, then the box around the segment: a strip's
        // label is repainted with what lies under it, not the strip's height.
        const auto column = [&](double x) { return static_cast<int>(std::floor(x)) - area.left(); };
        std::vector<float> values(static_cast<std::size_t>(m_store.channels()));
        struct Point {
            double x = 0;
            std::vector<double> ys;
            bool known = false;
        };
        const auto pointOf = [&](std::uint64_t r, Point &point) {
            point.x = xOf(r);
            point.known = m_store.values(r, values.data());
            point.ys.resize(channels.size());
            if (point.known)
                for (std::size_t c = 0; c < channels.size(); ++c)
                    point.ys[c] = yOf(values[static_cast<std::size_t>(channels[c])]);
        };
        // Inside the plot by more than a line reaches, a box's clamped edge
        // meets the paint where its own would.
        const auto clampX = [&](double x) {
            return static_cast<int>(std::clamp(x, area.left() - 4.0 * kLineReach, area.right() + 4.0 * kLineReach));
        };
        const auto clampY = [&](double y) {
            return static_cast<int>(std::clamp(y, area.top() - 4.0 * kLineReach, area.bottom() + 4.0 * kLineReach));
        };
        const auto reaches = [&](const Point &a, const Point &b) {
            if (!coveredIn(column(a.x) - kLineReach, column(b.x) + kLineReach + 1))
                return false;
            if (!a.known || !b.known)
                return true;
            double low = std::numeric_limits<double>::infinity();
            double high = -low;
            for (const std::vector<double> *ys : {&a.ys, &b.ys})
                for (const double y : *ys) {
                    low = std::min(low, y);
                    high = std::max(high, y);
                }
            if (!std::isfinite(low) || !std::isfinite(high))
                return true;
            const QRect box(QPoint(clampX(std::floor(a.x)) - kLineReach, clampY(std::floor(low)) - kLineReach),
                            QPoint(clampX(std::ceil(b.x)) + kLineReach, clampY(std::ceil(high)) + kLineReach));
            return region.intersects(box);
        };
        std::vector<QPolygonF> polylines(channels.size());
        // The columns a paint may draw into: the painter clips to them.
        const QRect paintBox = region.boundingRect() & area;
        const auto flush = [&] {
            for (std::size_t i = 0; i < channels.size(); ++i) {
                QPolygonF &line = polylines[i];
                if (line.size() == 1) {
                    painter.setPen(QPen(channelColor(channels[i]), 2));
                    painter.drawEllipse(line.front(), 1.5, 1.5);
                } else if (line.size() > 1) {
                    painter.setPen(Qt::NoPen);
                    const QColor color = channelColor(channels[i]);
                    for (qsizetype p = 0; p + 1 < line.size(); ++p)
                        drawSegment(painter, line[p], line[p + 1], paintBox, color);
                }
                line.clear();
            }
        };
        const auto addPoint = [&](const Point &point) {
            if (!point.known)
                return;
            for (std::size_t c = 0; c < channels.size(); ++c)
                polylines[c].append(QPointF(point.x, point.ys[c]));
        };
        Point a;
        Point b;
        if (lineLast - lineFirst == 1) {
            pointOf(lineFirst, a);
            if (reaches(a, a))
                addPoint(a);
        }
        // Only the records of covered columns and those beside them: a
        // followed view repaints a few columns of hundreds. A column more
        // each side, as a record's x and its column's bounds round apart.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
        for (const auto &[x, to] : covered) {
            const std::uint64_t from = frame.bounds[static_cast<std::size_t>(std::max(0, x - kLineReach - 1))];
            const std::uint64_t spanFirst = std::max(lineFirst, from > 0 ? from - 1 : 0);
            const std::uint64_t spanLast =
                std::min(lineLast, frame.bounds[static_cast<std::size_t>(std::min(width, to + kLineReach + 1))] + 1);
            if (!spans.empty() && spanFirst <= spans.back().second)
                spans.back().second = std::max(spans.back().second, spanLast);
            else
                spans.emplace_back(spanFirst, spanLast);
        }
        for (const auto &[spanFirst, spanLast] : spans) {
            bool open = false;
            if (spanFirst < spanLast)
                pointOf(spanFirst, a);
            for (std::uint64_t r = spanFirst; r + 1 < spanLast; ++r) {
                pointOf(r + 1, b);
                const bool crosses = reaches(a, b);
                if (crosses && !open)
                    addPoint(a);
                if (crosses)
                    addPoint(b);
                else if (open)
                    flush();
                open = crosses;
                std::swap(a, b);
            }
            flush();
        }
    } else {
        // One filled span per column from its minimum to its maximum,
        // stretched to meet the previous column's, so that the trace is
        // continuous and no record, however short, falls between pixels.
        painter.setRenderHint(QPainter::Antialiasing, false);
        for (const int channel : channels) {
            const std::vector<Extent> &columns = frame.extents[static_cast<std::size_t>(channel)];
            const QColor color = channelColor(channel);
            const Extent *previous = nullptr;
            int previousX = 0;
            for (int x = 0; x < width; ++x) {
                const Extent &e = columns[static_cast<std::size_t>(x)];
                if (e.empty())
                    continue;
                double lo = e.min;
                double hi = e.max;
                if (previous && previousX == x - 1) {
                    lo = std::min(lo, static_cast<double>(previous->max));
                    hi = std::max(hi, static_cast<double>(previous->min));
                } else if (previous) {
                    if (coveredIn(previousX, x + 1)) {
                        painter.setPen(color);
                        painter.drawLine(
                            QPointF(area.left() + previousX + 0.5, yOf((previous->min + previous->max) / 2)),
                            QPointF(area.left() + x + 0.5, yOf((e.min + e.max) / 2)));
                    }
                }
                if (coveredIn(x, x + 1)) {
                    const double top = std::floor(yOf(hi));
                    const double bottom = std::floor(yOf(lo));
                    painter.fillRect(QRectF(area.left() + x, top, 1, bottom - top + 1), color);
                }
                previous = &e;
                previousX = x;
            }
        }
    }
    painter.restore();
}

void ChartWidget::drawTimeAxis(QPainter &painter, const QRect &area, const Frame &frame)
{
    const double start = frame.viewStart;
    const double end = frame.viewEnd;
    const Ticks ticks = timeTicks(start, end, std::max(2, area.width() / 90));
    const QFontMetrics metrics(painter.font());
    for (const double t : ticks.values) {
        const int x = area.left() + static_cast<int>(std::lround((t - start) * area.width() / (end - start)));
        painter.setPen(Qt::black);
        painter.drawLine(x, area.bottom() + 1, x, area.bottom() + 4);
        const QStaticText &label = staticText(timeLabel(t, ticks.step), painter.font());
        painter.drawStaticText(QPointF(x - label.size().width() / 2, area.bottom() + 5), label);
    }
}

void ChartWidget::drawNotes(QPainter &painter, const QRect &area, int top, int bottom)
{
    if (!m_notes || m_notes->empty())
        return;
    const double start = m_viewStart;
    const double end = m_viewEnd;
    const auto origin = static_cast<double>(m_store.firstTime(m_base));
    const auto from = std::lower_bound(m_notes->begin(), m_notes->end(), m_visibleFirst > 0 ? m_visibleFirst - 1 : 0,
                                       [](const Note &n, std::uint64_t r) { return n.record < r; });
    const QFontMetrics metrics(painter.font());
    int labelEnd = -1000;
    int lastX = -1;
    for (auto note = from; note != m_notes->end() && note->record <= m_visibleLast + 1; ++note) {
        std::uint64_t record = note->record;
        if ((note->kind == Note::Stall || note->kind == Note::End) && record > 0)
            --record;
        const double t =
            (static_cast<double>(m_store.time(m_base, std::min(record, m_store.records() - 1))) - origin) / 1000.0;
        if (t < start || t > end)
            continue;
        const int x = area.left() + static_cast<int>(std::lround((t - start) * area.width() / (end - start)));
        if (x == lastX)
            continue;
        lastX = x;
        const QColor color = noteColor(note->kind);
        painter.setPen(QPen(color, 1, Qt::DashLine));
        painter.drawLine(x, top, x, bottom);
        if (x > labelEnd) {
            painter.setPen(color);
            const QStaticText &label = staticText(note->text, painter.font());
            const int w = textWidth(note->text, painter.font());
            // Right of the mark, or left of it where the view ends.
            const int left = x + 3 + w + 2 <= area.right() ? x + 3 : x - 3 - w - 2;
            painter.drawStaticText(QPointF(left, 2), label);
            labelEnd = left + w + 8;
        }
    }
}

QString ChartWidget::readoutAt(int x)
{
    if (m_store.empty())
        return {};
    const double seconds = secondsAt(x, size());
    const std::int64_t origin = m_store.firstTime(m_base);
    const auto ms = static_cast<std::int64_t>(std::llround(static_cast<double>(origin) + seconds * 1000));
    std::uint64_t record = m_store.lowerBound(m_base, ms);
    // The nearer of the records on either side.
    if (record >= m_store.records() ||
        (record > 0 && ms - m_store.time(m_base, record - 1) < m_store.time(m_base, record) - ms))
        --record;
    std::vector<float> values(static_cast<std::size_t>(m_store.channels()));
    if (!m_store.values(record, values.data()))
        return {};
    QString text =
        QStringLiteral("t = %1 s").arg(static_cast<double>(m_store.time(m_base, record) - origin) / 1000.0, 0, 'f', 3);
    for (int c = 0; c < m_store.channels(); ++c)
        text += QStringLiteral("   v%1 = %2 V").arg(c + 1).arg(values[static_cast<std::size_t>(c)], 0, 'g', 6);
    return text;
}

void ChartWidget::wheelEvent(QWheelEvent *event)
{
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0)
        return;
    m_range.zoom(std::pow(0.8, steps), secondsAt(static_cast<int>(event->position().x()), size()));
    updateAll();
    event->accept();
}

void ChartWidget::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const bool wasLive = m_range.live();
    m_range.pause();
    if (wasLive)
        emit pausedChanged(true);
    m_pressAt = event->position().toPoint();
    m_pressStart = m_range.start();
    m_dragging = true;
    updateAll();
}

void ChartWidget::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint at = event->position().toPoint();
    if (m_dragging && ((event->buttons() & Qt::LeftButton) != 0u)) {
        const QRect area = plotArea(size());
        const double perPixel = (m_range.end() - m_range.start()) / area.width();
        m_range.pan(m_pressStart - (at.x() - m_pressAt.x()) * perPixel - m_range.start());
    }
    m_cursorX = at.x();
    emit readout(readoutAt(m_cursorX));
    updateAll();
}

void ChartWidget::mouseReleaseEvent(QMouseEvent *)
{
    m_dragging = false;
}

void ChartWidget::leaveEvent(QEvent *)
{
    m_cursorX = -1;
    emit readout(QString());
    updateAll();
}

} // namespace tarvik::view
