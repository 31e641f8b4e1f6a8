// The operations on one preference at a time, through the preference
// library's exported interface (DBPreferences and the flat exports), and the
// bulk transfer (bulk.h); see operations.h.
#include "operations.h"

#include <set>

#include "DBMgr/companyschema.h"
#include "DBMgr/location.h"
#include "DMTavlin/dbpreferences.h"
#include "DMTavlin/dmtavlin_flat.h"
#include "Util/platform.h"
#include "Util/tstring.h"
#include "bulk.h"
#include "files.h"
#include "names.h"
#include "operation_support.h"
#include "transfer.h"
#include "unset.h"

namespace dmtavlin {

namespace {

using detail::Open;
using detail::Progress;

// What a single value holds.
constexpr std::size_t kMaxValueBytes = DBMgr::schema::kValueBytes;

// The outermost reporting scopes of the single-value service, whose reports
// tell how a sticky call (which gives no status back) ended.
constexpr const char kGetScope[] = "DBPreferences::GetDBPreference";
constexpr const char kSetScope[] = "DBPreferences::SetDBPreference";
// Purge looks for this text among the diagnostics, and finding it is its only sign of failure. If
// the text differed from the library's message, a failed purge would be committed as a success.
constexpr const char kPurgeFailedMessage[] = "Delete Tavlin failed for user";
// The answer for a level without a value. GetValue may replace it by the caller's default,
// ReadSticky accepts it as an ordinary outcome, and ThrowAtLevel explains it.
constexpr std::int32_t kNoRowsCode = -6018;
// The answer when a single-value call meets a list; ThrowAtLevel then counts the rows and points
// to the list commands.
constexpr std::int32_t kManyRowsCode = -6218;
// Positive, so it is no failure: Purge uses it only to say that nothing was stored for the user.
constexpr std::int32_t kNoRecordCode = 6042;

// The length is passed along, so the end of the text is not searched for by its terminator.
Util::TString<> ToTString(const std::string& text) {
    return Util::TString<>(text.data(), text.size());
}

std::string ToString(const Util::TString<>& text) {
    return std::string(text.c_str(), text.length());
}

// The offset counts from zero: for the bytes a, b, NUL, c the message says offset 2.
void RefuseNul(const std::string& value, const std::string& what) {
    const std::size_t at = value.find('\0');
    if (at != std::string::npos) {
        throw Failure(what + " holds a NUL byte (at offset " + std::to_string(at) +
                      "), which a preference value cannot hold; nothing was stored");
    }
}

// Only warns; the value goes on to the library unchanged. The test for an empty value must come
// first, because back() on an empty string is undefined.
void WarnTrailingSpaces(Context& context, const std::string& value) {
    if (!value.empty() && value.back() == ' ') {
        context.feedback.Warning(
            "the value ends in spaces, which the database trims from single values; "
            "they are not stored");
    }
}

// The user name a level addresses, checked before the file is touched.
std::string NamedUser(const Level& level) {
    // Throws for a bad name; for the other two kinds it answers an empty string, which stands for
    // "no user named". Several callers want only the check and drop the result.
    return level.kind == Level::Kind::kNamedUser ? CheckedUser(level.userName, "--for")
                                                 : std::string();
}

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

// The name a sticky setting is stored under, checked as any name.
void CheckStickyName(const StickyId& id) {
    // For first "SALES", second "SUMMARY" and number 3 the name is
    // "REPORTS.STICKY.SALES.SUMMARY.3". The fixed parts mean it can never be blank, so only the
    // width can be refused. The library is given the three parts separately, not this string.
    CheckPreferenceName(
        "REPORTS.STICKY." + id.first + "." + id.second + "." + std::to_string(id.number),
        "the sticky setting's name");
}

// The failure of a call that answers no status, from its last report.
[[noreturn]] void ThrowReport(const Util::Diagnostic& report, const Diagnostics& diagnostics) {
    std::string text = "error " + std::to_string(report.code) + ": " + report.text;
    if (const Util::Diagnostic* d = diagnostics.LastDatabaseError()) {
        text += " (" + DescribeDatabaseError(*d) + ")";
    }
    // The report's code travels in the error as well as in the text, so a caller can act on the
    // number without reading the message.
    throw ToolError(ToolError::Kind::kFailure, report.code, text);
}

// `text` shortened for a message.
std::string Shown(const std::string& text) {
    // Counted in bytes, and used for values in messages about a wrong type.
    constexpr std::size_t kShown = 40;
    return text.size() <= kShown ? text : text.substr(0, kShown) + "...";
}

// The stored user of a level (nullopt: the company's), as messages and the
// store's rows name it.
struct LevelOwner {
    // Whether this is set, not the kind of level, decides between the user and the company calls
    // in GetList, SetList and Unset.
    std::optional<std::string> user;

