// Units and looks of the window layouts: positions in twips, colours as
// 0x00BBGGRR values and fonts by face, size and weight, turned into Qt's.
#ifndef TARVIK_TWIPS_H
#define TARVIK_TWIPS_H

#include <QColor>
#include <QFont>
#include <QPoint>
#include <QRect>
#include <QSize>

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

// Where the face is missing, a sans-serif of about its widths stands in, so
// that texts still fit their fixed-size controls; failing that, the
// platform's sans-serif of the same size and weight.
inline QFont font(const char *face, qreal points, bool bold)
{
    QFont f;
    f.setFamilies({QString::fromLatin1(face), QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                   QStringLiteral("Helvetica")});
    f.setStyleHint(QFont::SansSerif);
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
}

} // namespace Twips

#endif
