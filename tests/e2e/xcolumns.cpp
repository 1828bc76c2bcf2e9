// SPDX-License-Identifier: MIT
// Where a window shows a colour, column by column: one "X TOP BOTTOM" line
// for each column that has a pixel of RRGGBB (each of red, green and blue
// within TOLERANCE of it, for antialiased lines), with its first and last
// such row, so that end-to-end tests can check the shape of a trace.
// Usage: xcolumns WINDOW-ID RRGGBB [TOLERANCE]
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: xcolumns WINDOW-ID RRGGBB [TOLERANCE]\n");
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "xcolumns: cannot open the display\n");
        return 1;
    }
    const Window window = std::strtoul(argv[1], nullptr, 0);
    const unsigned long wanted = std::strtoul(argv[2], nullptr, 16);
    const long tolerance = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0;
    const auto near = [&](unsigned long rgb) {
        for (int shift = 0; shift <= 16; shift += 8) {
            const long a = static_cast<long>(rgb >> shift & 0xff);
            const long b = static_cast<long>(wanted >> shift & 0xff);
            if (std::labs(a - b) > tolerance)
                return false;
        }
        return true;
    };
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) {
        std::fprintf(stderr, "xcolumns: no window %s\n", argv[1]);
        return 1;
    }
    XImage *image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image) {
        std::fprintf(stderr, "xcolumns: cannot read the window's image\n");
        return 1;
    }
    const auto channel = [](unsigned long pixel, unsigned long mask) {
        unsigned long value = pixel & mask;
        while (mask != 0 && (mask & 1) == 0) {
            mask >>= 1;
            value >>= 1;
        }
        return value;
    };
    for (int x = 0; x < attributes.width; ++x) {
        int top = -1;
        int bottom = -1;
        for (int y = 0; y < attributes.height; ++y) {
            const unsigned long pixel = XGetPixel(image, x, y);
            const unsigned long rgb = channel(pixel, image->red_mask) << 16 | channel(pixel, image->green_mask) << 8 |
                                      channel(pixel, image->blue_mask);
            if (!near(rgb))
                continue;
            if (top < 0)
                top = y;
            bottom = y;
        }
        if (top >= 0)
            std::printf("%d %d %d\n", x, top, bottom);
    }
    XDestroyImage(image);
    XCloseDisplay(display);
    return 0;
}