    std::string Words() const {
        return user ? "the level of user " + Quoted(*user) : std::string("the company level");
    }
};

// The owner of `level` once `session` is open (the signed-in user for
// kUser, whose absence is a usage error naming `command`).
LevelOwner OwnerOf(const Session& session, const Level& level, const char* command) {
    // The signed-in user is known only from an open session, so this kind cannot be checked
    // earlier as NamedUser checks the others. The company level breaks out of the switch and
    // answers an owner without a user.
    switch (level.kind) {
        case Level::Kind::kUser:
            return {SignedInUser(session, command)};
        case Level::Kind::kNamedUser:
            return {CheckedUser(level.userName, "--for")};
        case Level::Kind::kCompany:
            break;
    }
    return {};
}

// A failure of a single read or write, with what the level holds when the
// library answered that it holds no value or a list.
[[noreturn]] void ThrowAtLevel(const ToolError& failure, Session& session, const std::string& name,
                               const LevelOwner& owner) {
    // The code and message of the failure are kept and the explanation is added as a separate last
    // part. The name is shown in upper case, so "color" appears as 'COLOR'.
    const std::string what = Quoted(UpperName(name));
    if (failure.code() == kNoRowsCode) {
        throw ToolError(ToolError::Kind::kFailure, failure.code(), failure.message(),
                        "(" + what + " holds no value at " + owner.Words() + ")");
    }
    if (failure.code() == kManyRowsCode) {
        // Reads the level again through the session that is still open, to tell the number: three
        // stored rows give "holds 3 values at the company level".
        const std::size_t rows = detail::StoredRows(session, name, owner.user).size();
        throw ToolError(ToolError::Kind::kFailure, failure.code(), failure.message(),
                        "(" + what + " holds " + std::to_string(rows) + " values at " +
                            owner.Words() + ": use get-list / set-list, or unset it first)");
    }
    // This throws a copy of type ToolError, so a derived type would be lost on the way. That is
    // why SetValue lets a ConflictError pass before it calls this method.
    throw failure;
}

// Runs a library write in the outer transaction of `session`: all of it, or
// (when the write answers a failure) nothing.
template <typename Write>
void WriteInTransaction(Context& context, Session& session, Write write) {
    // The transaction opens before `write` runs, so a check made inside `write` and the change
    // after it belong together. An exception out of `write` skips Commit.
    WriteTransaction transaction(session);
    // Cleared so that a failure below is explained by this write's own reports and not by those of
    // an earlier call.
    context.diagnostics.Clear();
    const Util::Status status = write();
    if (status.Failed()) {
        // The transaction is given up before the throw, while the diagnostics already hold what
        // ThrowStatus is going to quote.
        transaction.Abandon();
        ThrowStatus(status, context.diagnostics);
    }
    transaction.Commit();
}

}  // namespace

// Makes the checks that need no company file, so a bad target can be refused before one is opened.
// For Level::Kind::kUser only the preference name is checked, since the signed-in user is not
// known yet.
void CheckTarget(const Level& level, const std::string& name) {
    CheckPreferenceName(name);
    NamedUser(level);
}

void Init(Context& context) {
    Session::Create(context.options, context.diagnostics);
    context.feedback.Note("created the company file " + context.options.shown);
}

namespace {

Util::Status ReadSingle(const Level& level, const std::string& name, const LevelOwner& owner,
                        Util::TString<>& value) {
    switch (level.kind) {
        case Level::Kind::kUser:
            return DBPreferences::GetUserDBPreference(ToTString(name), value);
        case Level::Kind::kNamedUser:
            return DBPreferences::GetDBPreferenceForUser(ToTString(name), value,
                                                         ToTString(*owner.user));
        case Level::Kind::kCompany:
            break;
    }
    return DBPreferences::GetCompanyDBPreference(ToTString(name), value);
}

// `text` in the canonical form of `type`, or the failure naming what is stored.
std::string Typed(ValueType type, const std::string& text, const std::string& name,
                  const LevelOwner& owner) {
    // A stored text need not fit the type asked for now, so it is checked on reading too. A
    // mismatch is a Failure because the store holds the wrong text; TypedInput throws a UsageError
    // because the caller gave it.
    std::optional<std::string> typed = Canonical(type, text);
    if (!typed) {
        throw Failure(Quoted(UpperName(name)) + " holds " + Quoted(Shown(text)) + " at " +
                      owner.Words() + ", which is not of type " + ValueTypeName(type) + " (" +
                      ValueTypeRule(type) + ")");
    }
    return *typed;
}

// `text` in the canonical form of `type`, or the usage error naming `what`.
std::string TypedInput(ValueType type, const std::string& text, const std::string& what) {
    std::optional<std::string> typed = Canonical(type, text);
    if (!typed) {
        throw UsageError(what + " " + Quoted(Shown(text)) + " is not of type " +
                         ValueTypeName(type) + ": " + ValueTypeRule(type));
    }
    return *typed;
}

}  // namespace

std::string GetValue(Context& context, const Level& level, const std::string& name,
                     const GetOptions& options) {
    CheckPreferenceName(name);
    NamedUser(level);
    // The default is brought into canonical form before the file is opened, so a default of the
    // wrong type is refused even when a stored value would have made it unnecessary.
    const std::optional<std::string> fallback =
        options.fallback ? std::optional(TypedInput(options.type, *options.fallback, "the default"))
                         : std::nullopt;
    Session session = Open(context, Access::kReadOnly);
    const LevelOwner owner = OwnerOf(session, level, "get --user");
    Util::TString<> value;
    context.diagnostics.Clear();
    const Util::Status status = ReadSingle(level, name, owner, value);
    if (status.Failed()) {
        // Only a missing value is replaced by the default. A list at that level, or a database
        // failure, is still reported although a default was given.
        if (fallback && status.GetStatusCode() == kNoRowsCode) return *fallback;
        // ThrowStatus is used to turn the status into a ToolError, which is caught at once so that
        // ThrowAtLevel can add what the level holds.
        try {
            ThrowStatus(status, context.diagnostics);
        } catch (const ToolError& failure) {
            ThrowAtLevel(failure, session, name, owner);
        }
    }
    return Typed(options.type, ToString(value), name, owner);
}

void SetValue(Context& context, const Level& level, const std::string& name,
              const std::string& given, const Expected& expected, ValueType type) {
    CheckPreferenceName(name);
    const std::string user = NamedUser(level);
    // The canonical form is what gets stored, so the checks that follow look at `value` and not at
    // `given`. All of them run before the file is opened.
    const std::string value = TypedInput(type, given, "VALUE");
    RefuseNul(value, "the value");
    WarnTrailingSpaces(context, value);
    Session session = Open(context);
    const LevelOwner owner = OwnerOf(session, level, "set --user");
    try {
        WriteInTransaction(context, session, [&] {
            // Runs first inside the transaction, so a conflict leaves this lambda before anything
            // is written.
            detail::CheckExpected(session, name, owner.user, expected);
            switch (level.kind) {
                case Level::Kind::kUser:
                    return DBPreferences::SetUserDBPreference(ToTString(name), ToTString(value));
                case Level::Kind::kNamedUser:
                    return DBPreferences::SetDBPreferenceForUser(ToTString(name), ToTString(value),
                                                                 ToTString(user));
                case Level::Kind::kCompany:
                    break;
            }
            return DBPreferences::SetCompanyDBPreference(ToTString(name), ToTString(value));
        });
    } catch (const ConflictError&) {
        // A conflict must reach the caller with its own type, so this handler stands before the
        // one for ToolError.
        throw;
    } catch (const ToolError& failure) {
        ThrowAtLevel(failure, session, name, owner);
    }
}

std::vector<std::string> GetList(Context& context, const Level& level, const std::string& name) {
    CheckPreferenceName(name);
    NamedUser(level);
    Session session = Open(context, Access::kReadOnly);
    const LevelOwner owner = OwnerOf(session, level, "get-list --user");
    std::vector<Util::TString<>> values;
    context.diagnostics.Clear();
    // The list calls take no user name, so the owner's rows are reached by acting for that user.
    // For the signed-in user this addresses the same name again; for the company level the lambda
    // simply runs.
    const Util::Status status = detail::OnBehalfOf(session, owner.user, [&] {
        return owner.user ? DBPreferences::GetUserDBPreference(ToTString(name), values)
                          : DBPreferences::GetCompanyDBPreference(ToTString(name), values);
    });
    if (status.Failed()) ThrowStatus(status, context.diagnostics);
    std::vector<std::string> out;
    out.reserve(values.size());
    for (const Util::TString<>& v : values) out.push_back(ToString(v));
    return out;
}

void SetList(Context& context, const Level& level, const std::string& name,
             const std::vector<std::string>& values, const Expected& expected) {
    CheckPreferenceName(name);
    NamedUser(level);
    std::vector<Util::TString<>> list;
    list.reserve(values.size());
    // Every value is checked before the session opens, so one that is too long stops the whole
    // list. The message counts from one: values[0] is "value 1".
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i].size() > kMaxValueBytes) {
            throw Failure("value " + std::to_string(i + 1) + " is " +
                          std::to_string(values[i].size()) + " bytes; a value holds at most " +
                          std::to_string(kMaxValueBytes) + "; nothing was stored");
        }
        list.push_back(ToTString(values[i]));
    }
    Session session = Open(context);
    const LevelOwner owner = OwnerOf(session, level, "set-list --user");
    // The transaction encloses the acting: OnBehalfOf returns to the signed-in user before Commit
    // is reached, and a failure to return throws, so nothing is committed. CheckExpected needs no
    // acting, as it is told the user.
    WriteInTransaction(context, session, [&] {
        detail::CheckExpected(session, name, owner.user, expected);
        return detail::OnBehalfOf(session, owner.user, [&] {
            return owner.user ? DBPreferences::SetUserDBPreference(ToTString(name), list)
                              : DBPreferences::SetCompanyDBPreference(ToTString(name), list);
        });
    });
}

