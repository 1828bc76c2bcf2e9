// SPDX-License-Identifier: MIT
// The visible range's rules.
#include "ViewRange.h"

#include <algorithm>

namespace tarvik::view {

void ViewRange::setData(double first, double last)
{
    first_ = first;
    last_ = std::max(first, last);
}

void ViewRange::setWindow(double seconds)
{
    const double end = this->end();
    window_ = seconds;
    if (!live_) {
        pausedWidth_ = width();
        pausedStart_ = seconds == kWholeRun ? first_ : end - pausedWidth_;
        clampPaused();
    }
}

double ViewRange::width() const
{
    if (window_ == kWholeRun)
        return std::max(last_ - first_, kMinimumWidth);
    return window_;
}

void ViewRange::pause()
{
    if (!live_)
        return;
    pausedStart_ = start();
    pausedWidth_ = width();
    live_ = false;
}

void ViewRange::goLive()
{
    if (live_)
        return;
    live_ = true;
    // A zoomed view keeps its width; a whole-run view stays one.
    if (window_ != kWholeRun)
        window_ = pausedWidth_;
}

double ViewRange::start() const
{
    if (!live_)
        return pausedStart_;
    if (window_ == kWholeRun)
        return first_;
    // A run shorter than the window fills it from the left.
    return std::max(first_, last_ - window_);
}

double ViewRange::end() const
{
    return live_ ? start() + width() : pausedStart_ + pausedWidth_;
}

void ViewRange::zoom(double factor, double anchor)
{
    const double oldWidth = end() - start();
    const double maxWidth = std::max((last_ - first_) * 1.1, kMinimumWidth);
    const double newWidth = std::clamp(oldWidth * factor, kMinimumWidth, std::max(maxWidth, kMinimumWidth));
    if (live_) {
        window_ = newWidth;
        return;
    }
    const double ratio = oldWidth > 0 ? (anchor - pausedStart_) / oldWidth : 0;
    pausedStart_ = anchor - ratio * newWidth;
    pausedWidth_ = newWidth;
    if (window_ == kWholeRun)
        window_ = newWidth;
    clampPaused();
}

void ViewRange::pan(double seconds)
{
    pause();
    pausedStart_ += seconds;
    clampPaused();
}

// Some of the data stays in view, however far the view is moved.
void ViewRange::clampPaused()
{
    const double keep = pausedWidth_ * 0.1;
    pausedStart_ = std::min(pausedStart_, last_ - keep);
    pausedStart_ = std::max(pausedStart_, first_ - pausedWidth_ + keep);
}

} // namespace tarvik::view
