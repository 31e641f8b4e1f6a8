// Where ReadTransaction finds the host's read-transaction entry point on
// Windows: looked up by name in the database manager's DLL when the library
// is loaded (a DLL imports every name it references, and a host without this
// one would refuse to load the library). Null when the host lacks it.
#include <windows.h>

#include "readtransaction.h"

namespace {

ReadTransaction::Factory Resolve() {
    HMODULE dbmgr = nullptr;
    // The DLL that holds the database manager, found from one of its
    // functions rather than by a file name.
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&DBMgr::DBManager::GetActiveFileMgr), &dbmgr) == 0) {
        return nullptr;
    }
    FARPROC entry = GetProcAddress(dbmgr, "DMConstructReadTransactionHelper");
    return reinterpret_cast<ReadTransaction::Factory>(reinterpret_cast<void*>(entry));
}

const ReadTransaction::Factory kHostFactory = Resolve();

}  // namespace

ReadTransaction::Factory ReadTransaction::HostFactory() {
    return kHostFactory;
}