std::size_t Unset(Context& context, const Level& level, const std::string& name,
                  const Expected& expected) {
    CheckPreferenceName(name);
    NamedUser(level);
    Session session = Open(context);
    const LevelOwner owner = OwnerOf(session, level, "unset --user");
    // No transaction is opened here. The conflict check is handed over as a callback so that
    // UnsetPreference can run it at the right moment of its own write.
    const UnsetOutcome outcome = detail::OnBehalfOf(session, owner.user, [&] {
        return UnsetPreference(session, context.diagnostics, owner.user.has_value(), name,
                               [&] { detail::CheckExpected(session, name, owner.user, expected); });
    });
    // Removing nothing is no error: the caller gets 0 and a note, and a hint follows in case the
    // name was meant as a prefix.
    if (outcome.removed == 0) {
        context.feedback.Note(
            Quoted(name) + " holds no " +
            (owner.user ? "value for " + Quoted(*owner.user) : std::string("company-wide value")) +
            "; nothing was removed");
        detail::NoteWholeNames(context, name, session.file());
    }
    return outcome.removed;
}

void Purge(Context& context, const std::string& user) {
    CheckedUser(user, "purge: the user");
    Session session = Open(context);
    WriteTransaction transaction(session);
    Diagnostics& diagnostics = context.diagnostics;
    // The diagnostics are the only result of the purge, so a message left by an earlier call would
    // be taken for a failure of this one.
    diagnostics.Clear();
    DeleteAllDBPreferenceForUser(ToTString(user));
    // The purge answers nothing; a failure shows only as its message.
    if (const Util::Diagnostic* message = diagnostics.FindMessage(kPurgeFailedMessage)) {
        transaction.Abandon();
        // Ends up at the last report with a negative code, as each match replaces the one before:
        // codes -10, 5, -20 leave -20. When there is none, the text uses the message alone and the
        // error carries no code.
        const Util::Diagnostic* failed = nullptr;
        for (const Util::Diagnostic& d : diagnostics.records()) {
            if (d.kind == Util::Diagnostic::Kind::kReport && d.code < 0) failed = &d;
        }
        std::string text = failed != nullptr ? "error " + std::to_string(failed->code) + ": " +
                                                   failed->text + " (" + message->text + ")"
                                             : "error: " + message->text;
        if (const Util::Diagnostic* d = diagnostics.LastDatabaseError()) {
            text += " (" + DescribeDatabaseError(*d) + ")";
        }
        throw ToolError(
            ToolError::Kind::kFailure,
            failed != nullptr ? std::optional<std::int32_t>(failed->code) : std::nullopt, text);
    }
    // A user without stored values is a success: the transaction is still committed, and only the
    // note tells the difference.
    const bool nothingStored = diagnostics.HasReportCode(kNoRecordCode);
    transaction.Commit();
    if (nothingStored) {
        context.feedback.Note("no values were stored for " + Quoted(user) + "; nothing to purge");
    }
}

