// The commands of the dmtavlin tool. Each opens the company file, calls the
// preference library through its exported interface (DBPreferences and the
// flat exports), and turns the library's answer into output and an exit
// status. Writing commands hold one outer transaction, so that what they do
// lands entirely or not at all.
#include "commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "DBMgr/companyschema.h"
#include "DBMgr/location.h"
#include "DMTavlin/dbpreferences.h"
#include "DMTavlin/dmtavlin_flat.h"
#include "Util/platform.h"
#include "Util/tstring.h"
#include "bulk.h"
#include "files.h"
#include "names.h"
#include "terminal.h"
#include "transfer.h"
#include "unset.h"

namespace dmtavlin {

namespace {

using Json = nlohmann::ordered_json;

// What a single value holds.
constexpr std::size_t kMaxValueBytes = DBMgr::schema::kValueBytes;

// The outermost reporting scopes of the single-value service, whose reports
// tell how a sticky call (which gives no status back) ended.
constexpr const char kGetScope[] = "DBPreferences::GetDBPreference";
constexpr const char kSetScope[] = "DBPreferences::SetDBPreference";
// Looked for in the recorded messages by RunPurge, which gets no status back. It must match the
// library's wording, or a failed purge would be committed as a success.
constexpr const char kPurgeFailedMessage[] = "Delete Tavlin failed for user";
// RunStickyGet lets this one negative code through: it means the setting was never stored, which
// is an ordinary empty answer.
constexpr std::int32_t kNoRowsCode = -6018;
// Positive, so the sign tests for failure pass over it. RunPurge uses it to tell a purge that
// found nothing from one that removed values.
constexpr std::int32_t kNoRecordCode = 6042;

// The size goes along with the pointer, so the conversion does not depend on finding a terminator.
Util::TString<> ToTString(const std::string& text) {
    return Util::TString<>(text.data(), text.size());
}

std::string ToString(const Util::TString<>& text) {
    return std::string(text.c_str(), text.length());
}

// Has to run before any write, because its message promises that nothing was stored. The offset
// counts from zero: for the bytes a, b, NUL, c it reports offset 2.
void RefuseNul(const std::string& value, const std::string& what) {
    const std::size_t at = value.find('\0');
    if (at != std::string::npos) {
        throw Failure(what + " holds a NUL byte (at offset " + std::to_string(at) +
                      "), which a preference value cannot hold; nothing was stored");
    }
}

// Warns and leaves the value as it is; the command carries on. The empty test comes first because
// back() on an empty string is undefined.
void WarnTrailingSpaces(const std::string& value) {
    if (!value.empty() && value.back() == ' ') {
        PrintWarning(
            "the value ends in spaces, which the database trims from single values; "
            "they are not stored");
    }
}

// The user name a level addresses, checked before the file is touched.
std::string NamedUser(const Level& level) {
    // Empty for the other two kinds, so callers use the result only where the level is a named
    // user.
    return level.kind == Level::Kind::kNamedUser ? CheckedUser(level.userName, "--for")
                                                 : std::string();
}

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

// The name a sticky setting is stored under, checked as any name.
void CheckStickyName(const StickyId& id) {
    // The parts are joined with dots before the check, so the limits apply to the whole stored
    // name: parts A and B with number 3 are checked as REPORTS.STICKY.A.B.3.
    CheckPreferenceName(
        "REPORTS.STICKY." + id.first + "." + id.second + "." + std::to_string(id.number),
        "the sticky setting's name");
}

}  // namespace

// All command results go through here, so an active capture receives them in place of the
// process's standard output. Without one, a short write becomes a Failure, and a full disk or
// closed pipe does not pass as success.
void WriteStdout(std::string_view text) {
    if (OutputCapture* capture = ActiveCapture()) {
        capture->out.append(text);
        return;
    }
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        throw Failure(std::string("cannot write to standard output: ") + std::strerror(errno));
    }
}

void RunInit(const GlobalOptions& options, Diagnostics& diagnostics) {
    // Throws on failure, so the note below appears only once the file exists.
    Session::Create(options, diagnostics);
    PrintNote("created the company file " + options.shown);
}

