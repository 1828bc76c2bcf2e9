// SPDX-License-Identifier: MIT
/*
 * The binary interface of the instrument driver library (Tarvik_SP.so on
 * Linux, Tarvik_SP.dll on Windows). The console binds these entry points
 * at run time; every implementation of the library exports the four
 * EX_Run, EX_Stop, EX_SetCOMport and EX_SetRemoteAverage, and may export
 * EX_SetMessageHandler and EX_SetMessageHandler2, with C linkage and the platform's standard calling
 * convention for library functions.
 */
#ifndef TARVIK_SP_H
#define TARVIK_SP_H

#if defined(_WIN32) && !defined(_WIN64)
#define TARVIK_SP_CALL __stdcall
#else
#define TARVIK_SP_CALL
#endif

#if defined(_WIN32)
#define TARVIK_SP_EXPORT __declspec(dllexport)
#else
#define TARVIK_SP_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A C header: typedefs and (void) stay. */
/* NOLINTBEGIN(modernize-use-using, modernize-redundant-void-arg) */

/* Starts a run. Non-zero: the run has started (or was already running);
 * acquisition and logging go on inside the library until EX_Stop. */
typedef unsigned char(TARVIK_SP_CALL *EX_Run_t)(void);
/* Stops the run. Non-zero: no run is active any more. */
typedef unsigned char(TARVIK_SP_CALL *EX_Stop_t)(void);
/* Chooses the serial port for later runs: 0 for COM1 up to 4 for COM5. */
typedef unsigned char(TARVIK_SP_CALL *EX_SetCOMport_t)(unsigned char port);
/* Sets the instrument's remote averaging. */
typedef unsigned char(TARVIK_SP_CALL *EX_SetRemoteAverage_t)(int value);

/* Optional: a library may offer it, and a console works without it.
 * The library calls the handler with kind 0 for a note (the reason a start
 * failed, a warning) and kind 1 when a run has ended by itself (the text
 * says why). text is one line of UTF-8 without a line break, valid during
 * the call only. The handler may be called from any of the library's
 * threads, also from inside EX_Run or EX_Stop, but never while the library
 * holds a lock that an entry point needs; it never calls into the library.
 * A null handler stops the calls. */
typedef void(TARVIK_SP_CALL *EX_MessageHandler)(int kind, const char *text);
typedef void(TARVIK_SP_CALL *EX_SetMessageHandler_t)(EX_MessageHandler handler);

/* The kinds of message. */
enum {
    TARVIK_SP_KIND_NOTE = 0,      /* a failed start, a warning, the scan log a run writes */
    TARVIK_SP_KIND_RUN_ENDED = 1, /* a run has ended by itself; EX_Stop is still to be called */
    TARVIK_SP_KIND_STALLED = 2,   /* records have stopped arriving; the run is still open */
    TARVIK_SP_KIND_RESUMED = 3    /* records arrive again after a stall */
};

/* Why a message was sent, so that a program can act on it without reading
 * its text; new reasons may be added, and an unknown one is read as
 * TARVIK_SP_REASON_OTHER. */
enum {
    TARVIK_SP_REASON_OTHER = 0,
    TARVIK_SP_REASON_NO_ANSWER = 1,        /* the instrument did not answer on the port */
    TARVIK_SP_REASON_NO_DEVICE = 2,        /* the port's device does not exist */
    TARVIK_SP_REASON_PERMISSION = 3,       /* the user may not open the port's device */
    TARVIK_SP_REASON_PORT_BUSY = 4,        /* another program has the port */
    TARVIK_SP_REASON_PORT_LOST = 5,        /* the port went away or hung up */
    TARVIK_SP_REASON_LOG_FOLDER = 6,       /* the scan log cannot be created or written in its folder */
    TARVIK_SP_REASON_DISK_FULL = 7,        /* the scan log's disk (or quota) is full */
    TARVIK_SP_REASON_NUMBERS_RUN_OUT = 8,  /* no scan-log number is left in the folder */
    TARVIK_SP_REASON_STALL = 9,            /* no records for a while on an open port */
    TARVIK_SP_REASON_STALL_OVER = 10,      /* records again after a stall */
    TARVIK_SP_REASON_AVERAGE_REFUSED = 11, /* an averaging value was refused or is out of range */
    TARVIK_SP_REASON_REFUSED = 12,         /* the instrument refused a command */
    TARVIK_SP_REASON_SCAN_LOG =
        13, /* a run has started: the text ends with "logging to " and its scan log's absolute path */
    TARVIK_SP_REASON_PORTS_FILE = 14 /* a note about the ports file's assignments */
};

/* Optional too, and preferred where offered: as EX_SetMessageHandler, with
 * the message's reason, and kinds 2 and 3 (a handler set through
 * EX_SetMessageHandler gets those as kind 0). Setting either handler
 * replaces the other. */
typedef void(TARVIK_SP_CALL *EX_MessageHandler2)(int kind, int reason, const char *text);
typedef void(TARVIK_SP_CALL *EX_SetMessageHandler2_t)(EX_MessageHandler2 handler);

#ifdef TARVIK_SP_BUILDING_LIBRARY
TARVIK_SP_EXPORT unsigned char TARVIK_SP_CALL EX_Run(void);
TARVIK_SP_EXPORT unsigned char TARVIK_SP_CALL EX_Stop(void);
TARVIK_SP_EXPORT unsigned char TARVIK_SP_CALL EX_SetCOMport(unsigned char port);
TARVIK_SP_EXPORT unsigned char TARVIK_SP_CALL EX_SetRemoteAverage(int value);
TARVIK_SP_EXPORT void TARVIK_SP_CALL EX_SetMessageHandler(EX_MessageHandler handler);
TARVIK_SP_EXPORT void TARVIK_SP_CALL EX_SetMessageHandler2(EX_MessageHandler2 handler);
#endif

/* NOLINTEND(modernize-use-using, modernize-redundant-void-arg) */

#ifdef __cplusplus
}
#endif

#endif /* TARVIK_SP_H */