namespace {

// The stored user whose sticky setting a call addresses: `forUser`, or the
// signed-in user (a usage error naming `command` when nobody is).
std::optional<std::string> StickyOwner(const Session& session,
                                       const std::optional<std::string>& forUser,
                                       const char* command) {
    // A nullopt from here means "the signed-in user", not the company level as in LevelOwner. It
    // makes OnBehalfOf run the call directly, and SignedInUser is called only for the errors it
    // throws.
    if (forUser) return CheckedUser(*forUser, "the user");
    SignedInUser(session, command);
    return std::nullopt;  // the signed-in user, addressed as it is
}

// Runs a sticky read as the signed-in user (or on its behalf for `forUser`)
// and judges how it ended: the sticky read absorbs every failure; a setting
// never stored is its ordinary empty answer, anything else is a failure to report.
template <typename Read>
auto ReadSticky(Context& context, const StickyId& id, const std::optional<std::string>& forUser,
                Read read) {
    CheckStickyName(id);
    Session session = Open(context, Access::kReadOnly);
    const std::optional<std::string> owner = StickyOwner(session, forUser, "sticky-get");
    // Without this, LastReport could find the outcome of an earlier call and judge this read by
    // it.
    context.diagnostics.Clear();
    // `read` must return a value, a string or a bool here, which is held until the report has been
    // judged.
    auto value = detail::OnBehalfOf(session, owner, read);
    const Util::Diagnostic* report = context.diagnostics.LastReport(kGetScope);
    if (report == nullptr) throw Failure("the library reported no outcome of the sticky read");
    // Codes of zero and above pass, and so does kNoRowsCode; the value returned is then whatever
    // the library answered for a setting that was never stored.
    if (report->code < 0 && report->code != kNoRowsCode) ThrowReport(*report, context.diagnostics);
    return value;
}

// Runs a sticky write as ReadSticky runs a read, in one transaction, judged
// by its last report.
template <typename Write>
void WriteSticky(Context& context, const StickyId& id, const std::optional<std::string>& forUser,
                 Write write) {
    CheckStickyName(id);
    Session session = Open(context);
    const std::optional<std::string> owner = StickyOwner(session, forUser, "sticky-set");
    // Opened outside OnBehalfOf, so the signed-in user is addressed again before the outcome is
    // judged and the transaction ends.
    WriteTransaction transaction(session);
    context.diagnostics.Clear();
    detail::OnBehalfOf(session, owner, write);
    const Util::Diagnostic* report = context.diagnostics.LastReport(kSetScope);
    // A missing report counts as a failure, since nothing then shows that the write took place.
    // Both cases give up the transaction before they throw.
    if (report == nullptr || report->code < 0) {
        transaction.Abandon();
        if (report == nullptr) throw Failure("the library reported no outcome of the sticky write");
        ThrowReport(*report, context.diagnostics);
    }
    transaction.Commit();
}

}  // namespace

