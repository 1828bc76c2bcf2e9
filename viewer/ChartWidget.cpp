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

namespace tarvik::view {

namespace {

constexpr int kLeftMargin = 64;
constexpr int kRightMargin = 12;
constexpr int kTopMargin = 18;
constexpr int kBottomMargin = 26;
constexpr int kStripGap = 8;
// Fewer records than this many per pixel column are drawn one by one.
constexpr double kRecordsPerColumnForLines = 2;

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
    update();
}

void ChartWidget::setOverlay(bool overlay)
{
    m_overlay = overlay;
    update();
}

void ChartWidget::setValueRange(double low, double high)
{
    m_low = low;
    m_high = high;
    update();
}

void ChartWidget::setNotes(const std::vector<Note> *notes)
{
    m_notes = notes;
    update();
}

void ChartWidget::setProgress(double fraction)
{
    m_progress = fraction;
    update();
}

void ChartWidget::setWindow(double seconds)
{
    m_range.setWindow(seconds);
    update();
}

void ChartWidget::goLive()
{
    m_range.goLive();
    emit pausedChanged(false);
    update();
}

void ChartWidget::dataChanged()
{
    updateData();
    // A live view moves under a resting pointer: what it points at changes.
    if (m_cursorX >= 0)
        emit readout(readoutAt(m_cursorX));
    update();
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

double ChartWidget::secondsAt(int x, QSize size) const
{
    const QRect area = plotArea(size);
    return m_range.start() + (x - area.left()) * (m_range.end() - m_range.start()) / area.width();
}

void ChartWidget::paintEvent(QPaintEvent *)
{
    {
        QPainter painter(this);
        render(painter, size());
    }
    if (BenchTiming::enabled() && !m_store.empty())
        BenchTiming::painted(m_store.records(), m_progress, m_store.lastTime(ReceivedTime));
}

void ChartWidget::render(QPainter &painter, QSize size)
{
    painter.fillRect(QRect(QPoint(0, 0), size), Qt::white);
    const QRect area = plotArea(size);
    if (m_store.empty()) {
        m_visibleFirst = m_visibleLast = 0;
        painter.setPen(Qt::darkGray);
        painter.drawText(area, Qt::AlignCenter,
                         m_progress < 1 ? QStringLiteral("Reading the scan log…") : QStringLiteral("No records yet"));
    } else {
        updateData();
        const double startMs = static_cast<double>(m_store.firstTime(m_base)) + m_range.start() * 1000;
        const double msPerColumn = (m_range.end() - m_range.start()) * 1000 / area.width();
        columnBounds(m_store, m_base, startMs, msPerColumn, area.width(), m_bounds);
        m_visibleFirst = m_bounds.front();
        m_visibleLast = m_bounds.back();

        std::vector<std::vector<int>> groups;
        if (m_overlay) {
            groups.emplace_back();
            for (int c = 0; c < m_store.channels(); ++c)
                groups.back().push_back(c);
        } else {
            for (int c = 0; c < m_store.channels(); ++c)
                groups.push_back({c});
        }
        const int count = static_cast<int>(groups.size());
        const int height = std::max(10, (area.height() - kStripGap * (count - 1)) / std::max(1, count));
        for (int g = 0; g < count; ++g) {
            const QRect strip(area.left(), area.top() + g * (height + kStripGap), area.width(), height);
            drawPlot(painter, strip, groups[static_cast<std::size_t>(g)], startMs, msPerColumn);
        }
        drawTimeAxis(painter, area);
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

void ChartWidget::drawPlot(QPainter &painter, const QRect &area, const std::vector<int> &channels, double startMs,
                           double msPerColumn)
{
    const int width = area.width();
    const std::uint64_t first = m_bounds.front();
    const std::uint64_t last = m_bounds.back();
    const bool lines = static_cast<double>(last - first) <= kRecordsPerColumnForLines * width;
    // The records just outside the view, so that lines run to its edges.
    const std::uint64_t lineFirst = first > 0 ? first - 1 : 0;
    const std::uint64_t lineLast = std::min(m_store.records(), last + 1);

    std::vector<std::vector<Extent>> columns(channels.size());
    Extent all;
    if (lines) {
        std::vector<float> values(static_cast<std::size_t>(m_store.channels()));
        for (std::uint64_t r = first; r < last; ++r) {
            if (!m_store.values(r, values.data()))
                continue;
            for (const int c : channels)
                all.add(values[static_cast<std::size_t>(c)]);
        }
    } else {
        for (std::size_t i = 0; i < channels.size(); ++i) {
            columnExtents(m_store, channels[i], m_bounds, columns[i]);
            for (const Extent &e : columns[i])
                all.add(e);
        }
    }

    double low = m_low;
    double high = m_high;
    if (!(high > low)) {
        low = all.empty() ? -1 : all.min;
        high = all.empty() ? 1 : all.max;
        const double pad = high > low ? (high - low) * 0.05 : std::max(0.5, std::fabs(high) * 0.1);
        low -= pad;
        high += pad;
    }
    const auto yOf = [&](double v) { return area.bottom() - (v - low) * (area.height() - 1) / (high - low); };

    painter.setPen(QColor(200, 200, 200));
    painter.drawRect(area.adjusted(0, 0, -1, -1));
    const Ticks ticks = valueTicks(low, high, std::max(2, area.height() / 24));
    const QFontMetrics metrics(painter.font());
    for (const double v : ticks.values) {
        const int y = static_cast<int>(std::lround(yOf(v)));
        painter.setPen(QColor(235, 235, 235));
        painter.drawLine(area.left() + 1, y, area.right() - 1, y);
        painter.setPen(Qt::black);
        painter.drawLine(area.left() - 4, y, area.left(), y);
        painter.drawText(QRect(0, y - metrics.height() / 2, area.left() - 6, metrics.height()),
                         Qt::AlignRight | Qt::AlignVCenter, valueLabel(v, ticks.step));
    }
    // The strip's unit and channels.
    QString names;
    for (const int c : channels)
        names += QStringLiteral("v%1 ").arg(c + 1);
    painter.setPen(Qt::darkGray);
    painter.drawText(area.adjusted(6, 2, -6, 0), Qt::AlignRight | Qt::AlignTop, names + QStringLiteral("(V)"));

    painter.save();
    // Data over the frame: a record in the first or last column stays seen.
    painter.setClipRect(area);
    if (lines) {
        // Aliased: a live view repaints many times a second, and smoothed
        // lines cost several times as much to draw.
        painter.setRenderHint(QPainter::Antialiasing, false);
        std::vector<float> values(static_cast<std::size_t>(m_store.channels()));
        std::vector<QPolygonF> polylines(channels.size());
        for (std::uint64_t r = lineFirst; r < lineLast; ++r) {
            if (!m_store.values(r, values.data()))
                continue;
            const double x = area.left() + (static_cast<double>(m_store.time(m_base, r)) - startMs) / msPerColumn;
            for (std::size_t i = 0; i < channels.size(); ++i)
                polylines[i].append(QPointF(x, yOf(values[static_cast<std::size_t>(channels[i])])));
        }
        for (std::size_t i = 0; i < channels.size(); ++i) {
            painter.setPen(QPen(channelColor(channels[i]), 2));
            if (polylines[i].size() == 1)
                painter.drawEllipse(polylines[i].front(), 1.5, 1.5);
            else
                painter.drawPolyline(polylines[i]);
        }
    } else {
        // One filled span per column from its minimum to its maximum,
        // stretched to meet the previous column's, so that the trace is
        // continuous and no record, however short, falls between pixels.
        painter.setRenderHint(QPainter::Antialiasing, false);
        for (std::size_t i = 0; i < channels.size(); ++i) {
            const QColor color = channelColor(channels[i]);
            const Extent *previous = nullptr;
            int previousX = 0;
            for (int x = 0; x < width; ++x) {
                const Extent &e = columns[i][static_cast<std::size_t>(x)];
                if (e.empty())
                    continue;
                double lo = e.min;
                double hi = e.max;
                if (previous && previousX == x - 1) {
                    lo = std::min(lo, static_cast<double>(previous->max));
                    hi = std::max(hi, static_cast<double>(previous->min));
                } else if (previous) {
                    painter.setPen(color);
                    painter.drawLine(QPointF(area.left() + previousX + 0.5, yOf((previous->min + previous->max) / 2)),
                                     QPointF(area.left() + x + 0.5, yOf((e.min + e.max) / 2)));
                }
                const double top = std::floor(yOf(hi));
                const double bottom = std::floor(yOf(lo));
                painter.fillRect(QRectF(area.left() + x, top, 1, bottom - top + 1), color);
                previous = &e;
                previousX = x;
            }
        }
    }
    painter.restore();
}

void ChartWidget::drawTimeAxis(QPainter &painter, const QRect &area)
{
    const double start = m_range.start();
    const double end = m_range.end();
    const Ticks ticks = timeTicks(start, end, std::max(2, area.width() / 90));
    const QFontMetrics metrics(painter.font());
    for (const double t : ticks.values) {
        const int x = area.left() + static_cast<int>(std::lround((t - start) * area.width() / (end - start)));
        painter.setPen(Qt::black);
        painter.drawLine(x, area.bottom() + 1, x, area.bottom() + 4);
        const QString label = timeLabel(t, ticks.step);
        const int w = metrics.horizontalAdvance(label);
        painter.drawText(QRect(x - w / 2 - 2, area.bottom() + 5, w + 4, metrics.height()), Qt::AlignCenter, label);
    }
}

void ChartWidget::drawNotes(QPainter &painter, const QRect &area, int top, int bottom)
{
    if (!m_notes || m_notes->empty())
        return;
    const double start = m_range.start();
    const double end = m_range.end();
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
            const int w = metrics.horizontalAdvance(note->text);
            // Right of the mark, or left of it where the view ends.
            const int left = x + 3 + w + 2 <= area.right() ? x + 3 : x - 3 - w - 2;
            painter.drawText(QRect(left, 2, w + 2, metrics.height()), Qt::AlignLeft, note->text);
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
    update();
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
    update();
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
    update();
}

void ChartWidget::mouseReleaseEvent(QMouseEvent *)
{
    m_dragging = false;
}

void ChartWidget::leaveEvent(QEvent *)
{
    m_cursorX = -1;
    emit readout(QString());
    update();
}

} // namespace tarvik::view
