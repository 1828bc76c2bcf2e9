// SPDX-License-Identifier: MIT
// The visible range's rules.
#include "viewer/ViewRange.h"

#include <algorithm>

namespace tarvik::view {

void ViewRange::setData(double first, double last)
{
    m_first = first;
    m_last = std::max(first, last);
}

void ViewRange::setWindow(double seconds)
{
    const double end = this->end();
    m_window = seconds;
    if (!m_live) {
        m_pausedWidth = width();
        m_pausedStart = seconds == kWholeRun ? m_first : end - m_pausedWidth;
        clampPaused();
    }
}

double ViewRange::width() const
{
    if (m_window == kWholeRun)
        return std::max(m_last - m_first, kMinimumWidth);
    return m_window;
}

void ViewRange::pause()
{
    if (!m_live)
        return;
    m_pausedStart = start();
    m_pausedWidth = width();
    m_live = false;
}

void ViewRange::goLive()
{
    if (m_live)
        return;
    m_live = true;
    // A zoomed view keeps its width; a whole-run view stays one.
    if (m_window != kWholeRun)
        m_window = m_pausedWidth;
}

double ViewRange::start() const
{
    if (!m_live)
        return m_pausedStart;
    if (m_window == kWholeRun)
        return m_first;
    // A run shorter than the window fills it from the left.
    return std::max(m_first, m_last - m_window);
}

double ViewRange::end() const
{
    return m_live ? start() + width() : m_pausedStart + m_pausedWidth;
}

void ViewRange::zoom(double factor, double anchor)
{
    const double oldWidth = end() - start();
    const double maxWidth = std::max((m_last - m_first) * 1.1, kMinimumWidth);
    const double newWidth = std::clamp(oldWidth * factor, kMinimumWidth, std::max(maxWidth, kMinimumWidth));
    if (m_live) {
        m_window = newWidth;
        return;
    }
    const double ratio = oldWidth > 0 ? (anchor - m_pausedStart) / oldWidth : 0;
    m_pausedStart = anchor - ratio * newWidth;
    m_pausedWidth = newWidth;
    if (m_window == kWholeRun)
        m_window = newWidth;
    clampPaused();
}

void ViewRange::pan(double seconds)
{
    pause();
    m_pausedStart += seconds;
    clampPaused();
}

// Some of the data stays in view, however far the view is moved.
void ViewRange::clampPaused()
{
    const double keep = m_pausedWidth * 0.1;
    m_pausedStart = std::min(m_pausedStart, m_last - keep);
    m_pausedStart = std::max(m_pausedStart, m_first - m_pausedWidth + keep);
}

} // namespace tarvik::view