std::string StickyGet(Context& context, const StickyId& id,
                      const std::optional<std::string>& forUser) {
    // The answer is turned into a std::string inside the lambda, while the call still acts for
    // `forUser`.
    return ReadSticky(context, id, forUser, [&] {
        return ToString(DBPreferences::GetStickyReportPreference(id.first.c_str(),
                                                                 id.second.c_str(), id.number));
    });
}

bool StickyGetBool(Context& context, const StickyId& id, bool defaultValue) {
    // The default goes to the library, which answers it in its own way; ReadSticky does not
    // replace the value itself. With no user passed, the setting read is the signed-in user's.
    return ReadSticky(context, id, std::nullopt, [&] {
        return DBPreferences::GetStickyReportPreferenceBool(id.first.c_str(), id.second.c_str(),
                                                            id.number, defaultValue);
    });
}

void StickySet(Context& context, const StickyId& id, const std::string& value,
               const std::optional<std::string>& forUser) {
    // WriteSticky checks the name again; it is checked here first so that a refused name brings no
    // warning about trailing spaces before it.
    CheckStickyName(id);
    WarnTrailingSpaces(context, value);
    WriteSticky(context, id, forUser, [&] {
        DBPreferences::SetStickyReportPreference(id.first.c_str(), id.second.c_str(), id.number,
                                                 value.c_str());
    });
}

