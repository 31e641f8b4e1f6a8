// A host program built only against an installed copy of the library: it
// opens a new company file, stores one preference and reads it back. The
// install tests build it through find_package and through pkg-config, so it
// uses nothing but the installed headers and libraries.
#include <cstdio>
#include <cstring>

#include "DBMgr/dbmgr.h"
#include "DMTavlin/dbpreferences.h"
#include "Util/tstring.h"

UTIL_DEFINE_MODULE_EMPTY_STRING()

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s COMPANY-FILE\n", argv[0]);
        return 2;
    }
    Util::Status status = DBMgr::DBManager::CreateCompanyFile(argv[1]);
    if (status.Failed()) {
        std::fprintf(stderr, "create: %d %s\n", static_cast<int>(status.GetStatusCode()),
                     status.GetMessage());
        return 1;
    }
    status = DBPreferences::SetCompanyDBPreference("INSTALL.CHECK", "from the installed library");
    Util::TString<> value;
    if (status.Succeeded()) status = DBPreferences::GetCompanyDBPreference("INSTALL.CHECK", value);
    DBMgr::DBManager::CloseCompanyFile();
    if (status.Failed()) {
        std::fprintf(stderr, "preference: %d %s\n", static_cast<int>(status.GetStatusCode()),
                     status.GetMessage());
        return 1;
    }
    std::printf("%s\n", value.c_str());
    return std::strcmp(value.c_str(), "from the installed library") == 0 ? 0 : 1;
}
