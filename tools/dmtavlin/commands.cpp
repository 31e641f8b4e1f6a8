// The commands of the dmtavlin tool. Each opens the company file, calls the
// preference library through its exported interface (DBPreferences and the
// flat exports), and turns the library's answer into output and an exit
// status. Writing commands hold one outer transaction, so that what they do
// lands entirely or not at all.
#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <tuple>

#include "DMTavlin/dbpreferences.h"
#include "DMTavlin/dbpreferencetag.h"
#include "DMTavlin/dmtavlin_flat.h"
#include "SQLClient/sqlclient.h"
#include "Util/tstring.h"
#include "terminal.h"
#include "transfer.h"

namespace dmtavlin {

namespace {

using Json = nlohmann::ordered_json;

// What the bulk record holds, without the terminator.
constexpr std::size_t kBulkNameBytes = sizeof(DBPreferenceTag::preference_name) - 1;
constexpr std::size_t kBulkValueBytes = sizeof(DBPreferenceTag::preference_value) - 1;
// What a single value holds.
constexpr std::size_t kMaxValueBytes = 31999;

// The outermost reporting scopes of the single-value service, whose reports
// tell how a sticky call (which gives no status back) ended.
constexpr const char kGetScope[] = "DBPreferences::GetDBPreference";
constexpr const char kSetScope[] = "DBPreferences::SetDBPreference";
constexpr const char kPurgeFailedMessage[] = "Delete Tavlin failed for user";
constexpr std::int32_t kNoRowsCode = -6018;
constexpr std::int32_t kNoRecordCode = 6042;

Util::TString<> ToTString(const std::string& text) {
    return Util::TString<>(text.data(), text.size());
}

std::string ToString(const Util::TString<>& text) {
    return std::string(text.c_str(), text.length());
}

std::string ReadFd(int fd, const std::string& what) {
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) return data;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure("cannot read " + what + ": " + std::strerror(errno));
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string ReadInput(const std::string& path) {
    if (path == "-") return ReadFd(STDIN_FILENO, "standard input");
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure("cannot open " + path + ": " + std::strerror(errno));
    std::string data;
    try {
        data = ReadFd(fd, path);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    return data;
}

// Writes through a temporary file in the same folder and renames it into
// place, so that a failed export never leaves a partial file behind.
void WriteFileAtomically(const std::string& path, std::string_view text) {
    std::string pattern = path + ".tmp-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) throw Failure("cannot write " + path + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = errno;
            close(fd);
            unlink(pattern.c_str());
            throw Failure("cannot write " + path + ": " + std::strerror(error));
        }
        done += static_cast<std::size_t>(n);
    }
    // mkstemp makes the file private; an export gets the usual permissions.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    if (close(fd) != 0 || rename(pattern.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(pattern.c_str());
        throw Failure("cannot write " + path + ": " + std::strerror(error));
    }
}

void RefuseNul(const std::string& value, const std::string& what) {
    const std::size_t at = value.find('\0');
    if (at != std::string::npos) {
        throw Failure(what + " holds a NUL byte (at offset " + std::to_string(at) +
                      "), which a preference value cannot hold; nothing was stored");
    }
}

// A name that is empty or all blanks could never be read back: the library
// refuses it, and the tool says why before opening anything.
void RefuseBlankName(const std::string& name, const std::string& what) {
    if (name.find_first_not_of(' ') == std::string::npos) {
        throw Failure(what + " is empty or all blanks; give a real preference name");
    }
}

void WarnTrailingSpaces(const std::string& value) {
    if (!value.empty() && value.back() == ' ') {
        PrintWarning(
            "the value ends in spaces, which the database trims from single values; "
            "they are not stored");
    }
}

// The user name a level addresses, checked before the file is touched.
std::string NamedUser(const Level& level) {
    return level.kind == Level::Kind::kNamedUser ? EncodeUserOrThrow(level.userName, "--for")
                                                 : std::string();
}

// Upper-cases a to z, as the library does with every preference name.
std::string UpperName(std::string name) {
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
}

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

