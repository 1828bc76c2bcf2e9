// SPDX-License-Identifier: MIT
/*
 * Control of the fake driver library used by the console's tests. The fake
 * exports the four driver entry points and both message hooks, records every
 * call (the hook's aside) and returns scripted results. In-process tests
 * call these functions; tests that start the real console drive the fake
 * through the environment instead:
 *   TARVIK_FAKE_LOG      file to which each call is appended as one line
 *   TARVIK_FAKE_RESULTS  scripted results, e.g. "EX_Run=1,0;EX_Stop=0,1"
 *   TARVIK_FAKE_RUN_MS   how long each EX_Run takes, in milliseconds (a slow
 *                        start, during which the console cannot dispatch)
 *   TARVIK_FAKE_MARKS    file to which EX_Run appends "run begins" when it is
 *                        called and "run returns" just before it returns
 * An entry point with no scripted result left returns 1.
 */
#ifndef TARVIK_FAKEDRIVER_H
#define TARVIK_FAKEDRIVER_H

#ifdef __cplusplus
extern "C" {
#endif

/* A C header: typedefs and (void) stay. */
/* NOLINTBEGIN(modernize-use-using, modernize-redundant-void-arg) */

typedef void (*FakeDriver_Hook)(void);

void FakeDriver_Reset(void);
/* Queues the result of the next call of entryPoint ("EX_Run", ...). */
void FakeDriver_QueueResult(const char *entryPoint, unsigned char result);
/* The calls so far, one per line: "EX_Run", "EX_SetCOMport 2", ... */
const char *FakeDriver_Calls(void);
/* Called inside every EX_Run, to look at the console while it starts. */
void FakeDriver_SetRunHook(FakeDriver_Hook hook);
/* Calls the handler set through EX_SetMessageHandler2 with the reason, or
 * else the one set through EX_SetMessageHandler without it, from a new
 * thread when fromOwnThread (returning once that thread has ended), else
 * from the caller's, as from inside an entry point; 0 when no handler is
 * set. */
int FakeDriver_SendMessage(int kind, int reason, const char *text, int fromOwnThread);
/* 1 when a handler was set before the first call of an entry point. */
int FakeDriver_HandlerSetBeforeFirstCall(void);

/* NOLINTEND(modernize-use-using, modernize-redundant-void-arg) */

#ifdef __cplusplus
}
#endif

#endif