void RunGet(const GlobalOptions& options, Diagnostics& diagnostics, const Level& level,
            const std::string& name) {
    CheckPreferenceName(name);
    const std::string user = NamedUser(level);
    // Opened only after the name and user have passed their checks, and kept in scope until the
    // library call returns, although that call is not handed the session.
    Session session(options, diagnostics, Access::kReadOnly);
    Util::TString<> value;
    // Starts as a failure, so a level the switch does not handle ends in an error and not in an
    // empty value printed as if it had been read.
    Util::Status status = Util::Status::GetFailed();
    diagnostics.Clear();
    switch (level.kind) {
        case Level::Kind::kCompany:
            status = DBPreferences::GetCompanyDBPreference(ToTString(name), value);
            break;
        case Level::Kind::kUser:
            SignedInUser(session, "get --user");
            status = DBPreferences::GetUserDBPreference(ToTString(name), value);
            break;
        case Level::Kind::kNamedUser:
            status = DBPreferences::GetDBPreferenceForUser(ToTString(name), value, ToTString(user));
            break;
    }
    // Comes before any output: a failed read prints nothing to standard output, not even an empty
    // line.
    if (status.Failed()) ThrowStatus(status, diagnostics);
    WriteStdout(ToString(value) + "\n");
}

void RunSet(const GlobalOptions& options, Diagnostics& diagnostics, const Level& level,
            const std::string& name, const std::string& valueArgument) {
    CheckPreferenceName(name);
    const std::string user = NamedUser(level);
    std::string value = valueArgument;
    // A lone dash means standard input, read under a guard that knows the limit of a single value.
    // To store a dash itself, pipe it in. The reading is done before the session opens, so the
    // company file is not held while input is awaited.
    if (valueArgument == "-") {
        ValueGuard guard(kMaxValueBytes, "standard input");
        value = ReadInput("-", guard);
    }
    RefuseNul(value, "the value");
    WarnTrailingSpaces(value);
    Session session(options, diagnostics);
    if (level.kind == Level::Kind::kUser) SignedInUser(session, "set --user");
    // Declared after the session, so it is destroyed first on every way out, exceptions included,
    // while the session still exists.
    WriteTransaction transaction(session);
    Util::Status status = Util::Status::GetFailed();
    // Records left from opening the session would otherwise mix with those of the call below, from
    // which ThrowStatus explains a failure.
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
        // The write is given up before the error is thrown; Commit is reached only with a status
        // that did not fail.
        transaction.Abandon();
        ThrowStatus(status, diagnostics);
    }
    transaction.Commit();
}

void RunGetList(const GlobalOptions& options, Diagnostics& diagnostics, const Level& level,
                ListOutput output, const std::string& name) {
    CheckPreferenceName(name);
    Session session(options, diagnostics, Access::kReadOnly);
    std::vector<Util::TString<>> values;
    diagnostics.Clear();
    Util::Status status = Util::Status::GetFailed();
    // Two levels are told apart here: any kind other than kUser reads the company's list, so a
    // caller must not pass a named user.
    if (level.kind == Level::Kind::kUser) {
        SignedInUser(session, "get-list --user");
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
            // Raised before use, so the message counts values from 1.
            ++index;
            std::string text = ToString(v);
            // Checked here because dump() throws its own exception on invalid UTF-8; this way the
            // user learns which value it is and that -z can still print it. As the output is
            // gathered first, a bad third value leaves no half-written array behind.
            if (!IsValidUtf8(text)) {
                throw Failure("value " + std::to_string(index) +
                              " is not valid UTF-8, which JSON cannot carry; use -z for "
                              "NUL-separated output");
            }
            array.push_back(std::move(text));
        }
        out = array.dump(-1, ' ', /*ensure_ascii=*/false) + "\n";
    } else {
        // Ends each value, the last one too: a and b give "a\nb\n". An empty list therefore prints
        // nothing, while a list of one empty value prints one separator. In JSON the two are []
        // and [""].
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
    CheckPreferenceName(name);
    std::vector<Util::TString<>> list;
    list.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Each value is measured before the session opens, so one oversized value stops the
        // command with the stored list untouched. A value of exactly the limit passes.
        if (values[i].size() > kMaxValueBytes) {
            throw Failure("value " + std::to_string(i + 1) + " is " +
                          std::to_string(values[i].size()) + " bytes; a value holds at most " +
                          std::to_string(kMaxValueBytes) + "; nothing was stored");
        }
        list.push_back(ToTString(values[i]));
    }
    Session session(options, diagnostics);
    if (level.kind == Level::Kind::kUser) SignedInUser(session, "set-list --user");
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

