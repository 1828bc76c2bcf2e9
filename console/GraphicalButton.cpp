// SPDX-License-Identifier: MIT
// Paints the graphical button itself: a style would draw its own gradient
// or bevel and ignore the back colour.
#include "console/GraphicalButton.h"

#include <QPainter>

namespace {

// The classic three-dimensional edge, two pixels deep.
const QColor kHighlight(255, 255, 255);
const QColor kLight(223, 223, 223);
const QColor kShadow(128, 128, 128);
const QColor kDarkShadow(0, 0, 0);

// Edges are filled rectangles, not lines: they then cover whole device
// pixels at any scale, where a scaled pen would fall between them.
void drawEdge(QPainter &painter, const QRect &r, const QColor &topLeft, const QColor &bottomRight)
{
    painter.fillRect(QRect(r.left(), r.top(), r.width() - 1, 1), topLeft);
    painter.fillRect(QRect(r.left(), r.top(), 1, r.height() - 1), topLeft);
    painter.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), bottomRight);
    painter.fillRect(QRect(r.right(), r.top(), 1, r.height()), bottomRight);
}

} // namespace

GraphicalButton::GraphicalButton(const QString &text, QColor back, QWidget *parent)
    : CommandButton(text, parent), m_back(back)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void GraphicalButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect face = rect();
    painter.fillRect(face, m_back);

    const bool pressed = isDown() || isChecked();
    if (pressed) {
        // Pressed: a dark frame with a shadow line inside it.
        drawEdge(painter, face, kDarkShadow, kDarkShadow);
        drawEdge(painter, face.adjusted(1, 1, -1, -1), kShadow, kShadow);
    } else {
        drawEdge(painter, face, kHighlight, kDarkShadow);
        drawEdge(painter, face.adjusted(1, 1, -1, -1), kLight, kShadow);
    }

    // The caption moves with the face when pressed.
    const QRect textRect = face.adjusted(2, 2, -2, -2).translated(pressed ? 1 : 0, pressed ? 1 : 0);
    painter.setFont(font());
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    painter.drawText(textRect, Qt::AlignCenter | Qt::TextShowMnemonic, text());

    if (hasFocus()) {
        // A dotted focus rectangle, every other pixel, also filled.
        const QRect focus = face.adjusted(4, 4, -4, -4);
        for (int x = focus.left(); x <= focus.right(); x += 2) {
            painter.fillRect(QRect(x, focus.top(), 1, 1), kDarkShadow);
            painter.fillRect(QRect(x, focus.bottom(), 1, 1), kDarkShadow);
        }
        for (int y = focus.top(); y <= focus.bottom(); y += 2) {
            painter.fillRect(QRect(focus.left(), y, 1, 1), kDarkShadow);
            painter.fillRect(QRect(focus.right(), y, 1, 1), kDarkShadow);
        }
    }
}
