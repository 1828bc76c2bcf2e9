// SPDX-License-Identifier: MIT
// Tells the operator's choices in the port list apart from typed text.
#include "console/PortSelector.h"

#include <QKeyEvent>
#include <QTimer>

PortSelector::PortSelector(QWidget *parent) : QComboBox(parent)
{
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setCompleter(nullptr);
    // The wheel neither gives it the focus nor, without it, chooses a port:
    // scrolling past the box must not change the port.
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QComboBox::activated, this, &PortSelector::onActivated);
}

void PortSelector::hidePopup()
{
    // A choice in the open list closes it and is then reported at once, in
    // the same call; the flag is dropped on the next pass of the event loop
    // so that a list closed without a choice leaves nothing behind.
    m_listClosing = true;
    QComboBox::hidePopup();
    QTimer::singleShot(0, this, [this] { m_listClosing = false; });
}

void PortSelector::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Return in the field would take the typed text as a choice.
        event->accept();
        return;
    }
    m_boxInput = true;
    QComboBox::keyPressEvent(event);
    m_boxInput = false;
}

void PortSelector::wheelEvent(QWheelEvent *event)
{
    if (!hasFocus()) {
        event->ignore();
        return;
    }
    m_boxInput = true;
    QComboBox::wheelEvent(event);
    m_boxInput = false;
}

void PortSelector::onActivated(int index)
{
    if (m_listClosing || m_boxInput) {
        m_listClosing = false;
        emit entryChosen(index);
    }
}
