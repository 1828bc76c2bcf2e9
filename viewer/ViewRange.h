// SPDX-License-Identifier: MIT
// Which stretch of the run the charts show, in seconds from the run's first
// record: following the newest record (live) or held where the operator
// put it (paused), a fixed window or the whole run, zoomed and panned.
#ifndef TARVIK_VIEWER_VIEWRANGE_H
#define TARVIK_VIEWER_VIEWRANGE_H

namespace tarvik::view {

class ViewRange {
public:
    static constexpr double kWholeRun = 0;
    // The narrowest view: a few records at the simulator's fastest.
    static constexpr double kMinimumWidth = 0.01;

    // The data's extent, in seconds; called as records arrive.
    void setData(double first, double last);
    // A window of so many seconds, or kWholeRun; keeps live or paused.
    void setWindow(double seconds);
    double window() const { return m_window; }

    bool live() const { return m_live; }
    void pause();
    void goLive();

    // Scales the width by factor about time anchor. Live, the newest
    // record stays at the right edge.
    void zoom(double factor, double anchor);
    // Moves the view by seconds (later when positive) and pauses it.
    void pan(double seconds);

    double start() const;
    double end() const;

private:
    double width() const;
    void clampPaused();

    double m_first = 0;
    double m_last = 0;
    double m_window = 10;
    bool m_live = true;
    double m_pausedStart = 0;
    double m_pausedWidth = 10;
};

} // namespace tarvik::view

#endif
