// SPDX-License-Identifier: MIT
// Tells the operator's choices in the port list apart from typed text, and
// draws the box's text field, the line edit's way, until it makes it.
#include "console/PortSelector.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QStylePainter>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>

namespace {

// What a line edit keeps between its contents rectangle and its text's line.
constexpr int kHorizontalMargin = 2;

// The font the field would take: the box's, over the platform's font for
// line edits where it has one.
QFont fieldFont(const QWidget *box)
{
    const QFont forClass = QApplication::font("QLineEdit");
    return forClass.isCopyOf(QApplication::font()) ? box->font() : box->font().resolve(forClass);
}

} // namespace

PortSelector::PortSelector(QWidget *parent) : QComboBox(parent)
{
    setInsertPolicy(QComboBox::NoInsert);
    // The wheel neither gives it the focus nor, without it, chooses a port:
    // scrolling past the box must not change the port.
    setFocusPolicy(Qt::StrongFocus);
    // Text dropped on the box goes to its field, made at the drag's entry.
    setAcceptDrops(true);
    connect(this, &QComboBox::activated, this, &PortSelector::onActivated);
    // Never shown: the style is told that the field it draws is this box's.
    m_fieldStandIn = new QWidget(this);
    m_fieldStandIn->setVisible(false);
}

QLineEdit *PortSelector::field()
{
    if (!isEditable()) {
        setEditable(true);
        // No completion: typed text never picks an entry.
        setCompleter(nullptr);
        // The field shows the current entry as it would have had it from
        // the start.
        if (currentIndex() >= 0)
            lineEdit()->setText(itemText(currentIndex()));
        setAcceptDrops(false);
        delete m_fieldStandIn;
        m_fieldStandIn = nullptr;
        if (hasFocus() && !m_focusArriving) {
            // The box keeps the focus and hands its events to the field, as
            // it would have from the start: the field has its focus-in now.
            QFocusEvent focusIn(QEvent::FocusIn, Qt::OtherFocusReason);
            QCoreApplication::sendEvent(lineEdit(), &focusIn);
        }
    }
    return lineEdit();
}

void PortSelector::showPopup()
{
    // The list opens as the editable box's list.
    field();
    QComboBox::showPopup();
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

void PortSelector::forwardToField(QMouseEvent *event)
{
    QLineEdit *edit = lineEdit();
    const QPointF local = edit->mapFrom(this, event->position());
    QMouseEvent copy(event->type(), local, event->scenePosition(), event->globalPosition(), event->button(),
                     event->buttons(), event->modifiers(), event->pointingDevice());
    QCoreApplication::sendEvent(edit, &copy);
    event->setAccepted(copy.isAccepted());
}

bool PortSelector::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::FocusIn: {
        // The box hands this focus-in on to the field itself.
        m_focusArriving = true;
        field();
        m_focusArriving = false;
        break;
    }
    case QEvent::KeyPress:
    case QEvent::Wheel:
    case QEvent::Enter:
    case QEvent::ContextMenu:
        field();
        break;
    case QEvent::DragEnter:
        if (!isEditable()) {
            // The drag's next move enters the field, which decides.
            field();
            event->accept();
            return true;
        }
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        if (!isEditable()) {
            field();
            // A press on the field's area is the field's, as it would have
            // been had the field been there; one on the arrow is the box's.
            auto *mouse = static_cast<QMouseEvent *>(event);
            if (lineEdit()->geometry().contains(mouse->position().toPoint())) {
                m_mouseForField = true;
                forwardToField(mouse);
                return true;
            }
        }
        break;
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
        if (m_mouseForField) {
            auto *mouse = static_cast<QMouseEvent *>(event);
            forwardToField(mouse);
            if (mouse->buttons() == Qt::NoButton)
                m_mouseForField = false;
            return true;
        }
        break;
    default:
        break;
    }
    return QComboBox::event(event);
}

void PortSelector::paintEvent(QPaintEvent *event)
{
    if (isEditable()) {
        QComboBox::paintEvent(event);
        return;
    }
    // The editable box: its frame and arrow as the box draws them...
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox box;
    initStyleOption(&box);
    box.editable = true;
    box.state &= ~QStyle::State_Selected;
    painter.drawComplexControl(QStyle::CC_ComboBox, box);
    painter.drawControl(QStyle::CE_ComboBoxLabel, box);

    // ...then its field as an unfocused frameless line edit there draws
    // itself: the panel (the style is told it is the box's, as the field's
    // is), the current entry's text centred on the field's height.
    const QRect fieldRect = style()->subControlRect(QStyle::CC_ComboBox, &box, QStyle::SC_ComboBoxEditField, this);
    painter.translate(fieldRect.topLeft());
    QStyleOptionFrame panel;
    panel.initFrom(this);
    panel.rect = QRect(QPoint(0, 0), fieldRect.size());
    panel.state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver);
    panel.lineWidth = 0;
    panel.midLineWidth = 0;
    panel.state |= QStyle::State_Sunken;
    panel.features = QStyleOptionFrame::None;
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &painter, m_fieldStandIn);
    const QString text = currentText();
    if (text.isEmpty())
        return;

    const QFont font = fieldFont(this);
    QTextLayout layout(text, font);
    QTextOption option = layout.textOption();
    option.setTextDirection(layoutDirection());
    option.setFlags(QTextOption::IncludeTrailingSpaces);
    layout.setTextOption(option);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    const int ascent = qRound(line.ascent());

    const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &panel, m_fieldStandIn);
    painter.setClipRect(contents);
    const QFontMetrics metrics(font, this);
    const int height = std::max(metrics.boundingRect(text).height(), metrics.height());
    const QRect lineRect(contents.x() + kHorizontalMargin, contents.y() + (contents.height() - height + 1) / 2,
                         contents.width() - 2 * kHorizontalMargin, height);
    // The caret stands at the text's end: a text wider than the field is
    // scrolled to show its end.
    const int end = qRound(line.cursorToX(int(text.size())));
    const int used = qRound(line.naturalTextWidth()) + 1;
    const int scroll = used <= lineRect.width() ? 0 : std::max(0, end - lineRect.width() + 1);
    const QPoint topLeft = lineRect.topLeft() - QPoint(scroll, ascent - metrics.ascent());
    painter.setPen(palette().text().color());
    layout.draw(&painter, topLeft, {}, contents);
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