void RunUnset(const GlobalOptions& options, Diagnostics& diagnostics, const Level& level,
              const std::string& name) {
    CheckPreferenceName(name);
    const std::string named = NamedUser(level);
    // A named user's values are the user's own once signed in as that user.
    GlobalOptions signedIn = options;
    if (level.kind == Level::Kind::kNamedUser) signedIn.user = level.userName;
    // Opened with the copied options, so for a named user SignedInUser and UnsetPreference work on
    // that user and not on the one in the caller's options.
    Session session(signedIn, diagnostics);
    // True for a named user as well, who by now is simply the signed-in user.
    const bool userLevel = level.kind != Level::Kind::kCompany;
    const std::string user = userLevel ? SignedInUser(session, "unset --user") : std::string();
    const UnsetOutcome outcome = UnsetPreference(session, diagnostics, userLevel, name);
    // Removing nothing is not an error: the command says so and returns normally.
    if (outcome.removed == 0) {
        PrintNote(Quoted(name) + " holds no " +
                  (userLevel ? "value for " + Quoted(user) : std::string("company-wide value")) +
                  "; nothing was removed");
    }
}

void RunPurge(const GlobalOptions& options, Diagnostics& diagnostics, const std::string& user) {
    CheckedUser(user, "purge: the user");
    Session session(options, diagnostics);
    WriteTransaction transaction(session);
    // The outcome is read entirely from the records, so an old message left here would be mistaken
    // for this purge's failure.
    diagnostics.Clear();
    DeleteAllDBPreferenceForUser(ToTString(user));
    // The purge answers nothing; a failure shows only as its message.
    if (const Util::Diagnostic* message = diagnostics.FindMessage(kPurgeFailedMessage)) {
        transaction.Abandon();
        const Util::Diagnostic* failed = nullptr;
        // No break, so the last negative report wins. If there is none, the message below is built
        // from the purge's own text alone.
        for (const Util::Diagnostic& d : diagnostics.records()) {
            if (d.kind == Util::Diagnostic::Kind::kReport && d.code < 0) failed = &d;
        }
        std::string text = failed != nullptr ? "error " + std::to_string(failed->code) + ": " +
                                                   failed->text + " (" + message->text + ")"
                                             : "error: " + message->text;
        if (const Util::Diagnostic* d = diagnostics.LastDatabaseError()) {
            text += " (" + DescribeDatabaseError(*d) + ")";
        }
        throw ToolError(kExitFailure, text);
    }
    // Taken before Commit, so it reflects what the purge itself reported and nothing the commit
    // may add.
    const bool nothingStored = diagnostics.HasReportCode(kNoRecordCode);
    transaction.Commit();
    if (nothingStored)
        PrintNote("no values were stored for " + Quoted(user) + "; nothing to purge");
}

void RunStickyGet(const GlobalOptions& options, Diagnostics& diagnostics, const StickyId& id,
                  bool asBool, bool defaultValue) {
    CheckStickyName(id);
    Session session(options, diagnostics, Access::kReadOnly);
    SignedInUser(session, "sticky-get");
    // Makes sure that the report looked up below belongs to this read and not to earlier work on
    // the session.
    diagnostics.Clear();
    std::string out;
    // The answer is only held here, since the getter returns a value even when the read failed; it
    // is printed after the report has been examined.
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
    // Zero, positive codes and kNoRowsCode go on to the output; any other negative code, such as
    // -1, ends in an error.
    if (report->code < 0 && report->code != kNoRowsCode) {
        std::string text = "error " + std::to_string(report->code) + ": " + report->text;
        if (const Util::Diagnostic* d = diagnostics.LastDatabaseError()) {
            text += " (" + DescribeDatabaseError(*d) + ")";
        }
        throw ToolError(kExitFailure, text);
    }
    WriteStdout(out);
}

void RunStickySet(const GlobalOptions& options, Diagnostics& diagnostics, const StickyId& id,
                  bool asBool, bool boolValue, const std::string& value) {
    CheckStickyName(id);
    // A yes/no setting is written from boolValue and ignores the text, so there are no trailing
    // spaces to warn about.
    if (!asBool) WarnTrailingSpaces(value);
    Session session(options, diagnostics);
    SignedInUser(session, "sticky-set");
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
    // Stricter than the read: no negative code is excused, and a missing report counts as failure
    // too, because a write with no known outcome must not be committed.
    if (report == nullptr || report->code < 0) {
        transaction.Abandon();
        if (report == nullptr) throw Failure("the library reported no outcome of the sticky write");
        std::string text = "error " + std::to_string(report->code) + ": " + report->text;
        if (const Util::Diagnostic* d = diagnostics.LastDatabaseError()) {
            text += " (" + DescribeDatabaseError(*d) + ")";
        }
        throw ToolError(kExitFailure, text);
    }
    transaction.Commit();
}

