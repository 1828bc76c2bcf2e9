// SPDX-License-Identifier: MIT
// The HELP window's section of the driver's latest messages, each with a
// pointer to the part of the advice that fixes it where its reason allows.
#ifndef TARVIK_HELPMESSAGES_H
#define TARVIK_HELPMESSAGES_H

#include "console/session/DriverMessages.h"

#include <QList>
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>

namespace HelpMessages {

extern const QString kHeading;

// The heading of the HELP section that fixes what the message reports, or
// an empty string when its reason points at none.
QString sectionFor(const QString &text);

// The section's text: the heading, then the messages as given (newest
// first), one line each with its local time and kind.
QString section(const QList<DriverMessage> &messages);

} // namespace HelpMessages

// The section as HELP shows it: read-only text that can be selected and
// copied (Ctrl+A, Ctrl+C), made anew as each message arrives.
class HelpMessagesView : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit HelpMessagesView(const DriverMessages *messages, QWidget *parent = nullptr);

private:
    void refresh();

    QPointer<const DriverMessages> m_messages;
};

#endif
