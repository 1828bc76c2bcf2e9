// SPDX-License-Identifier: MIT
/*
 * The binary interface of the instrument driver library (Tarvik_SP.so on
 * Linux, Tarvik_SP.dll on Windows). The console binds these entry points
 * at run time; every implementation of the library exports the four
 * EX_Run, EX_Stop, EX_SetCOMport and EX_SetRemoteAverage, and may export
 * EX_SetMessageHandler, with C linkage and the platform's standard calling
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

#ifdef TARVIK_SP_BUILDING_LIBRARY
TARVIK_SP_EXPORT unsigned char TARVIK_SP_CALL EX_Run(void);
TARVIK_SP_EXPORT unsigned char TARVIK_SP_CALL EX_Stop(void);
TARVIK_SP_EXPORT unsigned char TARVIK_SP_CALL EX_SetCOMport(unsigned char port);
TARVIK_SP_EXPORT unsigned char TARVIK_SP_CALL EX_SetRemoteAverage(int value);
TARVIK_SP_EXPORT void TARVIK_SP_CALL EX_SetMessageHandler(EX_MessageHandler handler);
#endif

/* NOLINTEND(modernize-use-using, modernize-redundant-void-arg) */

#ifdef __cplusplus
}
#endif

#endif /* TARVIK_SP_H */
