// Every definition of the open company file, through the company store.
#include "definitions.h"

#include "store.h"

namespace dmtavlin {

std::vector<Definition> ReadDefinitions(DBMgr::IDBFileMgr& file) {
    std::vector<Definition> definitions;
    store::ThrowIfFailed(DBMgr::store::ReadDefinitions(file, &definitions));
    return definitions;
}

}  // namespace dmtavlin