void StickySetBool(Context& context, const StickyId& id, bool value) {
    WriteSticky(context, id, std::nullopt, [&] {
        DBPreferences::SetStickyReportPreferenceBool(id.first.c_str(), id.second.c_str(), id.number,
                                                     value);
    });
}

std::string Export(Context& context, const ExportRequest& request) {
    // An empty output and "-" both hand the text back to the caller. ChooseFormat then gets an
    // empty file name, so "-" is not taken for one.
    const bool toStdout = request.output.empty() || request.output == "-";
    const Format format = ChooseFormat(request.format, toStdout ? "" : request.output);
    Session session = Open(context, Access::kReadOnly);
    // The number of rows is not known yet, so the bar gets the unknown total, which Progress turns
    // into 0 when the caller shows no progress.
    ProgressBar progress = Progress(context, "exporting", ProgressBar::kUnknownTotal);
    std::string text = ExportText(
        context.diagnostics, format,
        [&context](const std::string& w) { context.feedback.Warning(w); }, progress);
    if (toStdout) return text;
    progress.Phase("writing " + request.output + "...");
    // Written only once the whole text exists, so a failing export does not touch the output file.
    // The empty answer below tells the caller that there is nothing left to print.
    WriteOutputFile(request.output, text);
    return {};
}

ImportResult Import(Context& context, const ImportRequest& request) {
    const std::string& path = request.input.path;
    // Told by neither the request nor the name (standard input, say): the
    // guard tells the format from the content, as restore does.
    const std::optional<Format> given = GivenFormat(request.format, path == "-" ? "" : path);
    // Declared outside the block so that the guard and the raw text are released before the import
    // starts, leaving only the parsed rows in memory.
    std::vector<TransferRow> rows;
    {
        // The first argument has three states: true for JSON, false for CSV, and nullopt for a
        // format still to be found from the content.
        BulkFileGuard guard(given ? std::optional(*given == Format::kJson) : std::nullopt,
                            request.truncate);
        const std::string text = detail::ReadWhole(request.input, guard);
        // guard.json() may be asked only after ReadWhole has fed the guard, because an undecided
        // format is settled by the content.
        rows = guard.json() ? ParseJson(text) : ParseCsv(text, [&context](const std::string& w) {
            context.feedback.Warning(w);
        });
    }
    ImportSettings settings;
    settings.truncate = request.truncate;
    settings.merge = request.merge;
    settings.force = request.force;
    settings.dryRun = request.dryRun;
    // Opened after the input has been read and parsed, so a malformed file fails without the
    // company file being opened.
    Session session = Open(context);
    ImportOutcome outcome;
    {
        // The size is taken before `rows` is moved into ImportRows; afterwards the counts come
        // from `outcome`. The block ends the bar's life before a note is printed.
        ProgressBar progress = Progress(context, "importing", rows.size());
        outcome = ImportRows(
            session, context.diagnostics, std::move(rows), settings,
            [&context](const std::string& w) { context.feedback.Warning(w); }, progress);
    }
    const std::string counts = std::to_string(outcome.rows) + " row(s) as " +
                               std::to_string(outcome.preferences) + " preference(s)";
    if (request.dryRun) {
        context.feedback.Note("dry run: " + counts + " written and rolled back; nothing changed");
    } else {
        context.feedback.Note("imported " + counts + " into " + context.options.shown);
    }
    return {outcome.rows, outcome.preferences};
}

