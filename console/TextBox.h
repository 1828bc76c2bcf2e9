// SPDX-License-Identifier: MIT
// A single-line text box that draws itself, as a line edit of its font,
// frame and colours draws an unfocused one, until it is first used: the
// first focus, mouse press, key, pointer entering it or drag over it makes
// the real line edit, a child that covers it, carries its object name and
// takes its place in the Tab order. The window shows all its boxes at start
// without building a line edit for each.
#ifndef TARVIK_TEXTBOX_H
#define TARVIK_TEXTBOX_H

#include <QGlyphRun>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class QLineEdit;
class QTextLayout;

class TextBox : public QWidget {
    Q_OBJECT
public:
    TextBox(const QString &text, bool readOnly, bool frame, QWidget *parent = nullptr);
    ~TextBox() override;

    QString text() const;
    bool isReadOnly() const { return m_readOnly; }
    bool hasFrame() const { return m_frame; }

    // The real line edit, made now if it was not yet.
    QLineEdit *lineEdit();
    bool hasLineEdit() const { return !m_edit.isNull(); }

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // Hands the event on to the line edit, made first if need be.
    bool forward(QEvent *event);

    const QString m_text;
    const bool m_readOnly;
    const bool m_frame;
    QPointer<QLineEdit> m_edit;
    // The text laid out as the line edit lays out its line; made at the
    // first paint, again after a change of font or direction.
    std::unique_ptr<QTextLayout> m_layout;
    // Or, for plain text, its glyphs placed without the shaper.
    std::optional<QGlyphRun> m_glyphs;
    int m_ascent = 0;
    bool m_forwarding = false;
};

#endif
