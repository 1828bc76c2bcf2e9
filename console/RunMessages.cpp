// SPDX-License-Identifier: MIT
// A reason's short text, and the time of day a stall's message names.
#include "console/RunMessages.h"

#include <QRegularExpression>

namespace RunMessages {

namespace {

// The time of day of the first timestamp in the library's text (it gives
// them as 2026-12-22T21:04:05.250), else of the message's arrival.
QString timeOfDay(const DriverMessage &message)
{
    static const QRegularExpression stamp(QStringLiteral("\\d{4}-\\d\\d-\\d\\dT(\\d\\d:\\d\\d:\\d\\d)"));
    const QRegularExpressionMatch match = stamp.match(message.text);
    if (match.hasMatch())
        return match.captured(1);
    return message.time.toString(QStringLiteral("HH:mm:ss"));
}

} // namespace

QString endedText(const DriverMessage &message)
{
    switch (message.reason) {
    case TARVIK_SP_REASON_PORT_LOST:
        return QStringLiteral("the port was lost");
    case TARVIK_SP_REASON_DISK_FULL:
        return QStringLiteral("the disk is full");
    case TARVIK_SP_REASON_LOG_FOLDER:
        return QStringLiteral("the scan log cannot be written");
    case TARVIK_SP_REASON_NUMBERS_RUN_OUT:
        return QStringLiteral("no scan-log number is left");
    case TARVIK_SP_REASON_NO_ANSWER:
    case TARVIK_SP_REASON_STALL:
        return QStringLiteral("the instrument does not answer");
    case TARVIK_SP_REASON_PERMISSION:
        return QStringLiteral("the port may not be used");
    case TARVIK_SP_REASON_NO_DEVICE:
        return QStringLiteral("the port's device is gone");
    default:
        // No reason, or one this console does not know: what the library said.
        return message.text;
    }
}

QString stalledText(const DriverMessage &message)
{
    return QStringLiteral("no records since ") + timeOfDay(message);
}

QString resumedText(const DriverMessage &message)
{
    return QStringLiteral("records again from ") + timeOfDay(message);
}

} // namespace RunMessages
