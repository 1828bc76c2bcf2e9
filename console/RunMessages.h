// SPDX-License-Identifier: MIT
// The short texts the message log gives for a run that ended by itself, a
// stall and its end: at most 40 characters, read by the reason the library
// gave; the library's full text stays in HELP.
#ifndef TARVIK_RUNMESSAGES_H
#define TARVIK_RUNMESSAGES_H

#include "console/session/DriverMessages.h"

#include <QString>

namespace RunMessages {

inline constexpr int kLongest = 40;

// "the port was lost"; from a library that gives no reason, its text whole.
QString endedText(const DriverMessage &message);
// "no records since 21:04:05"
QString stalledText(const DriverMessage &message);
// "records again from 21:04:12"
QString resumedText(const DriverMessage &message);

} // namespace RunMessages

#endif
