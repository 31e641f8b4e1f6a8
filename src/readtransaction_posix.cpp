// Where ReadTransaction finds the host's read-transaction entry point on
// POSIX: a weak reference, which the dynamic loader resolves when the
// library is loaded, to null against a host that lacks the entry point.
#include "readtransaction.h"

namespace DBMgr {
extern "C" DMTransactionHelper* DMConstructReadTransactionHelper(void* storage, std::size_t size)
    __attribute__((weak));
}  // namespace DBMgr

ReadTransaction::Factory ReadTransaction::HostFactory() {
    return &DBMgr::DMConstructReadTransactionHelper;
}
