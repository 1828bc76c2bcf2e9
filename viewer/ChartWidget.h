// SPDX-License-Identifier: MIT
// The charts: one strip per channel on a shared time axis, or all channels
// overlaid, drawn with QPainter from the store's pyramid one pixel column
// at a time, so that a frame costs the same at any length of run. Wheel
// zooms, dragging pans, a click pauses; the cursor reads out time and
// every channel's value.
#ifndef TARVIK_VIEWER_CHARTWIDGET_H
#define TARVIK_VIEWER_CHARTWIDGET_H

#include "Note.h"
#include "ScanStore.h"
#include "ViewRange.h"

#include <QWidget>
#include <vector>

namespace tarvik::view {

class ChartWidget : public QWidget {
    Q_OBJECT

public:
    explicit ChartWidget(ScanStore &store, QWidget *parent = nullptr);

    void setTimeBase(TimeBase base);
    TimeBase timeBase() const { return base_; }
    void setOverlay(bool overlay);
    bool overlay() const { return overlay_; }
    // Autoscale when low >= high.
    void setValueRange(double low, double high);
    void setNotes(const std::vector<Note> *notes);
    // Reading progress from 0 to 1; 1 or more hides the indicator.
    void setProgress(double fraction);

    ViewRange &range() { return range_; }
    // The store grew or was reset.
    void dataChanged();
    void setWindow(double seconds);
    void goLive();

    // The visible records [first, last), as of the last paint or render.
    std::uint64_t firstVisible() const { return visibleFirst_; }
    std::uint64_t lastVisible() const { return visibleLast_; }
    // The visible range in seconds from the run's first record.
    double viewStart() const { return range_.start(); }
    double viewEnd() const { return range_.end(); }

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
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QRect plotArea(QSize size) const;
    double secondsAt(int x, QSize size) const;
    void updateData();
    void drawPlot(QPainter &painter, const QRect &area, const std::vector<int> &channels, double startMs,
                  double msPerColumn);
    void drawTimeAxis(QPainter &painter, const QRect &area);
    void drawNotes(QPainter &painter, const QRect &area, int top, int bottom);

    ScanStore &store_;
    ViewRange range_;
    TimeBase base_ = InstrumentTime;
    bool overlay_ = false;
    double low_ = 0;
    double high_ = 0;
    const std::vector<Note> *notes_ = nullptr;
    double progress_ = 1;
    std::uint64_t visibleFirst_ = 0;
    std::uint64_t visibleLast_ = 0;
    std::vector<std::uint64_t> bounds_;
    std::vector<Extent> extents_;
    int cursorX_ = -1;
    QPoint pressAt_;
    bool dragging_ = false;
    double pressStart_ = 0;
};

} // namespace tarvik::view

#endif
