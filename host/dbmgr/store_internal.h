// What the company store's source files share: its row reader and the
// wording of its failures (companystore.cpp), and the history's part of a
// snapshot write (historystore.cpp).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "DBMgr/companystore.h"
#include "sqlrows.h"

namespace DBMgr::store {

// Hands every row of `query` to `onRow`; a failure is worded as the store's.
Util::Status Read(SQLCA* ca, const std::string& query,
                  const std::vector<internal::rows::Column>& columns,
                  const std::function<void(const std::vector<internal::rows::Cell>&)>& onRow);

// A failed read of the preference tables, worded as the store words it.
Util::Status ReadFailed(const internal::rows::Failure& f);

// "WHAT failed (SQLCODE N: message)" as a store failure.
Util::Status StoreFailure(const std::string& what, const internal::rows::Failure& f);

// Replaces the change history with `history` (explicit change ids).
Util::Status WriteHistory(SQLCA* ca, const std::vector<HistoryEntry>& history);

}  // namespace DBMgr::store
