// SPDX-License-Identifier: MIT
// The driver library's messages as the console keeps them: the latest ones
// with their local time, handed over from whichever thread of the library
// sent them to the GUI thread.
#ifndef TARVIK_DRIVERMESSAGES_H
#define TARVIK_DRIVERMESSAGES_H

#include "abi/Tarvik_SP.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

struct DriverMessage {
    enum Kind { Note = 0, RunEnded = 1 };
    int kind = Note;
    QString text;
    QDateTime time; // local time at which the library sent it
};

class DriverMessages : public QObject {
    Q_OBJECT
public:
    static constexpr int kKept = 50;

    // Created on the GUI thread; from then on, until it is destroyed, the
    // messages given to handler() arrive here. Only one receives them: the
    // one created last.
    explicit DriverMessages(QObject *parent = nullptr);
    ~DriverMessages() override;

    // The function the library is given. It copies the text, notes the time
    // and posts both to the GUI thread, so it returns at once and never
    // touches a widget; without a receiver the message is dropped.
    static EX_MessageHandler handler();

    // The kept messages, newest first.
    const QList<DriverMessage> &latest() const { return m_latest; }

    // On the GUI thread: keeps the message and announces it.
    void add(const DriverMessage &message);

signals:
    void received(const DriverMessage &message);

private:
    QList<DriverMessage> m_latest;
};

#endif