// Warns about exported rows whose text may have been cut to the bulk
// record. The bulk read gives no user names, so the full text can be checked
// only for a preference whose every value is company-wide: its company list
// then holds each value whole.
void WarnAboutCutRows(const std::vector<TransferRow>& rows) {
    std::size_t begin = 0;
    while (begin < rows.size()) {
        std::size_t end = begin;
        while (end < rows.size() && rows[end].id == rows[begin].id) ++end;
        const TransferRow& first = rows[begin];
        const std::string label =
            "preference " + std::to_string(first.id) + " " + Quoted(first.name);
        if (first.name.size() >= kBulkNameBytes) {
            PrintWarning(label + ": the name fills the " + std::to_string(kBulkNameBytes) +
                         "-byte name field of the bulk record and may have been cut; an import "
                         "of this file would store the cut name");
        } else {
            const auto filled = static_cast<std::size_t>(std::count_if(
                rows.begin() + static_cast<std::ptrdiff_t>(begin),
                rows.begin() + static_cast<std::ptrdiff_t>(end),
                [](const TransferRow& r) { return r.value.size() >= kBulkValueBytes; }));
            if (filled > 0) {
                std::vector<Util::TString<>> company;
                Util::Status read =
                    DBPreferences::GetCompanyDBPreference(ToTString(first.name), company);
                if (read.Succeeded() && company.size() == end - begin) {
                    const auto cut = static_cast<std::size_t>(std::count_if(
                        company.begin(), company.end(),
                        [](const Util::TString<>& v) { return v.length() > kBulkValueBytes; }));
                    if (cut > 0) {
                        PrintWarning(label + ": " + std::to_string(cut) + " value(s) longer than " +
                                     std::to_string(kBulkValueBytes) +
                                     " bytes were cut to fit the bulk record; an import of this "
                                     "file would store the cut text");
                    }
                } else {
                    PrintWarning(label + ": " + std::to_string(filled) + " value(s) fill the " +
                                 std::to_string(kBulkValueBytes) +
                                 "-byte value field of the bulk record and may have been cut "
                                 "(per-user values cannot be checked); an import of this file "
                                 "would store the cut text");
                }
            }
        }
        begin = end;
    }
}

// Checks imported rows against the bulk record, then merges the rows of one
// preference: the bulk write gives every value row of a preference the value
// of its record, and several records of one preference would leave the
// outcome to the database.
std::vector<TransferRow> PrepareImport(std::vector<TransferRow> rows, bool truncate) {
    std::size_t tooLong = 0;
    for (TransferRow& row : rows) {
        const std::string where = "line " + std::to_string(row.line) + ": ";
        RefuseNul(row.name, where + "the name");
        RefuseBlankName(row.name, where + "the name");
        RefuseNul(row.value, where + "the value");
        for (auto [text, limit, what] : {std::tuple{&row.name, kBulkNameBytes, "name"},
                                         std::tuple{&row.value, kBulkValueBytes, "value"}}) {
            if (text->size() <= limit) continue;
            const std::string message = where + "the " + what + " is " +
                                        std::to_string(text->size()) +
                                        " bytes; the bulk record holds " + std::to_string(limit);
            if (truncate) {
                PrintWarning(message + ": cut to " + std::to_string(limit) + " bytes");
                text->resize(limit);
            } else {
                PrintError("error: " + message);
                ++tooLong;
            }
        }
    }
    if (tooLong > 0) {
        throw Failure(std::to_string(tooLong) + " field(s) do not fit the bulk record (names " +
                      std::to_string(kBulkNameBytes) + ", values " +
                      std::to_string(kBulkValueBytes) +
                      " bytes); nothing was imported. Store long values with 'dmtavlin set', or "
                      "give --truncate to cut them");
    }

    std::vector<TransferRow> merged;
    std::map<std::string, std::size_t> byName;     // upper-cased name -> index in merged
    std::map<std::int32_t, std::size_t> nameOfId;  // id -> index in merged
    std::set<std::string> warned;
    for (TransferRow& row : rows) {
        const std::string key = UpperName(row.name);
        const std::string where = "line " + std::to_string(row.line) + ": ";
        auto [found, isNew] = byName.try_emplace(key, merged.size());
        if (row.id != kNewPreferenceId) {
            auto [idAt, idNew] = nameOfId.try_emplace(row.id, found->second);
            if (!idNew && idAt->second != found->second) {
                const TransferRow& other = merged[idAt->second];
                throw Failure(where + "preference_id " + std::to_string(row.id) + " is given to " +
                              Quoted(key) + " and, on line " + std::to_string(other.line) +
                              ", to " + Quoted(UpperName(other.name)) + "; nothing was imported");
            }
        }
        if (isNew) {
            merged.push_back(std::move(row));
            continue;
        }
        TransferRow& kept = merged[found->second];
        if (row.id != kNewPreferenceId && kept.id != kNewPreferenceId && row.id != kept.id) {
            throw Failure(where + Quoted(key) + " has preference_id " + std::to_string(row.id) +
                          " here and " + std::to_string(kept.id) + " on line " +
                          std::to_string(kept.line) + "; nothing was imported");
        }
        if (kept.id == kNewPreferenceId) kept.id = row.id;
        if (row.value != kept.value && warned.insert(key).second) {
            PrintWarning(where + Quoted(key) +
                         " appears again with another value; the bulk write "
                         "gives every value row of a preference one value, so the last one in "
                         "the file is kept");
        }
        kept.value = std::move(row.value);
    }
    return merged;
}

