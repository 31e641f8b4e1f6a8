// The public layer of DMPrefAttributeBatch: the frame around the bulk read
// and the bulk write that DBPreferences' batch entry points call. The read is
// a plain hand-over to the database layer; the write first issues the record
// ids that rows created by the merges will carry, all of them in one
// memory-mode bracket so that a vector of any size costs a handful of
// reservations rather than one per id. The statements themselves live in
// dmsqlprefattributebatch.cpp.
#include "dmprefattributebatch.h"

#include "Util/diagnostics.h"

namespace {

constexpr char kSourceModule[] = "src/dmprefattributebatch";

constexpr char kReadName[] = "DMPrefAttributeBatch::AttributeBatchRead";
constexpr char kReadSignature[] =
    "Util::Status DMPrefAttributeBatch::AttributeBatchRead("
    "std::vector<boost::shared_ptr<DBPreferenceTag>>& prefs) const";

constexpr char kWriteName[] = "DMPrefAttributeBatch::AttributeBatchWrite";
constexpr char kWriteSignature[] =
    "Util::Status DMPrefAttributeBatch::AttributeBatchWrite("
    "std::vector<boost::shared_ptr<DBPreferenceTag>>& prefs, DBMgr::DMTransaction* transaction)";

}  // namespace

Util::Status DMPrefAttributeBatch::AttributeBatchRead(Records& prefs) const {
    Util::LocalOps ops(Util::SourceContext(kSourceModule, __LINE__, kReadName, kReadSignature));
    Util::Status status = Util::Status::GetSucceeded();

    status = DBAttributeBatchRead(prefs);

    if (!status.Succeeded()) return ops.ReportStatus(status, __LINE__);
    return ops.ReportStatus(status, __LINE__);
}

Util::Status DMPrefAttributeBatch::AttributeBatchWrite(Records& prefs,
                                                       DBMgr::DMTransaction* transaction) {
    Util::LocalOps ops(Util::SourceContext(kSourceModule, __LINE__, kWriteName, kWriteSignature));
    Util::Status status = Util::Status::GetSucceeded();

    DBMgr::DMTransactionHelper helper(nullptr, transaction);
    if (helper.m_pTransaction == nullptr || !helper.GetTransaction()->IsValid()) {
        status = Util::Status(-6030, "Unknown DB transaction failure");
    } else {
        // The helper holds `transaction` itself whenever one was given; when
        // none was, ids must still come from the transaction it supplies.
        DBMgr::DMTransaction* t = helper.GetTransaction();

        // Neither the bracket nor an id issue is consulted: a record whose id
        // could not be issued is still written, and the merge decides.
        DMDatabase::BeginMemoryMode(t);
        for (const boost::shared_ptr<DBPreferenceTag>& pref : prefs) {
            GetNextAbmId(pref->attr_abm_id, t);
            GetNextAbmId(pref->value_abm_id, t);
        }
        DMDatabase::EndMemoryMode(t, true);

        status = DBAttributeBatchWrite(prefs, static_cast<std::int32_t>(prefs.size()), t);
    }

    if (!status.Succeeded()) return ops.ReportStatus(status, __LINE__);
    return ops.ReportStatus(status, __LINE__);
}
