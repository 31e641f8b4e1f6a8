// The flat interface: eleven functions with undecorated names, for callers
// that look functions up by name (dlsym). Each assigns the outcome to the
// caller's status (overwriting what it held) and forwards to DBPreferences.
#pragma once

#include <vector>

#include "DMTavlin/export.h"
#include "Util/status.h"
#include "Util/tstring.h"

extern "C" {

DMTAVLIN_API void GetCompanyDBPreference(Util::Status& status, Util::TString<> name,
                                         Util::TString<>& value);
DMTAVLIN_API void GetCompanyDBPreferenceArray(Util::Status& status, Util::TString<> name,
                                              std::vector<Util::TString<>>& values);
DMTAVLIN_API void GetUserDBPreference(Util::Status& status, Util::TString<> name,
                                      Util::TString<>& value);
DMTAVLIN_API void GetUserDBPreferenceArray(Util::Status& status, Util::TString<> name,
                                           std::vector<Util::TString<>>& values);
DMTAVLIN_API void SetCompanyDBPreference(Util::Status& status, Util::TString<> name,
                                         const Util::TString<>& value);
DMTAVLIN_API void SetCompanyDBPreferenceArray(Util::Status& status, Util::TString<> name,
                                              const std::vector<Util::TString<>>& values);
DMTAVLIN_API void SetUserDBPreference(Util::Status& status, Util::TString<> name,
                                      const Util::TString<>& value);
DMTAVLIN_API void SetUserDBPreferenceArray(Util::Status& status, Util::TString<> name,
                                           const std::vector<Util::TString<>>& values);
DMTAVLIN_API void GetDBPreferenceForUser(Util::Status& status, Util::TString<> name,
                                         Util::TString<>& value, Util::TString<> userName);
DMTAVLIN_API void SetDBPreferenceForUser(Util::Status& status, Util::TString<> name,
                                         const Util::TString<>& value, Util::TString<> userName);
// The purge: removes every value stored for `userName`; reports a failure
// only through the diagnostics message "Delete Tavlin failed for user %s".
DMTAVLIN_API void DeleteAllDBPreferenceForUser(const Util::TString<> userName);

// Function types for callers that look the functions up with dlsym.
typedef void (*GetDBPreferenceFn)(Util::Status&, Util::TString<>, Util::TString<>&);
typedef void (*GetDBPreferenceArrayFn)(Util::Status&, Util::TString<>,
                                       std::vector<Util::TString<>>&);
typedef void (*SetDBPreferenceFn)(Util::Status&, Util::TString<>, const Util::TString<>&);
typedef void (*SetDBPreferenceArrayFn)(Util::Status&, Util::TString<>,
                                       const std::vector<Util::TString<>>&);
typedef void (*GetDBPreferenceForUserFn)(Util::Status&, Util::TString<>, Util::TString<>&,
                                         Util::TString<>);
typedef void (*SetDBPreferenceForUserFn)(Util::Status&, Util::TString<>, const Util::TString<>&,
                                         Util::TString<>);
typedef void (*DeleteAllDBPreferenceForUserFn)(const Util::TString<>);
}