// Matches imported rows to the definitions the file already holds (those
// the bulk read sees: the ones with a value), because the bulk write creates a
// definition for every id it does not find, even when one of that name exists,
// and two definitions of one name leave the preference unreadable. A row with
// no id, or an id the file does not hold, takes the id of the stored
// definition of its name. Warns about each rename and refuses one that would
// give two definitions the same name.
void ResolveAgainstStored(std::vector<TransferRow>& rows, const std::vector<TransferRow>& stored) {
    std::map<std::int32_t, std::string> nameOfId;
    std::map<std::string, std::int32_t> idOfName;
    std::set<std::string> shared;  // names that several stored definitions carry
    for (const TransferRow& row : stored) {
        nameOfId.emplace(row.id, UpperName(row.name));
        // A name that fills the bulk record's field may have been cut.
        if (row.name.size() >= kBulkNameBytes) continue;
        auto [at, added] = idOfName.emplace(UpperName(row.name), row.id);
        if (!added && at->second != row.id) shared.insert(at->first);
    }
    for (TransferRow& row : rows) {
        const std::string key = UpperName(row.name);
        const std::string where = "line " + std::to_string(row.line) + ": ";
        const auto byName = idOfName.find(key);
        if (shared.count(key) != 0) {
            throw Failure(where + "the company file holds several definitions named " +
                          Quoted(key) + "; nothing was imported");
        }
        if (const auto byId = nameOfId.find(row.id); byId != nameOfId.end()) {
            const std::string& current = byId->second;
            const bool cut = current.size() >= kBulkNameBytes && key.rfind(current, 0) == 0;
            if (current == key || cut) continue;
            if (byName != idOfName.end()) {
                throw Failure(where + "renaming preference " + std::to_string(row.id) + " " +
                              Quoted(current) + " to " + Quoted(key) +
                              " would give two definitions that name (it is preference " +
                              std::to_string(byName->second) + "); nothing was imported");
            }
            PrintWarning(where + "renames preference " + std::to_string(row.id) + " " +
                         Quoted(current) + " to " + Quoted(key));
            continue;
        }
        if (byName != idOfName.end()) row.id = byName->second;
    }
    std::map<std::int32_t, const TransferRow*> rowOfId;
    for (const TransferRow& row : rows) {
        if (row.id == kNewPreferenceId) continue;
        auto [at, added] = rowOfId.emplace(row.id, &row);
        if (!added) {
            throw Failure("line " + std::to_string(row.line) + ": " + Quoted(UpperName(row.name)) +
                          " and " + Quoted(UpperName(at->second->name)) + " (line " +
                          std::to_string(at->second->line) + ") both address preference " +
                          std::to_string(row.id) + " of the company file; nothing was imported");
        }
    }
}

