// SPDX-License-Identifier: MIT
// Prints the colours of a window's pixels as the X server holds them, one
// RRGGBB a line, so that end-to-end tests can check what was painted.
// Usage: xpixels WINDOW-ID X,Y...
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>

// Exits with 2 for wrong usage, 1 when the display, the window, its image or a point fails, and 0
// when every point was printed.
int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: xpixels WINDOW-ID X,Y...\n");
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "xpixels: cannot open the display\n");
        return 1;
    }
    // Base 0 takes the window id in decimal or, with 0x in front, in hexadecimal.
    const Window window = std::strtoul(argv[1], nullptr, 0);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) {
        std::fprintf(stderr, "xpixels: no window %s\n", argv[1]);
        return 1;
    }
    // The whole window is read once, so all points show the same moment.
    XImage *image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image) {
        std::fprintf(stderr, "xpixels: cannot read the window's image\n");
        return 1;
    }
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        int x = 0;
        int y = 0;
        // Checked before the image is read: in a window 100 wide, x runs from 0 to 99. A bad point
        // prints no colour, but the later ones still do.
        if (std::sscanf(argv[i], "%d,%d", &x, &y) != 2 || x < 0 || y < 0 || x >= attributes.width ||
            y >= attributes.height) {
            std::fprintf(stderr, "xpixels: no pixel %s in the window\n", argv[i]);
            status = 1;
            continue;
        }
        const unsigned long pixel = XGetPixel(image, x, y);
        // Shifts the channel down to bit 0: mask 0xff00 takes 0x3400 from pixel 0x123456 and gives
        // 0x34. A zero mask would never end the loop without its first test.
        const auto channel = [&](unsigned long mask) {
            unsigned long value = pixel & mask;
            while (mask != 0 && (mask & 1) == 0) {
                mask >>= 1;
                value >>= 1;
            }
            return static_cast<unsigned>(value);
        };
        std::printf("%02X%02X%02X\n", channel(image->red_mask), channel(image->green_mask), channel(image->blue_mask));
    }
    XDestroyImage(image);
    XCloseDisplay(display);
    return status;
}
