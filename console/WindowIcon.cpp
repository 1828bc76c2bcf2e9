// SPDX-License-Identifier: MIT
// The window icon from the pixels the build made of packaging/tarvik-64.png.
#include "console/WindowIcon.h"

#include "tarvik_icon_pixels.h"

#include <QPixmap>

namespace WindowIcon {

QImage image()
{
    // The pixels are constant and outlive every copy: QImage shares them
    // until something writes to it.
    return QImage(reinterpret_cast<const uchar *>(WindowIconPixels::kPixels), WindowIconPixels::kWidth,
                  WindowIconPixels::kHeight, QImage::Format_ARGB32_Premultiplied);
}

QIcon icon()
{
    return QIcon(QPixmap::fromImage(image()));
}

} // namespace WindowIcon
