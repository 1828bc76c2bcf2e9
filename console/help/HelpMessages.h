// SPDX-License-Identifier: MIT
// The HELP window's section of the driver's latest messages, each with a
// pointer to the part of the advice that fixes it where its reason allows.
#ifndef TARVIK_HELPMESSAGES_H
#define TARVIK_HELPMESSAGES_H

#include "console/session/DriverMessages.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTextEdit>

namespace HelpMessages {

extern const QString kHeading;
// A message's line: its time, its kind, then its text from this column on.
inline constexpr int kIndentWidth = 30;

// The pointers to the parts of HELP that fix what the message reports, by
// the reason the library gave: 'see "3. Permissions" below', none when its
// reason points at none. No answer on a port that is the default device
// points at the Serial ports section too: the mapping is the likely cause.
QStringList pointersFor(const DriverMessage &message);

// The section's text: the heading, then the messages as given (newest
// first), one line each with its local time and kind.
QString section(const QList<DriverMessage> &messages);

} // namespace HelpMessages

// The section as HELP shows it: read-only text that can be selected and
// copied (Ctrl+A, Ctrl+C), made anew as each message arrives.
class HelpMessagesView : public QTextEdit {
    Q_OBJECT
public:
    explicit HelpMessagesView(const DriverMessages *messages, QWidget *parent = nullptr);

private:
    void refresh();

    QPointer<const DriverMessages> m_messages;
};

#endif
