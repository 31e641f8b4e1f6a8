// The entry point of every DLL of ours (DMTavlin.dll and the host DLLs),
// compiled into each of them. The loader calls it when the DLL is loaded and
// unloaded and, unless told not to, whenever a thread of the process starts
// or ends; none of our DLLs has work to do then, so it declines those calls.
// The loader keeps them coming for a DLL that has static thread-local
// storage (the MinGW runtime's thread-exit callbacks, which run the
// destructors of thread_local objects, live there), so the request never
// costs a destructor.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) ::DisableThreadLibraryCalls(module);
    return TRUE;
}
