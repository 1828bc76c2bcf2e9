// SPDX-License-Identifier: MIT
// While the busy panel is in view it takes every click it covers: mouse
// input aimed at a control under the panel's area is dropped, judged by
// where the panel stood when the shield was raised, so that input queued
// while the driver blocked the event loop cannot reach the controls below
// once the panel is hidden. It lowers itself as soon as the panel is hidden:
// a nested Run, started by queued input, hides the panel and waits inside
// the outer Run's dispatch, long before the outer shield is destroyed.
#ifndef TARVIK_BUSYPANELSHIELD_H
#define TARVIK_BUSYPANELSHIELD_H

#include <QObject>
#include <QPointer>
#include <QRect>

class QWidget;

class BusyPanelShield : public QObject {
    Q_OBJECT
public:
    // Raised at once over the panel's present geometry in its window;
    // lowered when the panel is hidden or the shield destroyed, whichever
    // comes first.
    explicit BusyPanelShield(QWidget *panel);
    ~BusyPanelShield() override;
    BusyPanelShield(const BusyPanelShield &) = delete;
    BusyPanelShield &operator=(const BusyPanelShield &) = delete;

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void lower();

    bool m_raised = false;
    QPointer<QWidget> m_panel;
    QPointer<QWidget> m_window;
    QRect m_area; // in the window's coordinates
};

#endif
