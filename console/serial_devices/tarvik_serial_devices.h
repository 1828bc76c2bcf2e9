// SPDX-License-Identifier: MIT
/*
 * The binary interface of tarvik_serial_devices.so, the console's private
 * module that lists the machine's serial devices through Qt Serial Port.
 * The console loads it only when HELP first lists the devices, so that its
 * start maps neither Qt Serial Port nor libudev. Plain C types cross it in
 * both directions; no C++ exception and no Qt object ever does.
 */
#ifndef TARVIK_SERIAL_DEVICES_H
#define TARVIK_SERIAL_DEVICES_H

#define TARVIK_SERIAL_DEVICES_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* A C header: typedefs and (void) stay. */
/* NOLINTBEGIN(modernize-use-using) */

/* What a scan returns. */
enum {
    TARVIK_SERIAL_DEVICES_OK = 0,      /* every device was passed on */
    TARVIK_SERIAL_DEVICES_FAILED = 1,  /* the list could not be made */
    TARVIK_SERIAL_DEVICES_STOPPED = 2, /* the callback asked to stop */
};

/* Called once per device found. The texts are UTF-8, never null (an empty
 * string when the device does not tell), and valid during the call only;
 * vendorId and productId are 0 to 65535, or -1 when the device has none.
 * Returns 0 to go on; anything else ends the scan. */
typedef int (*TarvikSerialDeviceFound)(void *context, const char *location, const char *description,
                                       const char *manufacturer, const char *serialNumber, int vendorId, int productId);

/* The module's only entry point: lists the machine's serial devices,
 * calling found for each with context, and returns one of the statuses
 * above. Safe to call again for a fresh list. */
#define TARVIK_SERIAL_DEVICES_SCAN "tarvik_serial_devices_scan"
typedef int (*TarvikSerialDevicesScan)(TarvikSerialDeviceFound found, void *context);

#ifdef TARVIK_SERIAL_DEVICES_BUILDING_MODULE
TARVIK_SERIAL_DEVICES_EXPORT int tarvik_serial_devices_scan(TarvikSerialDeviceFound found, void *context);
#endif

/* NOLINTEND(modernize-use-using) */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
