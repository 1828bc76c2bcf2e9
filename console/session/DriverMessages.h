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
    // The interface's TARVIK_SP_KIND_* values.
    enum Kind { Note = 0, RunEnded = 1, Stalled = 2, Resumed = 3 };
    int kind = Note;
    // A TARVIK_SP_REASON_* value; TARVIK_SP_REASON_OTHER from a library that
    // gives no reasons.
    int reason = TARVIK_SP_REASON_OTHER;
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

    // The functions the library is given, without and with reasons. Each
    // copies the text, notes the time and posts both to the GUI thread, so
    // it returns at once and never touches a widget; without a receiver the
    // message is dropped.
    static EX_MessageHandler handler();
    static EX_MessageHandler2 handler2();

    // The kept messages, newest first.
    const QList<DriverMessage> &latest() const { return m_latest; }

    // On the GUI thread: keeps the message and announces it.
    void add(const DriverMessage &message);

    // Whether a run is open in the library, as the console last saw it: set
    // by a successful start, cleared by a successful Stop or a run that
    // ended by itself.
    bool runOpen() const { return m_runOpen; }
    void setRunOpen(bool open);

    // The full path of the scan log the library last named, and whether it
    // belongs to the run now open; empty before the first.
    QString scanLogPath() const;

signals:
    void received(const DriverMessage &message);
    void runOpenChanged(bool open);

private:
    QList<DriverMessage> m_latest;
    QString m_scanLogPath;
    bool m_runOpen = false;
};

#endif
