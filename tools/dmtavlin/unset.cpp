// The read-then-write of `dmtavlin unset`; see unset.h.
#include "unset.h"

#include <vector>

#include "DMTavlin/dbpreferences.h"
#include "Util/tstring.h"

namespace dmtavlin {

namespace {

constexpr std::int32_t kNoRowsCode = -6018;

}  // namespace

// The count returned is taken from the read, not from the write, which holds because both happen
// inside one transaction: three values read means `removed` is 3.
UnsetOutcome UnsetPreference(Session& session, Diagnostics& diagnostics, bool userLevel,
                             const std::string& name, const std::function<void()>& check) {
    const Util::TString<> key(name.data(), name.size());
    WriteTransaction transaction(session);
    if (check) check();
    std::vector<Util::TString<>> values;
    // Cleared again before the write, so that a failure there is not reported with messages left
    // over from the read.
    diagnostics.Clear();
    Util::Status read = userLevel ? DBPreferences::GetUserDBPreference(key, values)
                                  : DBPreferences::GetCompanyDBPreference(key, values);
    // -6018: no definition of that name, so no value either.
    if (read.GetStatusCode() == kNoRowsCode || (read.Succeeded() && values.empty())) {
        transaction.Abandon();
        return {};
    }
    if (read.Failed()) {
        transaction.Abandon();
        ThrowStatus(read, diagnostics, "reading the values to remove; nothing was removed");
    }
    diagnostics.Clear();
    const std::vector<Util::TString<>> none;
    Util::Status written = userLevel ? DBPreferences::SetUserDBPreference(key, none)
                                     : DBPreferences::SetCompanyDBPreference(key, none);
    if (written.Failed()) {
        transaction.Abandon();
        ThrowStatus(written, diagnostics, "nothing was removed");
    }
    // The outcome is built only after the commit, so a commit that throws reports no removal.
    transaction.Commit();
    UnsetOutcome outcome;
    outcome.removed = values.size();
    return outcome;
}

}  // namespace dmtavlin