InfoResult Info(Context& context, bool withCounts) {
    const GlobalOptions& options = context.options;
    Session session = Open(context, Access::kReadOnly);
    // Without `withCounts` no row is read, and both counts in the result are 0; they then say
    // nothing about what the file holds.
    const std::vector<TransferRow> rows =
        withCounts ? ReadAllRows(context.diagnostics) : std::vector<TransferRow>{};
    // Rows that share an id belong to one definition: ids 7, 7 and 9 give 2 definitions and 3
    // values.
    std::set<std::int32_t> ids;
    for (const TransferRow& row : rows) ids.insert(row.id);
    InfoResult info;
    const char* engine = DBMgr::EngineName(session.file());
    info.engine = engine != nullptr ? engine : "unknown";
    info.location = options.shown;
    if (!options.server) {
        // The full path, shown as every location is (a password in it masked).
        info.location = DBMgr::DisplayLocation(Util::platform::AbsolutePath(options.location));
    }
    // A null name is answered as an empty string, because building a std::string from a null
    // pointer is undefined.
    const char* user = session.file().GetCurrentUserName();
    info.user = user != nullptr ? user : "";
    info.definitions = ids.size();
    info.values = rows.size();
    return info;
}

std::string UpperName(std::string name) {
    // Changes only the letters a to z, whatever the locale; other bytes, those of multi-byte
    // characters included, stay as they are.
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
}

Util::Status detail::WriteLevel(Session& session, const std::string& name,
                                const std::optional<std::string>& storedUser,
                                const std::vector<std::string>& values) {
    // Opens no transaction, checks no expected rows and clears no diagnostics; all three are left
    // to the caller, as is acting on a failed status.
    std::vector<Util::TString<>> list;
    list.reserve(values.size());
    for (const std::string& value : values) list.push_back(ToTString(value));
    return OnBehalfOf(session, storedUser, [&] {
        return storedUser ? DBPreferences::SetUserDBPreference(ToTString(name), list)
                          : DBPreferences::SetCompanyDBPreference(ToTString(name), list);
    });
}

detail::ActingFor::ActingFor(Session& session, const std::string& storedUser)
    : diagnostics_(session.diagnostics()) {
    // The name is copied before the switch, because End and the destructor need it to switch back.
    // No current user is kept as an empty string.
    const char* current = session.file().GetCurrentUserName();
    signedIn_ = current != nullptr ? current : "";
    const Util::Status status = DBMgr::DBManager::ActFor(storedUser.c_str());
    if (status.Failed()) {
        ThrowStatus(status, diagnostics_, "addressing the values of " + storedUser);
    }
    // Set only after the switch succeeded, so there is something to undo exactly when this is
    // true.
    acting_ = true;
}

detail::ActingFor::~ActingFor() {
    // Reached without End only while an exception is on its way, which says
    // what went wrong; ActFor fails only when no file is open, and then no
    // call is left to address anyone.
    if (acting_) DBMgr::DBManager::ActFor(signedIn_.c_str());
}

void detail::ActingFor::End() {
    if (!acting_) return;
    // Cleared before the call, so when switching back fails and this throws, the destructor does
    // not try again. A second End does nothing.
    acting_ = false;
    const Util::Status status = DBMgr::DBManager::ActFor(signedIn_.c_str());
    if (status.Failed()) ThrowStatus(status, diagnostics_, "addressing the signed-in user again");
}

std::string detail::NoHistoryYet(const Context& context) {
    return context.options.shown +
           " keeps no change history yet: it is of an earlier schema, which the first writing "
           "command brings up to date (reading commands never do)";
}

std::string detail::ReadWhole(const InputFile& input, InputGuard& guard) {
    // Bytes already in hand take precedence over the path, which is then not read. They are fed to
    // the guard in one piece, so it has seen the content before the caller parses it, just as with
    // a file.
    if (!input.bytes) return ReadInput(input.path, guard);
    guard.Feed(*input.bytes);
    return *input.bytes;
}

}  // namespace dmtavlin
