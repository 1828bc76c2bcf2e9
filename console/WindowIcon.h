// SPDX-License-Identifier: MIT
// The console's window icon, the one its desktop entry names.
#pragma once

#include <QIcon>
#include <QImage>

namespace WindowIcon {

// The icon's pixels, built into the program: no image is read or decoded.
QImage image();

QIcon icon();

} // namespace WindowIcon
