// SPDX-License-Identifier: MIT
// A command button in graphical style: its face is painted flat in its back
// colour, with a raised border that sinks while it is pressed, whatever Qt
// style is in use and at any scale.
#ifndef TARVIK_GRAPHICALBUTTON_H
#define TARVIK_GRAPHICALBUTTON_H

#include "console/CommandButton.h"

#include <QColor>

class GraphicalButton : public CommandButton {
    Q_OBJECT
public:
    GraphicalButton(const QString &text, QColor back, QWidget *parent = nullptr);

    QColor backColour() const { return m_back; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_back;
};

#endif
