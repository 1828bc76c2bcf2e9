// SPDX-License-Identifier: MIT
// The spinning reference's wait step: polls instead of blocking, for the
// figure of what blocking saves.
#include "console/RunWait.h"

#include <QCoreApplication>

namespace RunWait {

void step()
{
    QCoreApplication::processEvents();
}

} // namespace RunWait
