// SPDX-License-Identifier: MIT
// The COM-port selector: an editable drop-down whose only choices are the
// entries of its list. Typing into its field is never a choice.
#ifndef TARVIK_PORTSELECTOR_H
#define TARVIK_PORTSELECTOR_H

#include <QComboBox>

class PortSelector : public QComboBox {
    Q_OBJECT
public:
    explicit PortSelector(QWidget *parent = nullptr);

    void hidePopup() override;

signals:
    // The operator chose the entry at index from the list: with the mouse or
    // Return in the open list, or with the arrow keys or the wheel on the
    // closed box while it has the focus.
    void entryChosen(int index);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    void onActivated(int index);

    // QComboBox also raises activated for typed text that matches an entry
    // (on Return, on leaving the field); only activations raised while the
    // list closes on a choice, or by a key or the wheel on the box, count.
    bool m_listClosing = false;
    bool m_boxInput = false;
};

#endif
