// SPDX-License-Identifier: MIT
// Formatting the driver's messages for HELP, matching their reasons to the
// sections of the troubleshooting advice, and the view that shows them.
#include "console/help/HelpMessages.h"

#include <QScrollBar>

#include <initializer_list>

namespace HelpMessages {

const QString kHeading = QStringLiteral("Latest messages from the driver");

namespace {

struct Pointer {
    std::initializer_list<const char *> allOf; // phrases of the library's texts
    const char *section;                       // a heading in HELP's advice
};

// First match wins. The scan-log rule comes first: a scan-log folder's
// "Permission denied" is no matter of the dialout group.
const Pointer kPointers[] = {
    {{"scan log"}, "Where the scan data goes"},
    {{"cannot open the port", "Permission denied"}, "3. Permissions"},
    {{"dialout"}, "3. Permissions"},
    {{"in use by another program"}, "4. A port that is busy"},
    {{"Device or resource busy"}, "4. A port that is busy"},
    {{"cannot open the port", "No such file or directory"}, "2. The COM port"},
    {{"no answer to"}, "1. The instrument"},
    {{"the port was lost"}, "1. The instrument"},
    {{"no records since"}, "1. The instrument"},
};

const QString kIndent(30, QLatin1Char(' ')); // past the time and the kind, under the text

} // namespace

QString sectionFor(const QString &text)
{
    for (const Pointer &pointer : kPointers) {
        bool all = true;
        for (const char *phrase : pointer.allOf)
            all = all && text.contains(QLatin1String(phrase));
        if (all)
            return QString::fromLatin1(pointer.section);
    }
    return QString();
}

QString section(const QList<DriverMessage> &messages)
{
    QString text = kHeading + QLatin1Char('\n') + QString(kHeading.size(), QLatin1Char('=')) + QLatin1Char('\n');
    text += QStringLiteral("Newest first. To pass them on to whoever supports the instrument, click\n"
                           "here, select all with Ctrl+A and copy with Ctrl+C.\n\n");
    if (messages.isEmpty())
        text += QStringLiteral("None since the program started.\n");
    for (const DriverMessage &message : messages) {
        const QString kind =
            message.kind == DriverMessage::RunEnded ? QStringLiteral("run ended") : QStringLiteral("note     ");
        text += message.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QLatin1Char(' ') + kind +
                QLatin1Char(' ') + message.text + QLatin1Char('\n');
        const QString fix = sectionFor(message.text);
        if (!fix.isEmpty())
            text += kIndent + QStringLiteral("see \"") + fix + QStringLiteral("\" below\n");
    }
    return text;
}

} // namespace HelpMessages

HelpMessagesView::HelpMessagesView(const DriverMessages *messages, QWidget *parent)
    : QPlainTextEdit(parent), m_messages(messages)
{
    setObjectName(QStringLiteral("txtMessages"));
    setReadOnly(true);
    QFont fixed(QStringLiteral("Monospace"));
    fixed.setStyleHint(QFont::TypeWriter);
    setFont(fixed);
    // Room for the heading and a few messages; the advice below takes the rest.
    setMinimumHeight(fontMetrics().lineSpacing() * 10);
    refresh();
    if (messages)
        connect(messages, &DriverMessages::received, this, &HelpMessagesView::refresh);
}

void HelpMessagesView::refresh()
{
    // New text would scroll back to the top, away from what is being read.
    QScrollBar *scroll = verticalScrollBar();
    const int position = scroll->value();
    setPlainText(HelpMessages::section(m_messages ? m_messages->latest() : QList<DriverMessage>()));
    scroll->setValue(position);
}
