// SPDX-License-Identifier: MIT
// A command button as the operator's platform has it: pressed with the
// mouse, with Space, and also with Return or keypad Enter while it has the
// focus.
#ifndef TARVIK_COMMANDBUTTON_H
#define TARVIK_COMMANDBUTTON_H

#include <QPushButton>

class CommandButton : public QPushButton {
    Q_OBJECT
public:
    explicit CommandButton(const QString &text, QWidget *parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

#endif
