// Record ids: DMDatabase::GetNextAbmId and the memory-mode bracket.
//
// Ids come from the one row of dm_abm_sequence, moved forward inside the
// caller's transaction, so two processes sharing a company file never draw
// the same id: the SQL client begins every transaction with the write lock,
// and the second writer waits until the first has committed its reservation.
// Outside a bracket every id costs one reservation (two statements); inside
// it a connection reserves growing blocks, so a long run of ids costs a
// handful of round trips. Ids of a block left unused at the end are simply
// never issued.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "DBCore/dbcore.h"
#include "DBMgr/dbmgr.h"
#include "SQLClient/sqlclient.h"

namespace {

constexpr const char kReserveStatement[] =
    "UPDATE dm_abm_sequence SET next_value = next_value + :h_count WHERE sequence_name = "
    "'abm_id'";
constexpr const char kNextValueStatement[] =
    "SELECT next_value FROM dm_abm_sequence WHERE sequence_name = 'abm_id'";

// The first block of a bracket, and the largest: growing blocks keep a short
// run cheap in unused ids and a long run cheap in round trips.
constexpr std::int64_t kFirstBlock = 256;
constexpr std::int64_t kLargestBlock = 65536;
// Ids are 16 decimal digits.
constexpr std::int64_t kLargestId = 9999999999999999;

const Util::Status kReserveFailed(kAbmIdReserveFailed, "The next record ID could not be reserved.");
const Util::Status kInvalidTransaction(kAbmIdInvalidTransaction, "The transaction is not valid.");
const Util::Status kNotInMemoryMode(kMemoryModeNotActive,
                                    "Memory mode is not active on this connection.");

// Ids reserved for one connection inside a memory-mode bracket.
struct Block {
    int depth = 0;                    // Begin calls not yet balanced by End
    std::int64_t next = 0;            // next id to issue
    std::int64_t end = 0;             // one past the last reserved id
    std::int64_t size = kFirstBlock;  // ids the next reservation takes
};

// Guards g_blocks. A connection belongs to one thread, so only the map, not
// a connection's entry, is shared; entries are looked up again after every
// unlock.
std::mutex g_mutex;
std::unordered_map<const SQLCA*, Block> g_blocks;

void SetInt64Var(SQLVAR& var, std::int64_t* value, std::int16_t* indicator) {
    std::memset(&var, 0, sizeof(var));
    var.sqltype = indicator != nullptr ? DT_BIGINT + 1 : DT_BIGINT;
    var.sqllen = sizeof(std::int64_t);
    var.sqldata = value;
    var.sqlind = indicator;
}

void InitDescriptor(SQLDA* d) {
    std::memcpy(d->sqldaid, "SQLDA   ", 8);
    d->sqldabc = static_cast<std::int32_t>(SQLDASIZE(1));
    d->sqln = 1;
    d->sqld = 1;
}

// Passes a failed statement to the error handler and dooms the transaction
// when the handler says so; answers the reservation failure with the
// statement's SQLCODE and message.
Util::Status StatementFailed(DBMgr::DMTransaction* transaction, SQLCA* ca, std::int32_t line) {
    char message[512] = {};
    if (sqlerror_message(ca, message, sizeof(message)) == nullptr) message[0] = 0;
    const DBMgr::ErrorHandlerCodes answer = DBMgr::DBManager::ErrorHandler(
        Util::SourceContext(__FILE__, line, "DMDatabase::GetNextAbmId",
                            "Util::Status DMDatabase::GetNextAbmId(char* abmId, "
                            "DBMgr::DMTransaction* transaction)"),
        ca->sqlcode, message, 0);
    if (answer == DBMgr::kFatal) transaction->OnFatalError();
    Util::Status failed = kReserveFailed;
    failed.SetAttribute("DMExtendedError", static_cast<long>(ca->sqlcode));
    failed.SetAttribute("DMExtendedErrorString", message);
    return failed;
}

// Moves the sequence forward by `count` and answers the first id of the
// reserved range in `first`, inside the transaction open on the connection.
Util::Status Draw(DBMgr::DMTransaction* transaction, SQLCA* ca, std::int64_t count,
                  std::int64_t* first) {
    alignas(SQLDA) unsigned char inStorage[SQLDASIZE(1)] = {};
    auto* in = reinterpret_cast<SQLDA*>(inStorage);
    InitDescriptor(in);
    std::int64_t h_count = count;
    SetInt64Var(in->sqlvar[0], &h_count, nullptr);
    std::string reserve(kReserveStatement);
    dbpp_prepare_exec_drop(ca, reserve.data(), in, nullptr);
    transaction->SetLastSQLCode(ca->sqlcode);
    if (ca->sqlcode < 0) return StatementFailed(transaction, ca, __LINE__);
    if (ca->sqlcode == 100 || ca->sqlerrd[2] != 1) {
        // The sequence row is missing: not a company file of ours.
        Util::Status status = kReserveFailed;
        status.SetAttribute("DMExtendedError", static_cast<long>(ca->sqlcode));
        status.SetAttribute("DMExtendedErrorString", "The record ID sequence is missing.");
        return status;
    }

    std::int64_t nextValue = 0;
    std::int16_t indicator = 0;
    alignas(SQLDA) unsigned char outStorage[SQLDASIZE(1)] = {};
    auto* out = reinterpret_cast<SQLDA*>(outStorage);
    InitDescriptor(out);
    SetInt64Var(out->sqlvar[0], &nextValue, &indicator);
    std::string select(kNextValueStatement);
    dbpp_prepare_exec_drop(ca, select.data(), nullptr, out);
    transaction->SetLastSQLCode(ca->sqlcode);
    if (ca->sqlcode < 0) return StatementFailed(transaction, ca, __LINE__);
    if (ca->sqlcode == 100 || indicator < 0 || nextValue - count < 1 ||
        nextValue - 1 > kLargestId) {
        Util::Status status = kReserveFailed;
        status.SetAttribute("DMExtendedError", static_cast<long>(ca->sqlcode));
        status.SetAttribute("DMExtendedErrorString", "The record ID sequence is exhausted.");
        return status;
    }
    *first = nextValue - count;
    return Util::Status::GetSucceeded();
}

Util::Status Refused(const char* why) {
    Util::Status status = kReserveFailed;
    status.SetAttribute("DMExtendedErrorString", why);
    return status;
}

// Reserves `count` ids. Both statements run in one transaction: the
// caller's when the connection has one open. A caller may hand over a
// transaction that was never entered (IsValid cannot tell); its ids are then
// drawn in the file's connection transaction, which the database manager
// begins and ends as it does every other, so that its begin, commit and the
// rollback after a fatal error follow the one set of rules. A connection the
// database manager does not own has no such transaction: the draw is refused
// rather than committed behind its owner's back.
Util::Status Reserve(DBMgr::DMTransaction* transaction, SQLCA* ca, std::int64_t count,
                     std::int64_t* first) {
    if (dbcl_in_transaction(ca) != 0) return Draw(transaction, ca, count, first);
    DBMgr::IDBFileMgr* file = transaction->GetFileMgr();
    if (file == nullptr || file->GetSQLCA() != ca)
        return Refused("No transaction is open on the connection.");
    std::int64_t drawn = 0;
    Util::Status status = Util::Status::GetSucceeded();
    DBMgr::DMTransaction* own = nullptr;
    {
        DBMgr::DMTransactionHelper helper(file, nullptr);
        own = helper.GetTransaction();
        // Only a transaction the helper began holds both statements together.
        if (own == nullptr || !own->IsValid() || dbcl_in_transaction(ca) == 0) {
            status = kReserveFailed;
            status.SetAttribute("DMExtendedError", static_cast<long>(ca->sqlcode));
            status.SetAttribute("DMExtendedErrorString", "The transaction could not be begun.");
        } else {
            status = Draw(own, ca, count, &drawn);
            if (status.Failed()) own->OnFatalError();
        }
    }
    if (status.Succeeded() && own->GetLastEndStatus().Failed()) {
        status = kReserveFailed;
        const Util::Status end = own->GetLastEndStatus();
        for (const auto& a : end.GetAttributes()) {
            if (a.kind == Util::Status::AttributeKind::kText)
                status.SetAttribute(a.name.c_str(), a.text.c_str());
            else
                status.SetAttribute(a.name.c_str(), static_cast<long>(a.number));
        }
    }
    if (status.Succeeded()) *first = drawn;
    return status;
}

// The next id for the connection of `transaction`, from its block when a
// memory-mode bracket is open on it.
Util::Status NextId(DBMgr::DMTransaction* transaction, SQLCA* ca, std::int64_t* id) {
    std::int64_t count = 1;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_blocks.find(ca);
        if (it != g_blocks.end()) {
            Block& block = it->second;
            if (block.next < block.end) {
                *id = block.next++;
                return Util::Status::GetSucceeded();
            }
            count = block.size;
        }
    }
    std::int64_t first = 0;
    Util::Status status = Reserve(transaction, ca, count, &first);
    if (status.Failed()) return status;
    *id = first;
    if (count > 1) {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_blocks.find(ca);
        if (it != g_blocks.end()) {
            Block& block = it->second;
            block.next = first + 1;
            block.end = first + count;
            if (block.size < kLargestBlock) block.size *= 2;
        }
    }
    return status;
}

