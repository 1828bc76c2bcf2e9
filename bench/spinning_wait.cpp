// SPDX-License-Identifier: MIT
// The spinning reference's wait step: polls instead of blocking, for the
// figure of what blocking saves.
#include "console/RunWait.h"

#include <QCoreApplication>

void runWaitStep()
{
    QCoreApplication::processEvents();
}
