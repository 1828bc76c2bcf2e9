// SPDX-License-Identifier: MIT
// The message log control: a multi-line text box whose text, as the console
// reads and writes it, separates lines with CR LF.
#ifndef TARVIK_MESSAGELOG_H
#define TARVIK_MESSAGELOG_H

#include <QPlainTextEdit>

class MessageLog : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit MessageLog(QWidget *parent = nullptr);

    // The whole text with CR LF line breaks, read back from the control, so
    // it includes whatever the operator typed.
    QString text() const;
    void setText(const QString &text);

    // The caret (selection start) as an offset into text().
    int selStart() const;
    void setSelStart(int position);

    // Shows the lines from their first character.
    void scrollToLeftEdge();
};

#endif