// Writes `id` as 16 zero-padded decimal digits and a terminator. A bulk
// write draws two ids per record, and snprintf's format parsing cost more
// than the rest of the draw from a reserved block.
void FormatId(std::int64_t id, char* out) {
    if (id < 0 || id > kLargestId) {  // never issued; formatted as before all the same
        std::snprintf(out, 17, "%016" PRId64, id);
        return;
    }
    auto rest = static_cast<std::uint64_t>(id);
    for (int i = 15; i >= 0; --i) {
        out[i] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    }
    out[16] = 0;
}

}  // namespace

Util::Status DMDatabase::GetNextAbmId(char* abmId, DBMgr::DMTransaction* transaction) {
    if (abmId == nullptr) return Util::Status::GetNullPtrArg();
    abmId[0] = 0;
    if (transaction == nullptr) return Util::Status::GetNullPtrArg();
    SQLCA* ca = transaction->GetSQLCA();
    if (ca == nullptr) return Util::Status::GetNullPtrArg();
    if (!transaction->IsValid()) return kInvalidTransaction;

    std::int64_t id = 0;
    Util::Status status = NextId(transaction, ca, &id);
    if (status.Failed()) return status;
    FormatId(id, abmId);
    return status;
}

Util::Status DMDatabase::BeginMemoryMode(DBMgr::DMTransaction* transaction) {
    if (transaction == nullptr || transaction->GetSQLCA() == nullptr) {
        return Util::Status::GetNullPtrArg();
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_blocks[transaction->GetSQLCA()].depth;
    return Util::Status::GetSucceeded();
}

Util::Status DMDatabase::EndMemoryMode(DBMgr::DMTransaction* transaction, bool /*commit*/) {
    if (transaction == nullptr || transaction->GetSQLCA() == nullptr) {
        return Util::Status::GetNullPtrArg();
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_blocks.find(transaction->GetSQLCA());
    if (it == g_blocks.end()) return kNotInMemoryMode;
    if (--it->second.depth == 0) g_blocks.erase(it);
    return Util::Status::GetSucceeded();
}