// Reads every imported preference back through the library: a definition the
// bulk read could not see (one without values) and a new one of the same name
// make the name ambiguous, which the read answers with a failure.
void VerifyImported(const std::vector<TransferRow>& rows, Diagnostics& diagnostics) {
    ProgressBar progress("checking", rows.size());
    std::size_t done = 0;
    for (const TransferRow& row : rows) {
        std::vector<Util::TString<>> values;
        diagnostics.Clear();
        Util::Status read = DBPreferences::GetCompanyDBPreference(ToTString(row.name), values);
        progress.Update(++done);
        if (read.Succeeded() || read.GetStatusCode() == kNoRowsCode) continue;
        progress.Finish();
        throw Failure("line " + std::to_string(row.line) + ": after the bulk write, " +
                      Quoted(UpperName(row.name)) + " cannot be read back (" +
                      DescribeStatus(read, &diagnostics) +
                      "); the company file probably holds a definition of that name "
                      "without values, which the bulk read cannot see: give it a value "
                      "with 'dmtavlin set' first. Nothing was imported");
    }
}

boost::shared_ptr<DBPreferenceTag> MakeTag(const TransferRow& row) {
    auto tag = boost::make_shared<DBPreferenceTag>();
    std::memset(tag.get(), 0, sizeof(DBPreferenceTag));
    tag->preference_id = row.id;
    std::memcpy(tag->preference_name, row.name.data(), row.name.size());
    std::memcpy(tag->preference_value, row.value.data(), row.value.size());
    return tag;
}

std::vector<TransferRow> ReadAllRows(Diagnostics& diagnostics) {
    std::vector<boost::shared_ptr<DBPreferenceTag>> prefs;
    diagnostics.Clear();
    Util::Status read = DBPreferences::BatchLoadCompanyDBPreference(prefs);
    if (read.Failed()) ThrowStatus(read, diagnostics);
    std::vector<TransferRow> rows;
    rows.reserve(prefs.size());
    for (const auto& tag : prefs) {
        TransferRow row;
        row.id = tag->preference_id;
        row.name.assign(tag->preference_name,
                        strnlen(tag->preference_name, sizeof tag->preference_name));
        row.value.assign(tag->preference_value,
                         strnlen(tag->preference_value, sizeof tag->preference_value));
        rows.push_back(std::move(row));
    }
    // The database gives no order; a fixed one makes exports comparable.
    // It usually gives this one already, which costs one pass to see.
    const auto before = [](const TransferRow& a, const TransferRow& b) {
        return std::tie(a.id, a.name, a.value) < std::tie(b.id, b.name, b.value);
    };
    if (!std::is_sorted(rows.begin(), rows.end(), before))
        std::sort(rows.begin(), rows.end(), before);
    return rows;
}

}  // namespace

void WriteStdout(std::string_view text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        throw Failure(std::string("cannot write to standard output: ") + std::strerror(errno));
    }
}

void RunInit(const GlobalOptions& options, Diagnostics& diagnostics) {
    Session::Create(options, diagnostics);
    PrintNote("created the company file " + options.shown);
}

void RunGet(const GlobalOptions& options, Diagnostics& diagnostics, const Level& level,
            const std::string& name) {
    RefuseBlankName(name, "the preference name");
    const std::string user = NamedUser(level);
    Session session(options, diagnostics, Access::kReadOnly);
    Util::TString<> value;
    Util::Status status = Util::Status::GetFailed();
    diagnostics.Clear();
    switch (level.kind) {
        case Level::Kind::kCompany:
            status = DBPreferences::GetCompanyDBPreference(ToTString(name), value);
            break;
        case Level::Kind::kUser:
            session.RequireUser("get --user");
            status = DBPreferences::GetUserDBPreference(ToTString(name), value);
            break;
        case Level::Kind::kNamedUser:
            status = DBPreferences::GetDBPreferenceForUser(ToTString(name), value, ToTString(user));
            break;
    }
    if (status.Failed()) ThrowStatus(status, diagnostics);
    WriteStdout(ToString(value) + "\n");
}

