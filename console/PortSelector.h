// SPDX-License-Identifier: MIT
// The COM-port selector: an editable drop-down whose only choices are the
// entries of its list. Typing into its field is never a choice. Until it is
// first used it has no text field of its own and draws what the field
// would show: the first focus, mouse press, key, wheel, pointer entering
// it, drag over it or opening of its list makes the field.
#ifndef TARVIK_PORTSELECTOR_H
#define TARVIK_PORTSELECTOR_H

#include <QComboBox>

class QLineEdit;

class PortSelector : public QComboBox {
    Q_OBJECT
public:
    explicit PortSelector(QWidget *parent = nullptr);

    // The text field, made now if it was not yet.
    QLineEdit *field();
    bool hasField() const { return isEditable(); }

    void showPopup() override;
    void hidePopup() override;

signals:
    // The operator chose the entry at index from the list: with the mouse or
    // Return in the open list, or with the arrow keys or the wheel on the
    // closed box while it has the focus.
    void entryChosen(int index);

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    void onActivated(int index);
    // Hands a mouse event that came to the box on to its field.
    void forwardToField(QMouseEvent *event);

    // QComboBox also raises activated for typed text that matches an entry
    // (on Return, on leaving the field); only activations raised while the
    // list closes on a choice, or by a key or the wheel on the box, count.
    bool m_listClosing = false;
    bool m_boxInput = false;
    // The press that made the field went to the box: its moves and its
    // release go on coming here, for the field.
    bool m_mouseForField = false;
    bool m_focusArriving = false;
    // A child in the field's place, for the style, until the field is made.
    QWidget *m_fieldStandIn = nullptr;
};

#endif
