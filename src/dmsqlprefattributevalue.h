// The database layer of DMPrefAttributeValue::IDBPrefAttributeValue beyond its
// record operations: the rows of a list, written in wide executes of the
// record's insert. Internal to the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "DBMgr/dbmgr.h"
#include "Util/status.h"
#include "Util/tstring.h"

namespace DMPrefAttributeValue {

// One value row per element of `values`, all under one preference, user and
// company; abmIds[i] is the record id of element i (empty: none).
struct ValueRows {
    std::int32_t preferenceId;
    const char* userName;  // empty: the company's rows
    std::int32_t companyId;
    const std::vector<Util::TString<>>& values;
    const std::vector<std::array<char, 17>>& abmIds;
};

// Inserts the rows in order, as the record's single insert would one by one,
// a thousand to a wide execute; a failure stops at its row, the rows before
// it stay, and the status is the one the single insert gives for that
// SQLCODE. *added receives the rows inserted; after a success *identity the
// connection's identity, as the single insert reads it.
Util::Status AddValueRows(DBMgr::DMTransaction* transaction, const ValueRows& rows,
                          std::size_t* added, std::int32_t* identity);

}  // namespace DMPrefAttributeValue
