// SPDX-License-Identifier: MIT
// The message log: converts between the control's paragraphs and CR LF text.
#include "console/MessageLog.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

MessageLog::MessageLog(QWidget *parent) : QPlainTextEdit(parent)
{
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab moves on to the next control, as in every other text box.
    setTabChangesFocus(true);
}

QString MessageLog::text() const
{
    QString plain = toPlainText();
    plain.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return plain;
}

void MessageLog::setText(const QString &text)
{
    QString plain = text;
    plain.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    setPlainText(plain);
}

int MessageLog::selStart() const
{
    const QTextCursor cursor = textCursor();
    // Each paragraph break before the caret is one character in the control
    // and two (CR LF) in text().
    return cursor.selectionStart() + document()->findBlock(cursor.selectionStart()).blockNumber();
}

void MessageLog::setSelStart(int position)
{
    const QString crlf = text();
    position = qBound(0, position, int(crlf.size()));
    const int breaks = int(crlf.left(position).count(QLatin1String("\r\n")));
    QTextCursor cursor = textCursor();
    cursor.setPosition(position - breaks);
    setTextCursor(cursor);
}

void MessageLog::scrollToLeftEdge()
{
    horizontalScrollBar()->setValue(horizontalScrollBar()->minimum());
}
