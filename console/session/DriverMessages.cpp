// SPDX-License-Identifier: MIT
// Keeping the driver's messages, and the hand-off from the library's
// threads to the GUI thread.
#include "console/session/DriverMessages.h"

#include <QMetaObject>

#include <mutex>

namespace {

// The receiver is created and destroyed on the GUI thread while the library
// may call the handler from any thread: the lock keeps a message from being
// posted to a receiver that is going away.
std::mutex receiverMutex;
DriverMessages *receiver = nullptr;

void TARVIK_SP_CALL onMessage2(int kind, int reason, const char *text)
{
    DriverMessage message{kind, reason, QString::fromUtf8(text), QDateTime::currentDateTime()};
    std::lock_guard<std::mutex> lock(receiverMutex);
    if (!receiver)
        return;
    // Always queued, also when the library calls from inside EX_Run on the
    // GUI thread: the message is handled after the log has been written for
    // the call. Posting wakes a Run handler blocked waiting for events.
    DriverMessages *target = receiver;
    QMetaObject::invokeMethod(
        target, [target, message] { target->add(message); }, Qt::QueuedConnection);
}

void TARVIK_SP_CALL onMessage(int kind, const char *text)
{
    onMessage2(kind, TARVIK_SP_REASON_OTHER, text);
}

} // namespace

DriverMessages::DriverMessages(QObject *parent) : QObject(parent)
{
    std::lock_guard<std::mutex> lock(receiverMutex);
    receiver = this;
}

DriverMessages::~DriverMessages()
{
    std::lock_guard<std::mutex> lock(receiverMutex);
    if (receiver == this)
        receiver = nullptr;
}

EX_MessageHandler DriverMessages::handler()
{
    return &onMessage;
}

EX_MessageHandler2 DriverMessages::handler2()
{
    return &onMessage2;
}

void DriverMessages::add(const DriverMessage &message)
{
    if (message.reason == TARVIK_SP_REASON_SCAN_LOG) {
        // The text ends with "logging to " and the file's absolute path.
        static const QString kLoggingTo = QStringLiteral("logging to /");
        const qsizetype at = message.text.lastIndexOf(kLoggingTo);
        if (at >= 0)
            m_scanLogPath = message.text.mid(at + kLoggingTo.size() - 1);
    }
    m_latest.prepend(message);
    if (m_latest.size() > kKept)
        m_latest.removeLast();
    emit received(message);
}

void DriverMessages::setRunOpen(bool open)
{
    if (open == m_runOpen)
        return;
    m_runOpen = open;
    emit runOpenChanged(open);
}

QString DriverMessages::scanLogPath() const
{
    return m_scanLogPath;
}
