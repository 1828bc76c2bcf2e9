// SPDX-License-Identifier: MIT
// Stand-ins for tarvik_serial_devices.so, without Qt: one that lists two
// fixed devices, one whose scan fails after a device, and one without the
// entry point (FAKE_SERIAL_DEVICES_LISTING, _FAILING, or neither).
#define TARVIK_SERIAL_DEVICES_BUILDING_MODULE
#include "console/serial_devices/tarvik_serial_devices.h"

#if defined(FAKE_SERIAL_DEVICES_LISTING) || defined(FAKE_SERIAL_DEVICES_FAILING)

extern "C" int tarvik_serial_devices_scan(TarvikSerialDeviceFound found, void *context)
{
    // Accents in UTF-8, an id below 0x1000, the largest id and a missing one.
    if (found(context, "/dev/tarvik-no-such-tty0", "Câble série µ", "Maker", "A1B2", 0x0403, 0x00ab) != 0)
        return TARVIK_SERIAL_DEVICES_STOPPED;
#ifdef FAKE_SERIAL_DEVICES_FAILING
    return TARVIK_SERIAL_DEVICES_FAILED;
#else
    if (found(context, "/dev/tarvik-no-such-tty1", "", "", "", -1, 0xffff) != 0)
        return TARVIK_SERIAL_DEVICES_STOPPED;
    return TARVIK_SERIAL_DEVICES_OK;
#endif
}

#else

// Exported under another name, as a module of some other interface would.
extern "C" TARVIK_SERIAL_DEVICES_EXPORT int tarvik_serial_devices_list(void)
{
    return 0;
}

#endif
