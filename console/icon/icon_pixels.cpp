// SPDX-License-Identifier: MIT
// Build step: turns the window icon's PNG into a C++ header of its pixels,
// so that the console sets its icon without decoding an image at start-up
// (decoding looks through every image-format plug-in first).
#include <QImage>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ICON.png OUTPUT.h\n", argv[0]);
        return 2;
    }
    const QImage png(QString::fromLocal8Bit(argv[1]));
    if (png.isNull()) {
        std::fprintf(stderr, "%s: cannot read %s as an image\n", argv[0], argv[1]);
        return 1;
    }
    const QImage image = png.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    std::FILE *out = std::fopen(argv[2], "w");
    if (!out) {
        std::perror(argv[2]);
        return 1;
    }
    std::fprintf(out,
                 "// Generated from %s by tarvik_icon_pixels; do not edit.\n"
                 "#pragma once\n"
                 "#include <cstdint>\n"
                 "namespace WindowIconPixels {\n"
                 "constexpr int kWidth = %d;\n"
                 "constexpr int kHeight = %d;\n"
                 "// Premultiplied ARGB, one 32-bit value per pixel, row by row.\n"
                 "constexpr std::uint32_t kPixels[] = {\n",
                 argv[1], image.width(), image.height());
    for (int y = 0; y < image.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            std::fprintf(out, "0x%08x,%s", unsigned(row[x]), (x % 8 == 7) ? "\n" : " ");
    }
    std::fprintf(out, "};\n}\n");
    if (std::fclose(out) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
