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

void TARVIK_SP_CALL onMessage(int kind, const char *text)
{
    DriverMessage message{kind, QString::fromUtf8(text), QDateTime::currentDateTime()};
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

void DriverMessages::add(const DriverMessage &message)
{
    m_latest.prepend(message);
    if (m_latest.size() > kKept)
        m_latest.removeLast();
    emit received(message);
}
