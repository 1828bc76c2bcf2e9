// SPDX-License-Identifier: MIT
// Formatting the driver's messages for HELP, matching their reasons to the
// sections of the troubleshooting advice, and the view that shows them.
#include "console/help/HelpMessages.h"

#include "ports/ports.h"

#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

namespace HelpMessages {

const QString kHeading = QStringLiteral("Latest messages from the driver");

namespace {

const QString kIndent(kIndentWidth, QLatin1Char(' '));

const char kInstrument[] = "1. The instrument";
const char kComPort[] = "2. The COM port";
const char kPermissions[] = "3. Permissions";
const char kBusy[] = "4. A port that is busy";
const char kScanData[] = "Where the scan data goes";

QString below(const char *section)
{
    return QStringLiteral("see \"%1\" below").arg(QLatin1String(section));
}

// The library names the port first: "Tarvik_SP: COM2 (/dev/ttyS1...": true
// when that port's device is the default one, assigned nowhere.
bool onDefaultDevice(const QString &text)
{
    static const QRegularExpression port(QStringLiteral("\\bCOM([1-5]) \\("));
    const QRegularExpressionMatch match = port.match(text);
    if (!match.hasMatch())
        return false;
    const int index = match.captured(1).toInt() - 1;
    return tarvik::ports::resolve().ports[static_cast<std::size_t>(index)].source == tarvik::ports::Source::Default;
}

} // namespace

QStringList pointersFor(const DriverMessage &message)
{
    switch (message.reason) {
    case TARVIK_SP_REASON_NO_ANSWER:
        if (onDefaultDevice(message.text))
            return {QStringLiteral("see \"Serial ports\" above"), below(kInstrument)};
        return {below(kInstrument)};
    case TARVIK_SP_REASON_PORT_LOST:
    case TARVIK_SP_REASON_STALL:
        return {below(kInstrument)};
    case TARVIK_SP_REASON_NO_DEVICE:
        return {below(kComPort)};
    case TARVIK_SP_REASON_PERMISSION:
        return {below(kPermissions)};
    case TARVIK_SP_REASON_PORT_BUSY:
        return {below(kBusy)};
    case TARVIK_SP_REASON_LOG_FOLDER:
    case TARVIK_SP_REASON_DISK_FULL:
    case TARVIK_SP_REASON_NUMBERS_RUN_OUT:
        return {below(kScanData)};
    default:
        return {};
    }
}

QString section(const QList<DriverMessage> &messages)
{
    QString text = kHeading + QLatin1Char('\n') + QString(kHeading.size(), QLatin1Char('=')) + QLatin1Char('\n');
    text += QStringLiteral("Newest first. To pass them on to whoever supports the instrument, click\n"
                           "here, select all with Ctrl+A and copy with Ctrl+C.\n\n");
    if (messages.isEmpty())
        text += QStringLiteral("None since the program started.\n");
    for (const DriverMessage &message : messages) {
        QString kind = QStringLiteral("note     ");
        if (message.kind == DriverMessage::RunEnded)
            kind = QStringLiteral("run ended");
        else if (message.kind == DriverMessage::Stalled)
            kind = QStringLiteral("no data  ");
        else if (message.kind == DriverMessage::Resumed)
            kind = QStringLiteral("resumed  ");
        text += message.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QLatin1Char(' ') + kind +
                QLatin1Char(' ') + message.text + QLatin1Char('\n');
        for (const QString &pointer : pointersFor(message))
            text += kIndent + pointer + QLatin1Char('\n');
    }
    return text;
}

} // namespace HelpMessages

HelpMessagesView::HelpMessagesView(const DriverMessages *messages, QWidget *parent)
    : QTextEdit(parent), m_messages(messages)
{
    setObjectName(QStringLiteral("txtMessages"));
    setReadOnly(true);
    setAcceptRichText(false);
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
    // A message's line that wraps goes on under its text, past the time and
    // the kind, so that each message still stands out by its time.
    const qreal indent = fontMetrics().horizontalAdvance(QString(HelpMessages::kIndentWidth, QLatin1Char(' ')));
    static const QRegularExpression stamped(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "));
    QTextCursor cursor(document());
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        if (!stamped.match(block.text()).hasMatch())
            continue;
        QTextBlockFormat format = block.blockFormat();
        format.setLeftMargin(indent);
        format.setTextIndent(-indent);
        cursor.setPosition(block.position());
        cursor.setBlockFormat(format);
    }
    scroll->setValue(position);
}