void RunSet(const GlobalOptions& options, Diagnostics& diagnostics, const Level& level,
            const std::string& name, const std::string& valueArgument) {
    RefuseBlankName(name, "the preference name");
    const std::string user = NamedUser(level);
    const std::string value =
        valueArgument == "-" ? ReadFd(STDIN_FILENO, "standard input") : valueArgument;
    RefuseNul(value, "the value");
    WarnTrailingSpaces(value);
    Session session(options, diagnostics);
    if (level.kind == Level::Kind::kUser) session.RequireUser("set --user");
    WriteTransaction transaction(session);
    Util::Status status = Util::Status::GetFailed();
    diagnostics.Clear();
    switch (level.kind) {
        case Level::Kind::kCompany:
            status = DBPreferences::SetCompanyDBPreference(ToTString(name), ToTString(value));
            break;
        case Level::Kind::kUser:
            status = DBPreferences::SetUserDBPreference(ToTString(name), ToTString(value));
            break;
        case Level::Kind::kNamedUser:
            status = DBPreferences::SetDBPreferenceForUser(ToTString(name), ToTString(value),
                                                           ToTString(user));
            break;
    }
    if (status.Failed()) {
        transaction.Abandon();
        ThrowStatus(status, diagnostics);
    }
    transaction.Commit();
}

void RunGetList(const GlobalOptions& options, Diagnostics& diagnostics, const Level& level,
                ListOutput output, const std::string& name) {
    RefuseBlankName(name, "the preference name");
    Session session(options, diagnostics, Access::kReadOnly);
    std::vector<Util::TString<>> values;
    diagnostics.Clear();
    Util::Status status = Util::Status::GetFailed();
    if (level.kind == Level::Kind::kUser) {
        session.RequireUser("get-list --user");
        status = DBPreferences::GetUserDBPreference(ToTString(name), values);
    } else {
        status = DBPreferences::GetCompanyDBPreference(ToTString(name), values);
    }
    if (status.Failed()) ThrowStatus(status, diagnostics);
    std::string out;
    if (output == ListOutput::kJson) {
        Json array = Json::array();
        std::size_t index = 0;
        for (const Util::TString<>& v : values) {
            ++index;
            std::string text = ToString(v);
            if (!IsValidUtf8(text)) {
                throw Failure("value " + std::to_string(index) +
                              " is not valid UTF-8, which JSON cannot carry; use -z for "
                              "NUL-separated output");
            }
            array.push_back(std::move(text));
        }
        out = array.dump(-1, ' ', /*ensure_ascii=*/false) + "\n";
    } else {
        const char separator = output == ListOutput::kNul ? '\0' : '\n';
        for (const Util::TString<>& v : values) {
            out.append(v.c_str(), v.length());
            out.push_back(separator);
        }
    }
    WriteStdout(out);
}

void RunSetList(const GlobalOptions& options, Diagnostics& diagnostics, const Level& level,
                const std::string& name, const std::vector<std::string>& values) {
    RefuseBlankName(name, "the preference name");
    std::vector<Util::TString<>> list;
    list.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i].size() > kMaxValueBytes) {
            throw Failure("value " + std::to_string(i + 1) + " is " +
                          std::to_string(values[i].size()) + " bytes; a value holds at most " +
                          std::to_string(kMaxValueBytes) + "; nothing was stored");
        }
        list.push_back(ToTString(values[i]));
    }
    Session session(options, diagnostics);
    if (level.kind == Level::Kind::kUser) session.RequireUser("set-list --user");
    WriteTransaction transaction(session);
    diagnostics.Clear();
    Util::Status status = level.kind == Level::Kind::kUser
                              ? DBPreferences::SetUserDBPreference(ToTString(name), list)
                              : DBPreferences::SetCompanyDBPreference(ToTString(name), list);
    if (status.Failed()) {
        transaction.Abandon();
        ThrowStatus(status, diagnostics);
    }
    transaction.Commit();
}

