// SPDX-License-Identifier: MIT
// Units and looks of the window layouts: positions in twips, colours as
// 0x00BBGGRR values and fonts by face, size and weight, turned into Qt's.
#ifndef TARVIK_TWIPS_H
#define TARVIK_TWIPS_H

#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QHash>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

namespace Twips {

// 1440 twips per inch at 96 dpi; Qt's high-DPI scaling takes it from there.
inline constexpr int kPerPixel = 15;

// Rounded, so that small offsets such as 10 twips still move by a pixel.
constexpr int toPixels(int twips)
{
    return (twips + kPerPixel / 2) / kPerPixel;
}

inline QPoint point(int left, int top)
{
    return {toPixels(left), toPixels(top)};
}

inline QSize size(int width, int height)
{
    return {toPixels(width), toPixels(height)};
}

inline QRect rect(int left, int top, int width, int height)
{
    return {point(left, top), size(width, height)};
}

// 0x00BBGGRR: red in the lowest byte.
inline QColor color(unsigned bgr)
{
    return QColor(int(bgr & 0xFF), int((bgr >> 8) & 0xFF), int((bgr >> 16) & 0xFF));
}

// The face and the sans-serifs of about its widths that stand in for it,
// so that texts still fit their fixed-size controls; failing all of them,
// the platform's sans-serif of the same size and weight. Only the installed
// ones are asked for, and which they are is looked up once per face: a
// family that is not installed would otherwise be searched for, and not
// found, by every font made from it.
inline QStringList families(const char *face)
{
    static QHash<QByteArray, QStringList> found;
    const QByteArray key(face);
    if (const auto it = found.constFind(key); it != found.cend())
        return *it;
    const QStringList wanted{QString::fromLatin1(face), QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                             QStringLiteral("Helvetica")};
    const QStringList installed = QFontDatabase::families();
    QStringList available;
    for (const QString &family : wanted) {
        if (installed.contains(family, Qt::CaseInsensitive))
            available << family;
    }
    // With none of them installed the font database's fallback decides, as it
    // would for the whole list.
    return *found.insert(key, available.isEmpty() ? wanted : available);
}

inline QFont font(const char *face, qreal points, bool bold)
{
    QFont f;
    f.setFamilies(families(face));
    f.setStyleHint(QFont::SansSerif);
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
}

} // namespace Twips

#endif
