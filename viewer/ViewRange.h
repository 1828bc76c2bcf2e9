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
    double window() const { return window_; }

    bool live() const { return live_; }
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

    double first_ = 0;
    double last_ = 0;
    double window_ = 10;
    bool live_ = true;
    double pausedStart_ = 0;
    double pausedWidth_ = 10;
};

} // namespace tarvik::view

#endif
