// ReadTransaction (readtransaction.h): a read transaction from the host when
// it offers one, else the helper every call uses.
#include "readtransaction.h"

#include <new>

ReadTransaction::ReadTransaction() : helper_(nullptr) {
    if (const Factory factory = HostFactory(); factory != nullptr) {
        helper_ = factory(storage_, sizeof(storage_));
    }
    if (helper_ == nullptr) helper_ = new (storage_) DBMgr::DMTransactionHelper(nullptr, nullptr);
}

ReadTransaction::~ReadTransaction() {
    // Built in place by whichever module: its own (virtual) destructor ends it.
    helper_->~DMTransactionHelper();
}
