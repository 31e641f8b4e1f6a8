// What every embedded SQL statement of the library does after the client
// answers: a negative SQLCODE goes to the host's error handler with the
// client's message, and a fatal answer dooms the transaction. Internal to the
// library.
#pragma once

#include "DBMgr/dbmgr.h"
#include "SQLClient/sqlclient.h"
#include "Util/diagnostics.h"

namespace dmsql {

// Size of the buffer that receives the client's error text.
inline constexpr int kErrorTextSize = 512;

// When ca->sqlcode is negative: sqlerror_message into a 512-byte buffer,
// DBManager::ErrorHandler(where, sqlcode, buffer, 0) and, when it answers
// kFatal, transaction->OnFatalError(). Nothing is aborted. Answers the
// SQLCODE read again from the SQLCA.
int HandleError(SQLCA* ca, DBMgr::DMTransaction* transaction, const Util::SourceContext& where);

}  // namespace dmsql