void RunPurge(const GlobalOptions& options, Diagnostics& diagnostics, const std::string& user) {
    EncodeUserOrThrow(user, "purge: the user");
    Session session(options, diagnostics);
    WriteTransaction transaction(session);
    diagnostics.Clear();
    DeleteAllDBPreferenceForUser(ToTString(user));
    // The purge answers nothing; a failure shows only as its message.
    if (const Util::Diagnostic* message = diagnostics.FindMessage(kPurgeFailedMessage)) {
        transaction.Abandon();
        const Util::Diagnostic* failed = nullptr;
        for (const Util::Diagnostic& d : diagnostics.records()) {
            if (d.kind == Util::Diagnostic::Kind::kReport && d.code < 0) failed = &d;
        }
        std::string text = failed != nullptr ? "error " + std::to_string(failed->code) + ": " +
                                                   failed->text + " (" + message->text + ")"
                                             : "error: " + message->text;
        if (const Util::Diagnostic* d = diagnostics.LastDatabaseError()) {
            text += " (SQLCODE " + std::to_string(d->code) + ": " + d->text + ")";
        }
        throw ToolError(kExitFailure, text);
    }
    const bool nothingStored = diagnostics.HasReportCode(kNoRecordCode);
    transaction.Commit();
    if (nothingStored)
        PrintNote("no values were stored for " + Quoted(user) + "; nothing to purge");
}

void RunStickyGet(const GlobalOptions& options, Diagnostics& diagnostics, const StickyId& id,
                  bool asBool, bool defaultValue) {
    Session session(options, diagnostics, Access::kReadOnly);
    session.RequireUser("sticky-get");
    diagnostics.Clear();
    std::string out;
    if (asBool) {
        const bool value = DBPreferences::GetStickyReportPreferenceBool(
            id.first.c_str(), id.second.c_str(), id.number, defaultValue);
        out = value ? "yes\n" : "no\n";
    } else {
        out = ToString(DBPreferences::GetStickyReportPreference(id.first.c_str(), id.second.c_str(),
                                                                id.number)) +
              "\n";
    }
    // The sticky read absorbs every failure; a setting never stored is its
    // ordinary empty answer, anything else is a failure to report.
    const Util::Diagnostic* report = diagnostics.LastReport(kGetScope);
    if (report == nullptr) throw Failure("the library reported no outcome of the sticky read");
    if (report->code < 0 && report->code != kNoRowsCode) {
        std::string text = "error " + std::to_string(report->code) + ": " + report->text;
        if (const Util::Diagnostic* d = diagnostics.LastDatabaseError()) {
            text += " (SQLCODE " + std::to_string(d->code) + ": " + d->text + ")";
        }
        throw ToolError(kExitFailure, text);
    }
    WriteStdout(out);
}

void RunStickySet(const GlobalOptions& options, Diagnostics& diagnostics, const StickyId& id,
                  bool asBool, bool boolValue, const std::string& value) {
    if (!asBool) WarnTrailingSpaces(value);
    Session session(options, diagnostics);
    session.RequireUser("sticky-set");
    WriteTransaction transaction(session);
    diagnostics.Clear();
    if (asBool) {
        DBPreferences::SetStickyReportPreferenceBool(id.first.c_str(), id.second.c_str(), id.number,
                                                     boolValue);
    } else {
        DBPreferences::SetStickyReportPreference(id.first.c_str(), id.second.c_str(), id.number,
                                                 value.c_str());
    }
    const Util::Diagnostic* report = diagnostics.LastReport(kSetScope);
    if (report == nullptr || report->code < 0) {
        transaction.Abandon();
        if (report == nullptr) throw Failure("the library reported no outcome of the sticky write");
        std::string text = "error " + std::to_string(report->code) + ": " + report->text;
        if (const Util::Diagnostic* d = diagnostics.LastDatabaseError()) {
            text += " (SQLCODE " + std::to_string(d->code) + ": " + d->text + ")";
        }
        throw ToolError(kExitFailure, text);
    }
    transaction.Commit();
}

