// SPDX-License-Identifier: MIT
// A Windows process that waits for ever: what a library starts and leaves
// running (an updater, a device service), for the tests of the bridge's end.
#include <windows.h>

int main()
{
    Sleep(INFINITE);
    return 0;
}
