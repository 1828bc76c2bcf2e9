// SPDX-License-Identifier: MIT
// The wait step of a waiting run: block until the next event. Blocking keeps
// a waiting run from taking a core away from the acquisition.
#include "console/RunWait.h"

#include <QCoreApplication>

namespace RunWait {

void step()
{
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

} // namespace RunWait