void RunExport(const GlobalOptions& options, Diagnostics& diagnostics,
               const ExportOptions& exportOptions) {
    const bool toStdout = exportOptions.output.empty() || exportOptions.output == "-";
    const Format format = ChooseFormat(exportOptions.format, toStdout ? "" : exportOptions.output);
    Session session(options, diagnostics, Access::kReadOnly);
    std::vector<TransferRow> rows = ReadAllRows(diagnostics);
    WarnAboutCutRows(rows);
    std::string text;
    {
        ProgressBar progress("exporting", rows.size());
        text = format == Format::kJson ? FormatJson(rows, progress) : FormatCsv(rows, progress);
    }
    if (toStdout) {
        WriteStdout(text);
    } else {
        WriteFileAtomically(exportOptions.output, text);
    }
}

void RunImport(const GlobalOptions& options, Diagnostics& diagnostics,
               const ImportOptions& importOptions) {
    const std::string text = ReadInput(importOptions.input);
    const Format format =
        ChooseFormat(importOptions.format, importOptions.input == "-" ? "" : importOptions.input);
    std::vector<TransferRow> parsed = format == Format::kJson ? ParseJson(text) : ParseCsv(text);
    const std::size_t rowCount = parsed.size();
    std::vector<TransferRow> rows = PrepareImport(std::move(parsed), importOptions.truncate);

    Session session(options, diagnostics);
    WriteTransaction transaction(session);
    ResolveAgainstStored(rows, ReadAllRows(diagnostics));
    std::vector<boost::shared_ptr<DBPreferenceTag>> prefs;
    prefs.reserve(rows.size());
    ProgressBar progress("importing", rows.size());
    for (const TransferRow& row : rows) {
        prefs.push_back(MakeTag(row));
        progress.Update(prefs.size());
    }
    progress.Phase("writing " + std::to_string(rows.size()) + " rows...");
    diagnostics.Clear();
    Util::Status status = DBPreferences::BatchUpdateCompanyDBPreference(prefs);
    progress.Finish();
    if (status.Failed()) {
        transaction.Abandon();
        ThrowStatus(status, diagnostics, "nothing was imported");
    }
    VerifyImported(rows, diagnostics);
    const std::string counts =
        std::to_string(rowCount) + " row(s) as " + std::to_string(rows.size()) + " preference(s)";
    if (importOptions.dryRun) {
        transaction.Abandon();
        PrintNote("dry run: " + counts + " written and rolled back; nothing changed");
        return;
    }
    transaction.Commit();
    PrintNote("imported " + counts + " into " + options.shown);
}

void RunInfo(const GlobalOptions& options, Diagnostics& diagnostics, bool json) {
    Session session(options, diagnostics, Access::kReadOnly);
    const std::vector<TransferRow> rows = ReadAllRows(diagnostics);
    std::set<std::int32_t> ids;
    for (const TransferRow& row : rows) ids.insert(row.id);
    const char* engine = dbcl_engine_name(session.file().GetSQLCA());
    std::string location = options.shown;
    if (!options.server) {
        // The full path, shown as every location is (a password in it masked).
        std::error_code ignored;
        const std::string path =
            std::filesystem::absolute(options.location, ignored).lexically_normal().string();
        location.assign(path.size() + 64, '\0');
        location.resize(static_cast<std::size_t>(dbcl_display_location(
            path.c_str(), location.data(), static_cast<int>(location.size()))));
    }
    const char* user = session.file().GetCurrentUserName();
    Json info;
    info["location"] = location;
    info["engine"] = engine != nullptr ? engine : "unknown";
    info["user"] = user != nullptr ? user : "";
    info["definitions"] = ids.size();
    info["values"] = rows.size();
    if (json) {
        WriteStdout(info.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
        return;
    }
    std::string out;
    for (const auto& [key, item] : info.items()) {
        out += key + ": " + (item.is_string() ? item.get<std::string>() : item.dump()) + "\n";
    }
    WriteStdout(out);
}

}  // namespace dmtavlin
