// SPDX-License-Identifier: MIT
// The helper DLL the stand-in imports, for the bridge's search-order test.
// Built twice: a genuine one, and one planted in the working folder that
// leaves a mark when it is loaded.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
#ifdef HELPER_PLANTED
    if (reason == DLL_PROCESS_ATTACH) {
        if (const char *path = std::getenv("TARVIK_FAKE_LOG")) {
            if (FILE *file = std::fopen(path, "ab")) {
                std::fputs("planted helper loaded\n", file);
                std::fclose(file);
            }
        }
    }
#else
    (void)reason;
#endif
    return TRUE;
}

extern "C" __declspec(dllexport) int StandinHelper(void)
{
    return 1;
}
