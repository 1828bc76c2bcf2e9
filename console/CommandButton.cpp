// SPDX-License-Identifier: MIT
// Return and keypad Enter click a focused command button.
#include "console/CommandButton.h"

#include <QKeyEvent>

CommandButton::CommandButton(const QString &text, QWidget *parent) : QPushButton(text, parent) {}

void CommandButton::keyPressEvent(QKeyEvent *event)
{
    // Qt clicks on Return only for a dialog's default buttons; here every
    // focused button takes it, once per press, as Space does.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        event->accept();
        if (!event->isAutoRepeat())
            click();
        return;
    }
    QPushButton::keyPressEvent(event);
}
