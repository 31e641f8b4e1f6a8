// DBPreferences: named preference values kept in the open company database,
// company-wide or per user, single values and lists, sticky report settings
// and a bulk read and write of every stored preference.
//
// Every operation works in the company file that the host's database manager
// has open (DBMgr::DBManager::GetActiveFileMgr), inside one transaction
// supplied for the whole call; it keeps nothing between calls. Preference
// names are case-blind: they are upper-cased (a to z) before use, on a
// private copy. Strings are not shared between threads. Util::TString<> is
// Util::TString<char, Util::TStringAllocator<char>>, the type every module
// exchanges.
//
// On a CIndex file, or with no company file open, the single-value, list and
// named-user operations answer the generic failed status
// (Util::Status::GetFailed()) and read or write nothing; output arguments
// keep what they held. The bulk operations have no such guard.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <vector>

#include "DMTavlin/dbpreferencetag.h"
#include "DMTavlin/export.h"
#include "Util/status.h"
#include "Util/tstring.h"

class DMTAVLIN_CLASS DBPreferences {
public:
    enum PrefType { UserPref = 0, CompanyPref = 1 };

    // Single values. A read changes `value` only on success; a missing
    // definition or value row answers -6018. A value of 32000 bytes or more
    // is refused with -6015 before anything is read or written.
    DMTAVLIN_MEMBER static Util::Status GetCompanyDBPreference(Util::TString<> name,
                                                               Util::TString<>& value);
    DMTAVLIN_MEMBER static Util::Status GetUserDBPreference(Util::TString<> name,
                                                            Util::TString<>& value);
    DMTAVLIN_MEMBER static Util::Status SetCompanyDBPreference(Util::TString<> name,
                                                               const Util::TString<>& value);
    DMTAVLIN_MEMBER static Util::Status SetUserDBPreference(Util::TString<> name,
                                                            const Util::TString<>& value);

    // Lists: a read replaces the vector's content with every stored value
    // (in the database's order); a write replaces the whole stored list. A
    // list holding an element of 32000 bytes or more is refused with -6015
    // before the stored list is touched.
    DMTAVLIN_MEMBER static Util::Status GetCompanyDBPreference(
        Util::TString<> name, std::vector<Util::TString<>>& values);
    DMTAVLIN_MEMBER static Util::Status GetUserDBPreference(Util::TString<> name,
                                                            std::vector<Util::TString<>>& values);
    DMTAVLIN_MEMBER static Util::Status SetCompanyDBPreference(
        Util::TString<> name, const std::vector<Util::TString<>>& values);
    DMTAVLIN_MEMBER static Util::Status SetUserDBPreference(
        Util::TString<> name, const std::vector<Util::TString<>>& values);

    // A named user's single value, stored under the file manager's encoding
    // of the user name (an empty encoding addresses the company value). As
    // the single values above otherwise.
    DMTAVLIN_MEMBER static Util::Status GetDBPreferenceForUser(Util::TString<> name,
                                                               Util::TString<>& value,
                                                               Util::TString<> userName);
    DMTAVLIN_MEMBER static Util::Status SetDBPreferenceForUser(Util::TString<> name,
                                                               const Util::TString<>& value,
                                                               Util::TString<> userName);

    // Sticky report settings of the signed-in user, named
    // "REPORTS.STICKY.<first>.<second>.<number>". Failures are absorbed: a
    // failed read gives the empty string (or `defaultValue`).
    DMTAVLIN_MEMBER static Util::TString<> GetStickyReportPreference(const char* first,
                                                                     const char* second,
                                                                     int number);
    DMTAVLIN_MEMBER static bool GetStickyReportPreferenceBool(const char* first, const char* second,
                                                              int number, bool defaultValue);
    DMTAVLIN_MEMBER static void SetStickyReportPreference(const char* first, const char* second,
                                                          int number, const char* value);
    DMTAVLIN_MEMBER static void SetStickyReportPreferenceBool(const char* first, const char* second,
                                                              int number, bool value);

    // Bulk read: appends one record per value row that has a definition
    // (names cut to 47, values to 255 characters).
    DMTAVLIN_MEMBER static Util::Status BatchLoadCompanyDBPreference(
        std::vector<boost::shared_ptr<DBPreferenceTag>>& prefs);
    // Bulk write: renames definitions matched by id, creates missing ones,
    // and overwrites every value row of each preference (per-user rows too).
    DMTAVLIN_MEMBER static Util::Status BatchUpdateCompanyDBPreference(
        std::vector<boost::shared_ptr<DBPreferenceTag>>& prefs);

private:
    friend struct DBPreferencesAccess;

    DMTAVLIN_LOCAL static Util::Status GetDBPreference(Util::TString<> name, Util::TString<>& value,
                                                       PrefType type);
    DMTAVLIN_LOCAL static Util::Status SetDBPreference(Util::TString<> name,
                                                       const Util::TString<>& value, PrefType type);
    DMTAVLIN_LOCAL static Util::Status GetDBPreference(Util::TString<> name,
                                                       std::vector<Util::TString<>>& values,
                                                       PrefType type);
    DMTAVLIN_LOCAL static Util::Status SetDBPreference(Util::TString<> name,
                                                       const std::vector<Util::TString<>>& values,
                                                       PrefType type);
};
