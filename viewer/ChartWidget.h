// SPDX-License-Identifier: MIT
// The charts: one strip per channel on a shared time axis, or all channels
// overlaid, drawn with QPainter from the store's pyramid one pixel column
// at a time, so that a frame costs the same at any length of run. Wheel
// zooms, dragging pans, a click pauses; the cursor reads out time and
// every channel's value.
#ifndef TARVIK_VIEWER_CHARTWIDGET_H
#define TARVIK_VIEWER_CHARTWIDGET_H

#include "viewer/Note.h"
#include "viewer/ScanStore.h"
#include "viewer/ViewRange.h"

#include <QFont>
#include <QHash>
#include <QStaticText>
#include <QWidget>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarvik::view {

class ChartWidget : public QWidget {
    Q_OBJECT

public:
    explicit ChartWidget(ScanStore &store, QWidget *parent = nullptr);

    void setTimeBase(TimeBase base);
    TimeBase timeBase() const { return m_base; }
    void setOverlay(bool overlay);
    bool overlay() const { return m_overlay; }
    // Autoscale when low >= high.
    void setValueRange(double low, double high);
    void setNotes(const std::vector<Note> *notes);
    // Reading progress from 0 to 1; 1 or more hides the indicator.
    void setProgress(double fraction);

    ViewRange &range() { return m_range; }
    // The store grew, or was reset for another run (what it held before
    // is then no part of any frame to come).
    void dataChanged();
    void storeReset();
    void setWindow(double seconds);
    void goLive();

    // The visible records [first, last), as of the last paint or render.
    std::uint64_t firstVisible() const { return m_visibleFirst; }
    std::uint64_t lastVisible() const { return m_visibleLast; }
    // The visible range in seconds from the run's first record.
    double viewStart() const { return m_range.start(); }
    double viewEnd() const { return m_range.end(); }

    // Draws everything into painter over size: the widget's paint and the
    // PNG and SVG exports.
    void render(QPainter &painter, QSize size);

    // Time and every channel's value at x (in widget pixels).
    QString readoutAt(int x);

    static QColor channelColor(int channel);

signals:
    void pausedChanged(bool paused);
    void readout(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    // What a frame shows, before it is drawn: the view, its columns and
    // their extremes, each strip's value scale.
    struct Frame {
        QSize size;
        TimeBase base = InstrumentTime;
        bool overlay = false;
        bool lines = false;
        // A live view starts at a whole column of a grid from the run's
        // first record, so that it moves by whole columns.
        bool aligned = false;
        std::int64_t firstColumn = 0;
        // The store's reset count and records when the frame was made.
        std::uint64_t generation = 0;
        std::uint64_t records = 0;
        double msPerColumn = 0;
        double startMs = 0;
        double viewStart = 0;
        double viewEnd = 0;
        std::vector<std::uint64_t> bounds;
        std::vector<std::vector<Extent>> extents;
        std::vector<std::vector<int>> groups;
        std::vector<std::pair<double, double>> scales;
        // Columns that hold what the previous frame's column
        // firstColumn - previous.firstColumn further right held.
        std::vector<std::uint8_t> kept;
    };

    void prepare(QSize size, Frame &frame, const Frame *previous);
    // The store grew: scrolls what a live view already shows and repaints
    // only what changed on screen, or repaints it all.
    void followUpdate();
    // The columns of the marks a frame shows, as drawNotes places them.
    std::vector<int> noteColumns(const Frame &frame) const;
    void updateAll();
    QRect plotArea(QSize size) const;
    // Where the view starts, in ms from the run's first record, for a plot
    // of width columns; a live view's first column on the grid.
    double viewStartMs(int width, std::int64_t *firstColumn) const;
    QRect stripArea(const QRect &area, int group, int count) const;
    double secondsAt(int x, QSize size) const;
    void updateData();
    void drawFrame(QPainter &painter, const Frame &frame, const QRegion &region);
    void drawFrameIn(QPainter &painter, const Frame &frame, const QRegion &region);
    void drawPlot(QPainter &painter, const QRect &area, const Frame &frame, int group, const QRegion &region);
    // A data line from one record to the next, two pixels wide, as one
    // filled span per column: the same pixels wherever a paint cuts it
    // (lines of the painter's own move by a pixel with their clip), and
    // cheaper than its stroker. Only the columns of box.
    static void drawSegment(QPainter &painter, QPointF from, QPointF to, const QRect &box, const QColor &color);
    void drawTimeAxis(QPainter &painter, const QRect &area, const Frame &frame);
    void drawNotes(QPainter &painter, const QRect &area, int top, int bottom);
    // A horizontal or vertical line of one pixel, drawn where it crosses
    // region.
    static void ruleLine(QPainter &painter, const QRegion &region, const QLine &line);
    static QString stripLabel(const std::vector<int> &channels);
    // Texts laid out once in font: a followed view draws the same labels
    // frame after frame, and laying a text out costs many times drawing it.
    const QStaticText &staticText(const QString &text, const QFont &font);
    int textWidth(const QString &text, const QFont &font);

    static constexpr int kTextCache = 512;
    QHash<QString, QStaticText> m_texts;
    QFont m_textFont;
    ScanStore &m_store;
    std::uint64_t m_generation = 0;
    // Each strip's autoscaled range as last set, and the store's reset count
    // then.
    std::vector<std::pair<double, double>> m_autoScales;
    std::uint64_t m_autoGeneration = 0;
    ViewRange m_range;
    TimeBase m_base = InstrumentTime;
    bool m_overlay = false;
    double m_low = 0;
    double m_high = 0;
    const std::vector<Note> *m_notes = nullptr;
    double m_progress = 1;
    std::uint64_t m_visibleFirst = 0;
    std::uint64_t m_visibleLast = 0;
    double m_viewStart = 0;
    double m_viewEnd = 0;
    // The frame the widget shows, and the next one where a follow scrolled
    // it and waits for its paint.
    Frame m_shown;
    Frame m_next;
    bool m_nextReady = false;
    bool m_updatePending = false;
    // The records shown at the last paint, for bench/'s timings.
    std::uint64_t m_benchShown = 0;
    int m_cursorX = -1;
    QPoint m_pressAt;
    bool m_dragging = false;
    double m_pressStart = 0;
};

} // namespace tarvik::view

#endif
