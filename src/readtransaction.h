// ReadTransaction: the transaction of a library call that only reads (the
// single and list reads, and through them the sticky reads; the bulk read's
// steps).
//
// Contract: while the object lives, GetTransaction() is the transaction the
// call runs in, null when no company file is open. A transaction the caller
// holds is joined as it is; one the call begins itself is a read
// transaction (no writers' lock) when the host offers the entry point for
// it (DMConstructReadTransactionHelper), which is looked up when the
// library is loaded; against a host without it the call begins the
// transaction every other call does. Either way the statements, results and
// SQLCODEs of the call are the same.
#pragma once

#include "DBMgr/dbmgr.h"

class ReadTransaction {
public:
    ReadTransaction();
    ~ReadTransaction();
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

    DBMgr::DMTransaction* GetTransaction() const { return helper_->GetTransaction(); }

    // The host's entry point, or null when the host lacks it (readtransaction_posix.cpp,
    // readtransaction_windows.cpp).
    using Factory = DBMgr::DMTransactionHelper* (*)(void* storage, std::size_t size);
    static Factory HostFactory();

private:
    // The helper lives here whoever built it, so a read costs no allocation.
    alignas(DBMgr::DMTransactionHelper) unsigned char storage_[sizeof(DBMgr::DMTransactionHelper)];
    DBMgr::DMTransactionHelper* helper_;
};
