// SPDX-License-Identifier: MIT
// The wait step of a waiting run: block until the next event. Blocking keeps
// a waiting run from taking a core away from the acquisition.
#include "console/RunWait.h"

#include <QCoreApplication>

void runWaitStep()
{
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}