void RunExport(const GlobalOptions& options, Diagnostics& diagnostics,
               const ExportOptions& exportOptions) {
    const bool toStdout = exportOptions.output.empty() || exportOptions.output == "-";
    // With standard output there is no file name for the choice of format to go by, so an empty
    // one is passed.
    const Format format = ChooseFormat(exportOptions.format, toStdout ? "" : exportOptions.output);
    Session session(options, diagnostics, Access::kReadOnly);
    std::string text;
    {
        ProgressBar progress("exporting", ProgressBar::kUnknownTotal);
        // The whole text is built before the output file is touched, so a failing export does not
        // leave a partly written one.
        text = ExportText(
            diagnostics, format, [](const std::string& w) { PrintWarning(w); }, progress);
        if (!toStdout) progress.Phase("writing " + exportOptions.output + "...");
        if (toStdout) {
            // The bar is ended before the data is written, so the two do not mix on a terminal.
            progress.Finish();
            WriteStdout(text);
        } else {
            WriteOutputFile(exportOptions.output, text);
        }
    }
}

void RunImport(const GlobalOptions& options, Diagnostics& diagnostics,
               const ImportOptions& importOptions) {
    const Format format =
        ChooseFormat(importOptions.format, importOptions.input == "-" ? "" : importOptions.input);
    std::vector<TransferRow> rows;
    {
        // Reading and parsing finish before the session opens, so malformed input is turned away
        // without touching the company file. The block also frees the raw text, leaving just the
        // rows for the import.
        BulkFileGuard guard(format == Format::kJson, importOptions.truncate);
        const std::string text = ReadInput(importOptions.input, guard);
        rows = format == Format::kJson ? ParseJson(text) : ParseCsv(text);
    }

    ImportSettings settings;
    settings.truncate = importOptions.truncate;
    settings.merge = importOptions.merge;
    settings.force = importOptions.force;
    settings.dryRun = importOptions.dryRun;
    Session session(options, diagnostics);
    ImportOutcome outcome;
    {
        // Takes the row count now, because the rows are moved away in the next statement; the
        // counts reported afterwards come from the outcome.
        ProgressBar progress("importing", rows.size());
        outcome = ImportRows(
            session, diagnostics, std::move(rows), settings,
            [](const std::string& w) { PrintWarning(w); }, progress);
    }
    const std::string counts = std::to_string(outcome.rows) + " row(s) as " +
                               std::to_string(outcome.preferences) + " preference(s)";
    if (importOptions.dryRun) {
        PrintNote("dry run: " + counts + " written and rolled back; nothing changed");
    } else {
        PrintNote("imported " + counts + " into " + options.shown);
    }
}

void RunInfo(const GlobalOptions& options, Diagnostics& diagnostics, bool json) {
    Session session(options, diagnostics, Access::kReadOnly);
    const std::vector<TransferRow> rows = ReadAllRows(diagnostics);
    std::set<std::int32_t> ids;
    // One id can have several rows, and the set counts it once: ids 7, 7 and 9 make 2 definitions
    // and 3 values.
    for (const TransferRow& row : rows) ids.insert(row.id);
    const char* engine = DBMgr::EngineName(session.file());
    std::string location = options.shown;
    if (!options.server) {
        // The full path, shown as every location is (a password in it masked).
        location = DBMgr::DisplayLocation(Util::platform::AbsolutePath(options.location));
    }
    const char* user = session.file().GetCurrentUserName();
    Json info;
    info["location"] = location;
    info["engine"] = engine != nullptr ? engine : "unknown";
    info["user"] = user != nullptr ? user : "";
    info["definitions"] = ids.size();
    info["values"] = rows.size();
    if (json) {
        // Bytes that are not valid UTF-8 are replaced here, where the default handler would throw,
        // so a strange path or user name cannot make the command fail.
        WriteStdout(info.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
        return;
    }
    std::string out;
    // Follows the order of insertion, which ordered_json keeps. Strings are taken raw because
    // dump() would put quotes around them; numbers go through dump(), giving a line such as
    // "values: 3".
    for (const auto& [key, item] : info.items()) {
        out += key + ": " + (item.is_string() ? item.get<std::string>() : item.dump()) + "\n";
    }
    WriteStdout(out);
}

}  // namespace dmtavlin
