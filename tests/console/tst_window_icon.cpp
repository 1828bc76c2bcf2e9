// SPDX-License-Identifier: MIT
// The window icon built into the program is the icon the desktop entry
// names: the same pixels as packaging/tarvik-64.png, in every channel.
#include "console/WindowIcon.h"

#include <QtTest>

// Loads the PNG from disk and compares it pixel by pixel with WindowIcon::image(), then checks
// that WindowIcon::icon() yields that same image at 64 by 64. The second test measures the icon
// against the built image only, so a wrong built image shows up in the first test and not in the
// second.
class tst_WindowIcon : public QObject {
    Q_OBJECT
private slots:
    void pixelsAreThePng();
    void iconOffersThePixels();
};

void tst_WindowIcon::pixelsAreThePng()
{
    const QImage png(QStringLiteral(TARVIK_ICON_PNG));
    QVERIFY2(!png.isNull(), TARVIK_ICON_PNG);
    // QImage::format() is compared below, and the PNG may decode to another format than the built
    // image has.
    const QImage expected = png.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage built = WindowIcon::image();
    QCOMPARE(built.size(), expected.size());
    QCOMPARE(built.format(), expected.format());
    for (int y = 0; y < expected.height(); ++y) {
        for (int x = 0; x < expected.width(); ++x) {
            if (built.pixel(x, y) != expected.pixel(x, y))
                QFAIL(qPrintable(QStringLiteral("pixel (%1, %2): %3, the PNG has %4")
                                     .arg(x)
                                     .arg(y)
                                     .arg(built.pixel(x, y), 8, 16, QLatin1Char('0'))
                                     .arg(expected.pixel(x, y), 8, 16, QLatin1Char('0'))));
        }
    }
}

void tst_WindowIcon::iconOffersThePixels()
{
    const QIcon icon = WindowIcon::icon();
    QVERIFY(!icon.isNull());
    // A pixmap's own format depends on the platform, and comparing QImages takes the format into
    // account, so it is converted back first.
    const QImage offered = icon.pixmap(QSize(64, 64)).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(offered, WindowIcon::image());
}

QTEST_MAIN(tst_WindowIcon)
#include "tst_window_icon.moc"
