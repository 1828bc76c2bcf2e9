// SPDX-License-Identifier: MIT
// The text box's own drawing, the line edit's way, and the hand-over to the
// real line edit on first use.
#include "console/TextBox.h"

#include <QApplication>
#include <QFocusEvent>
#include <QGlyphRun>
#include <QLineEdit>
#include <QPainter>
#include <QRawFont>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextLayout>

namespace {

// What a line edit keeps between its contents rectangle and its text's line.
constexpr int kVerticalMargin = 1;
constexpr int kHorizontalMargin = 2;

// The font a line edit would take here: the one this box inherits or was
// given, over the platform's font for line edits where it has one.
QFont lineEditFont(const QWidget *box)
{
    const QFont forClass = QApplication::font("QLineEdit");
    return forClass.isCopyOf(QApplication::font()) ? box->font() : box->font().resolve(forClass);
}

// The text's glyphs in the font's main face, placed by their advances and the
// face's kerning: what shaping gives for left-to-right printable ASCII text
// without the letter pairs a face may join into one glyph, and without
// loading the shaper's tables for a face. Empty for any other text, which is
// shaped as the line edit shapes it.
std::optional<QGlyphRun> plainGlyphs(const QString &text, const QFont &font, Qt::LayoutDirection direction)
{
    if (direction != Qt::LeftToRight)
        return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < 0x20 || c > 0x7E)
            return std::nullopt;
        if (c == u'f' && i + 1 < text.size() && QStringView(u"fijlt").contains(text.at(i + 1)))
            return std::nullopt;
    }
    const QRawFont raw = QRawFont::fromFont(font);
    if (!raw.isValid())
        return std::nullopt;
    const QList<quint32> glyphs = raw.glyphIndexesForString(text);
    if (glyphs.size() != text.size() || glyphs.contains(0))
        return std::nullopt;
    const QList<QPointF> advances =
        raw.advancesForGlyphIndexes(glyphs, QRawFont::SeparateAdvances | QRawFont::KernedAdvances);
    QList<QPointF> positions;
    positions.reserve(advances.size());
    QPointF at;
    for (const QPointF &advance : advances) {
        positions << at;
        at += advance;
    }
    QGlyphRun run;
    run.setRawFont(raw);
    run.setGlyphIndexes(glyphs);
    run.setPositions(positions);
    return run;
}

} // namespace

TextBox::TextBox(const QString &text, bool readOnly, bool frame, QWidget *parent)
    : QWidget(parent), m_text(text), m_readOnly(readOnly), m_frame(frame)
{
    setFocusPolicy(Qt::StrongFocus);
    // An editable box takes text dropped on it, as its line edit will.
    setAcceptDrops(!readOnly);
    // The platform's palette for line edits, where it has one, is the one
    // the line edit would draw in; the colours set on this box go over it.
    if (const QPalette forClass = QApplication::palette("QLineEdit"); !forClass.isCopyOf(QApplication::palette()))
        setPalette(forClass);
}

TextBox::~TextBox() = default;

QString TextBox::text() const
{
    return m_edit ? m_edit->text() : m_text;
}

QLineEdit *TextBox::lineEdit()
{
    if (m_edit)
        return m_edit;
    auto *edit = new QLineEdit(this);
    edit->setObjectName(objectName());
    edit->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    edit->setReadOnly(m_readOnly);
    edit->setFrame(m_frame);
    edit->setGeometry(rect());
    edit->setText(m_text);
    edit->setCursorPosition(0);
    // Right after this box in the Tab order, which then passes this box by
    // for its focus proxy.
    setTabOrder(this, edit);
    m_edit = edit;
    m_layout.reset();
    m_glyphs.reset();
    edit->setVisible(true);
    // A box that has the focus hands it on first, with the reason it came
    // for (a line edit selects its text when tabbed into).
    if (!hasFocus())
        setFocusProxy(edit);
    return edit;
}

bool TextBox::forward(QEvent *event)
{
    // What the line edit ignores comes back up to its parent, this box:
    // it goes no further than here.
    if (m_forwarding) {
        event->ignore();
        return false;
    }
    QLineEdit *edit = lineEdit();
    const std::unique_ptr<QEvent> copy(event->clone());
    m_forwarding = true;
    QCoreApplication::sendEvent(edit, copy.get());
    m_forwarding = false;
    // The copy has gone up from the line edit through this box's parents
    // already, wherever the line edit left it.
    event->accept();
    return true;
}

bool TextBox::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::FocusIn: {
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
        QLineEdit *edit = lineEdit();
        edit->setFocus(reason);
        setFocusProxy(edit);
        return true;
    }
    // Until the line edit is made this box has the events of its area; the
    // mouse's go on coming here while a button pressed here is held.
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ContextMenu:
        return forward(event);
    case QEvent::Enter:
        // From here on the line edit is under the pointer: its hover look
        // and its pointer shape.
        lineEdit();
        break;
    case QEvent::DragEnter:
        // The drag's next move enters the line edit, which decides.
        lineEdit();
        event->accept();
        return true;
    case QEvent::FontChange:
    case QEvent::LayoutDirectionChange:
        m_layout.reset();
        m_glyphs.reset();
        break;
    case QEvent::Resize:
        if (m_edit)
            m_edit->setGeometry(rect());
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

void TextBox::paintEvent(QPaintEvent *)
{
    // The line edit covers this box once it is made.
    if (m_edit)
        return;
    QPainter painter(this);
    QStyleOptionFrame panel;
    panel.initFrom(this);
    panel.rect = contentsRect();
    panel.lineWidth = m_frame ? style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &panel, this) : 0;
    panel.midLineWidth = 0;
    panel.state |= QStyle::State_Sunken;
    if (m_readOnly)
        panel.state |= QStyle::State_ReadOnly;
    panel.features = QStyleOptionFrame::None;
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &painter, this);
    if (m_text.isEmpty())
        return;

    const QFont font = lineEditFont(this);
    if (!m_layout && !m_glyphs) {
        m_glyphs = plainGlyphs(m_text, font, layoutDirection());
        if (m_glyphs) {
            m_ascent = qRound(m_glyphs->rawFont().ascent());
        }
    }
    if (!m_layout && !m_glyphs) {
        m_layout = std::make_unique<QTextLayout>(m_text, font);
        QTextOption option = m_layout->textOption();
        option.setTextDirection(layoutDirection());
        option.setFlags(QTextOption::IncludeTrailingSpaces);
        m_layout->setTextOption(option);
        m_layout->beginLayout();
        const QTextLine line = m_layout->createLine();
        m_layout->endLayout();
        m_ascent = qRound(line.ascent());
    }

    // The line edit's text line: at the top of its contents, within its
    // margins; left-aligned with the caret at its start, it never scrolls.
    const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
    painter.setClipRect(contents);
    const QFontMetrics metrics(font, this);
    const QPoint topLeft(contents.x() + kHorizontalMargin,
                         contents.y() + kVerticalMargin - (m_ascent - metrics.ascent()));
    painter.setPen(palette().text().color());
    if (m_glyphs)
        painter.drawGlyphRun(QPointF(topLeft) + QPointF(0, m_glyphs->rawFont().ascent()), *m_glyphs);
    else
        m_layout->draw(&painter, topLeft, {}, contents);
}
