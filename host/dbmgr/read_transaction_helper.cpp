// The entry point through which the preference library asks for a read
// transaction. It sits in a file of its own because it is the one part of
// this library's interface that the original host interface lacks: the
// library finds it when it is loaded, and a host built without this file is
// what the library meets on a host that does not offer it.
#include <new>

#include "DBMgr/dbmgr.h"

namespace DBMgr {

extern "C" DBMGR_API DMTransactionHelper* DMConstructReadTransactionHelper(void* storage,
                                                                           std::size_t size) {
    if (storage == nullptr || size < sizeof(DMTransactionHelper)) return nullptr;
    return new (storage) DMTransactionHelper(nullptr, nullptr, DMTransactionHelper::Purpose::kRead);
}

}  // namespace DBMgr
