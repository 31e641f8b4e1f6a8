// The entry point of every DLL of ours (DMTavlin.dll and the host DLLs),
// compiled into each of them. The loader calls it when the DLL is loaded and
// unloaded and, unless told not to, whenever a thread of the process starts
// or ends; none of our DLLs has work to do then, so it declines those calls.
// The loader refuses that request for a DLL with static thread-local storage,
// and every DLL the MinGW runtime builds has it (its thread-exit callbacks,
// which run the destructors of thread_local objects, live there): measured
// under Wine, the call answers FALSE and the thread calls keep coming. So the
// request never costs a destructor, and it takes effect for a build whose
// runtime keeps no such storage.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) ::DisableThreadLibraryCalls(module);
    return TRUE;
}
