// The library's side of every benchmarked path (bench_paths.h): each call
// goes through the exported interface (DMTavlin/dbpreferences.h and the
// flat purge) on a company file that the host's database manager created,
// with the bench user signed in.
#include <memory>
#include <stdexcept>
#include <string>

#include "DBMgr/dbmgr.h"
#include "DMTavlin/dbpreferences.h"
#include "DMTavlin/dmtavlin_flat.h"
#include "Util/status.h"
#include "Util/tstring.h"
#include "bench_paths.h"

// Puts the library's exported preference calls behind the interface the benchmark's path templates
// use. LibrarySide turns returned statuses into a bool plus an error text, and LibraryEntry
// bundles it with functions that make, fill and open company files. The DBManager calls are static
// and take no file handle, so the open file is shared state: it must be opened or created before a
// preference call.
UTIL_DEFINE_MODULE_EMPTY_STRING()

namespace {

// Gives the code and the message, then the extended error text in brackets when the status carries
// one, as in "5 message (detail)".
std::string Describe(const Util::Status& status) {
    std::string text = std::to_string(status.GetStatusCode()) + " " + status.GetMessage();
    if (const Util::Status::Attribute* why = status.FindAttribute("DMExtendedErrorString")) {
        text += " (" + why->text + ")";
    }
    return text;
}

void Require(const Util::Status& status, const char* what) {
    if (status.Failed()) throw std::runtime_error(std::string(what) + ": " + Describe(status));
}

class LibrarySide {
public:
    using Text = Util::TString<>;
    using List = std::vector<Util::TString<>>;
    static Text MakeText(const std::string& s) { return Text(s.c_str(), s.size()); }
    static std::string ToString(const Text& s) { return std::string(s.c_str(), s.length()); }

    // Both branches leave a company file open, and the sign-in follows because it needs one. The
    // destructor closes the file again.
    LibrarySide(const std::string& path, bool create) : user_(bench::kUser) {
        if (create) {
            Require(DBMgr::DBManager::CreateCompanyFile(path.c_str()), "CreateCompanyFile");
        } else {
            Require(DBMgr::DBManager::OpenCompanyFile(path.c_str()), "OpenCompanyFile");
        }
        Require(DBMgr::DBManager::SignIn(bench::kUser), "SignIn");
    }
    ~LibrarySide() { DBMgr::DBManager::CloseCompanyFile(); }
    LibrarySide(const LibrarySide&) = delete;
    LibrarySide& operator=(const LibrarySide&) = delete;

    bool GetValue(const Text& name, bool user, Text& value) {
        return Check(user ? DBPreferences::GetUserDBPreference(name, value)
                          : DBPreferences::GetCompanyDBPreference(name, value));
    }
    bool SetValue(const Text& name, const Text& value) {
        return Check(DBPreferences::SetCompanyDBPreference(name, value));
    }
    bool GetList(const Text& name, List& values) {
        return Check(DBPreferences::GetCompanyDBPreference(name, values));
    }
    bool SetList(const Text& name, const List& values) {
        return Check(DBPreferences::SetCompanyDBPreference(name, values));
    }
    // The purge gives no status: the benchmark checks the rows it leaves.
    bool PurgeBenchUser() {
        DeleteAllDBPreferenceForUser(user_);
        return true;
    }
    bool BulkRead(bench::TagVector& prefs) {
        return Check(DBPreferences::BatchLoadCompanyDBPreference(prefs));
    }
    bool BulkWrite(bench::TagVector& prefs) {
        return Check(DBPreferences::BatchUpdateCompanyDBPreference(prefs));
    }
    const std::string& error() const { return error_; }

private:
    // A success does not clear error_, so its text belongs to the latest failure and means
    // something just after a call has returned false.
    bool Check(const Util::Status& status) {
        if (status.Succeeded()) return true;
        error_ = Describe(status);
        return false;
    }

    const Util::TString<> user_;
    std::string error_;
};

}  // namespace

namespace bench {

SideEntry LibraryEntry() {
    return SideEntry{
        "library",
        [](const std::string& path) {
            // Creating a file also leaves it open, so it is closed at once and the path can be
            // opened again later.
            Require(DBMgr::DBManager::CreateCompanyFile(path.c_str()), "CreateCompanyFile");
            DBMgr::DBManager::CloseCompanyFile();
        },
        [] { RegisterPaths<LibrarySide>("library"); },
        [](const std::string& path, int calls) {
            return ProfilePath<LibrarySide>("library", path, calls);
        },
        [] { return VerifyPaths<LibrarySide>(); },
        [](const std::string& path, int rows) {
            Require(DBMgr::DBManager::CreateCompanyFile(path.c_str()), "CreateCompanyFile");
            DBMgr::DBManager::CloseCompanyFile();
            // Fills the file through a plain SQLite connection after the library has closed it.
            // The temporary Filler is destroyed at the end of its own statement, before the
            // connection it was given is closed.
            sqlite3* raw = OpenRaw(path);
            Filler(raw).Bulk("BULK", rows);
            sqlite3_close_v2(raw);
        },
        [](const std::string& path) -> BulkReader {
            Require(DBMgr::DBManager::OpenCompanyFile(path.c_str()), "OpenCompanyFile");
            // Shared ownership keeps the records alive in the returned function after this one has
            // ended.
            auto prefs = std::make_shared<TagVector>();
            return [prefs] {
                Require(DBPreferences::BatchLoadCompanyDBPreference(*prefs), "bulk read");
                return prefs->size();
            };
        },
        [](const std::string& path) -> BulkReader {
            BulkReader write = MemoryWrite(path, [](TagVector& prefs) {
                Require(DBPreferences::BatchUpdateCompanyDBPreference(prefs), "bulk write");
            });
            // The write function reaches the store through the static library calls, so it depends
            // on the file opened here and must be called after this point.
            Require(DBMgr::DBManager::OpenCompanyFile(path.c_str()), "OpenCompanyFile");
            return write;
        }};
}

}  // namespace bench
