// SPDX-License-Identifier: MIT
// An application-wide event filter that drops the mouse input the busy
// panel covers.
#include "console/BusyPanelShield.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

BusyPanelShield::BusyPanelShield(QWidget *panel)
    : m_panel(panel), m_window(panel->window()),
      m_area(panel->geometry().translated(panel->parentWidget()->mapTo(panel->window(), QPoint(0, 0))))
{
    QCoreApplication::instance()->installEventFilter(this);
    m_raised = true;
}

BusyPanelShield::~BusyPanelShield()
{
    lower();
}

void BusyPanelShield::lower()
{
    if (!m_raised)
        return;
    m_raised = false;
    QCoreApplication::instance()->removeEventFilter(this);
}

bool BusyPanelShield::eventFilter(QObject *watched, QEvent *event)
{
    // The application's filter sees the panel's own events too.
    if (watched == m_panel && event->type() == QEvent::Hide) {
        lower();
        return false;
    }
    if (!m_panel || !m_panel->isVisible())
        return false;
    QPointF position;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
        position = static_cast<QMouseEvent *>(event)->position();
        break;
    case QEvent::Wheel:
        position = static_cast<QWheelEvent *>(event)->position();
        break;
    default:
        return false;
    }
    auto *target = qobject_cast<QWidget *>(watched);
    if (!target || !m_window || !m_panel || target->window() != m_window)
        return false;
    // The panel itself takes what reaches it, and does nothing with it.
    if (target == m_panel || m_panel->isAncestorOf(target))
        return false;
    return m_area.contains(target->mapTo(m_window, position.toPoint()));
}
