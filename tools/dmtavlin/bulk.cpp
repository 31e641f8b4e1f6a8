// The bulk read and bulk write of the tool's export and import; see bulk.h.
#include "bulk.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "DMTavlin/dbpreferences.h"
#include "DMTavlin/dbpreferencetag.h"
#include "Util/tstring.h"
#include "definitions.h"
#include "names.h"
#include "terminal.h"

namespace dmtavlin {

namespace {

// What the bulk record holds, without the terminator.
constexpr std::size_t kBulkNameBytes = sizeof(DBPreferenceTag::preference_name) - 1;
constexpr std::size_t kBulkValueBytes = sizeof(DBPreferenceTag::preference_value) - 1;

Util::TString<> ToTString(const std::string& text) {
    return Util::TString<>(text.data(), text.size());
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

std::string Lines(const std::vector<std::size_t>& lines) {
    std::string text;
    const std::size_t shown = std::min<std::size_t>(lines.size(), 5);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) text += i + 1 == shown && shown == lines.size() ? " and " : ", ";
        text += std::to_string(lines[i]);
    }
    if (shown < lines.size()) text += ", ...";
    return text;
}

// Warns about exported rows whose text may have been cut to the bulk record,
// and marks them. The bulk read gives no user names, so the full text can be
// checked only for a preference whose every value is company-wide: its
// company list then holds each value whole.
void WarnAboutCutRows(std::vector<ExportedRow>& rows, const WarningSink& warn) {
    std::size_t begin = 0;
    while (begin < rows.size()) {
        std::size_t end = begin;
        while (end < rows.size() && rows[end].id == rows[begin].id) ++end;
        const auto first = rows.begin() + static_cast<std::ptrdiff_t>(begin);
        const auto last = rows.begin() + static_cast<std::ptrdiff_t>(end);
        // Made only for a warning: most groups draw none.
        const auto label = [first] {
            return "preference " + std::to_string(first->id) + " " +
                   Quoted(std::string(first->name));
        };
        if (first->name.size() >= kBulkNameBytes) {
            for (auto row = first; row != last; ++row) row->nameMayBeCut = true;
            warn(label() + ": the name fills the " + std::to_string(kBulkNameBytes) +
                 "-byte name field of the bulk record and may have been cut; an import of this "
                 "file would store the cut name");
        } else {
            std::size_t filled = 0;
            for (auto row = first; row != last; ++row) {
                if (row->value.size() < kBulkValueBytes) continue;
                row->valueMayBeCut = true;
                ++filled;
            }
            if (filled > 0) {
                std::vector<Util::TString<>> company;
                Util::Status read = DBPreferences::GetCompanyDBPreference(
                    ToTString(std::string(first->name)), company);
                if (read.Succeeded() && company.size() == end - begin) {
                    const auto cut = static_cast<std::size_t>(std::count_if(
                        company.begin(), company.end(),
                        [](const Util::TString<>& v) { return v.length() > kBulkValueBytes; }));
                    // Whole values are known whole: nothing of theirs is to be cut.
                    if (cut == 0) {
                        for (auto row = first; row != last; ++row) row->valueMayBeCut = false;
                    } else {
                        warn(label() + ": " + std::to_string(cut) + " value(s) longer than " +
                             std::to_string(kBulkValueBytes) +
                             " bytes were cut to fit the bulk record; an import of this file "
                             "would store the cut text");
                    }
                } else {
                    warn(label() + ": " + std::to_string(filled) + " value(s) fill the " +
                         std::to_string(kBulkValueBytes) +
                         "-byte value field of the bulk record and may have been cut (per-user "
                         "values cannot be checked); an import of this file would store the cut "
                         "text");
                }
            }
        }
        begin = end;
    }
}

void RefuseNul(const std::string& text, const std::string& what) {
    const std::size_t at = text.find('\0');
    if (at != std::string::npos) {
        throw Failure(what + " holds a NUL byte (at offset " + std::to_string(at) +
                      "), which a preference cannot hold; nothing was imported");
    }
}

// Checks imported rows against the bulk record, then makes one record of each
// preference: the bulk write gives every value row of a preference the value
// of its record, and several records of one preference would leave the
// outcome to the database.
std::vector<TransferRow> PrepareImport(std::vector<TransferRow> rows,
                                       const ImportSettings& settings, const WarningSink& warn) {
    for (TransferRow& row : rows) {
        const std::string where = "line " + std::to_string(row.line) + ": ";
        RefuseNul(row.name, where + "the name");
        RefuseBlankName(row.name, where + "the name");
        // Trailing blanks do not make a name of their own: "theme " is THEME.
        row.name.erase(row.name.find_last_not_of(' ') + 1);
        RefuseNul(row.value, where + "the value");
        for (auto [text, limit, what] : {std::tuple{&row.name, kBulkNameBytes, "name"},
                                         std::tuple{&row.value, kBulkValueBytes, "value"}}) {
            if (text->size() <= limit) continue;
            const std::string message = where + "the " + what + " is " +
                                        std::to_string(text->size()) +
                                        " bytes; the bulk record holds " + std::to_string(limit);
            if (!settings.truncate) {
                throw Failure(message +
                              "; nothing was imported. Store long values with 'dmtavlin set', "
                              "or give --truncate to cut them");
            }
            warn(message + ": cut to " + std::to_string(limit) + " bytes");
            text->resize(limit);
        }
    }

    std::vector<TransferRow> merged;
    std::vector<std::vector<std::size_t>> linesOf;  // of each merged preference
    std::map<std::string, std::size_t> byName;      // upper-cased name -> index in merged
    std::map<std::int32_t, std::size_t> nameOfId;   // id -> index in merged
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
            linesOf.push_back({row.line});
            merged.push_back(std::move(row));
            continue;
        }
        linesOf[found->second].push_back(row.line);
        TransferRow& kept = merged[found->second];
        if (row.id != kNewPreferenceId && kept.id != kNewPreferenceId && row.id != kept.id) {
            throw Failure(where + Quoted(key) + " has preference_id " + std::to_string(row.id) +
                          " here and " + std::to_string(kept.id) + " on line " +
                          std::to_string(kept.line) + "; nothing was imported");
        }
        if (kept.id == kNewPreferenceId) kept.id = row.id;
        if (settings.merge && row.value != kept.value && warned.insert(key).second) {
            warn(where + Quoted(key) +
                 " appears again with another value; the bulk write gives every value row of a "
                 "preference one value, so the last one in the file is kept");
        }
        kept.value = std::move(row.value);
    }
    // A preference with several rows is what an export writes for a list or
    // for per-user values; the bulk write would flatten them into one value.
    for (std::size_t i = 0; i < merged.size() && !settings.merge; ++i) {
        if (linesOf[i].size() < 2) continue;
        throw Failure(Quoted(UpperName(merged[i].name)) + " has " +
                      std::to_string(linesOf[i].size()) + " rows in the file (lines " +
                      Lines(linesOf[i]) +
                      "): an export writes a row for each list element and each user's value, "
                      "and the bulk write would make them one value. Nothing was imported. To "
                      "move every value, use 'dmtavlin dump' and 'dmtavlin restore'; to keep the "
                      "last row of each preference, give --merge");
    }
    return merged;
}

// Matches imported rows to every definition the file holds, those without a
// value included, because the bulk write creates a definition for every id it
// does not find, even when one of that name exists, and two definitions of
// one name leave the preference unreadable. A row with no id, or an id the
// file does not hold, takes the id of the stored definition of its name.
// Warns about each rename and refuses one that would give two definitions the
// same name; the rename of a definition without values, which no export
// shows and so no file of this company's should address, needs `force`.
void ResolveAgainstStored(std::vector<TransferRow>& rows, const std::vector<Definition>& stored,
                          bool force, const WarningSink& warn) {
    std::map<std::int32_t, const Definition*> byId;
    std::map<std::string, std::int32_t> idOfName;
    std::set<std::string> shared;  // names that several stored definitions carry
    for (const Definition& d : stored) {
        byId.emplace(d.id, &d);
        auto [at, added] = idOfName.emplace(UpperName(d.name), d.id);
        if (!added && at->second != d.id) shared.insert(at->first);
    }
    for (TransferRow& row : rows) {
        const std::string key = UpperName(row.name);
        const std::string where = "line " + std::to_string(row.line) + ": ";
        const auto byName = idOfName.find(key);
        if (shared.count(key) != 0) {
            throw Failure(where + "the company file holds several definitions named " +
                          Quoted(key) + "; nothing was imported");
        }
        if (const auto found = byId.find(row.id); found != byId.end()) {
            const Definition& d = *found->second;
            const std::string current = UpperName(d.name);
            if (current == key) continue;
            if (byName != idOfName.end()) {
                throw Failure(where + "renaming preference " + std::to_string(row.id) + " " +
                              Quoted(current) + " to " + Quoted(key) +
                              " would give two definitions that name (it is preference " +
                              std::to_string(byName->second) + "); nothing was imported");
            }
            const bool cut = current.size() > kBulkNameBytes && current.rfind(key, 0) == 0;
            if (d.values == 0 && !force) {
                throw Failure(where + "preference_id " + std::to_string(row.id) +
                              " is the definition " + Quoted(current) +
                              ", which holds no value (so no export shows it), and the import "
                              "would rename it to " +
                              Quoted(key) +
                              ". Nothing was imported. Give --force to rename it, or leave the "
                              "id empty to create " +
                              Quoted(key));
            }
            warn(where + "renames preference " + std::to_string(row.id) + " " + Quoted(current) +
                 " to " + Quoted(key) +
                 (cut ? " (the bulk record holds " + std::to_string(kBulkNameBytes) +
                            " bytes of a name)"
                      : std::string()) +
                 (d.values == 0 ? " (a definition without values)" : std::string()));
            continue;
        }
        // An id this file does not hold (a file from elsewhere) makes a new
        // definition, which the database numbers itself.
        row.id = byName != idOfName.end() ? byName->second : kNewPreferenceId;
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

// Reads what the bulk write left, once, with the bulk read: every imported
// preference must be one definition whose every value row holds the imported
// value. A failed read is reported as what it is. The bulk read cuts names to
// the bulk record, so the rows of a stored definition with a longer name
// (`longNamed`) that the import did not address are not the import's, even
// when their cut name is an imported one.
void VerifyImported(const std::vector<TransferRow>& rows, const std::set<std::int32_t>& longNamed,
                    Diagnostics& diagnostics) {
    std::vector<boost::shared_ptr<DBPreferenceTag>> prefs;
    diagnostics.Clear();
    Util::Status read = DBPreferences::BatchLoadCompanyDBPreference(prefs);
    if (read.Failed()) {
        ThrowStatus(read, diagnostics,
                    "reading the imported rows back after the bulk write; nothing was imported");
    }
    // What the read found for each imported preference, by its index in `rows`.
    struct Seen {
        std::int32_t id = kNewPreferenceId;
        bool severalIds = false;
        std::size_t rows = 0;
        std::size_t other = 0;  // rows whose value is not the imported one
    };
    std::vector<Seen> seen(rows.size());
    std::unordered_map<std::string, std::size_t> imported;
    imported.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) imported.emplace(UpperName(rows[i].name), i);
    for (auto& tag : prefs) {
        if (longNamed.count(tag->preference_id) != 0) {
            tag.reset();
            continue;
        }
        const std::string name(tag->preference_name,
                               strnlen(tag->preference_name, sizeof tag->preference_name));
        const auto at = imported.find(UpperName(name));
        if (at != imported.end()) {
            Seen& s = seen[at->second];
            if (s.rows > 0 && s.id != tag->preference_id) s.severalIds = true;
            s.id = tag->preference_id;
            ++s.rows;
            const std::string_view value(
                tag->preference_value,
                strnlen(tag->preference_value, sizeof tag->preference_value));
            if (value != rows[at->second].value) ++s.other;
        }
        tag.reset();  // the read holds as much again as the records written
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const TransferRow& row = rows[i];
        const Seen& s = seen[i];
        std::string wrong;
        if (s.rows == 0) {
            wrong = "holds no value row";
        } else if (s.severalIds) {
            wrong = "is defined more than once";
        } else if (row.id != kNewPreferenceId && s.id != row.id) {
            wrong = "is preference " + std::to_string(s.id) + ", not " + std::to_string(row.id);
        } else if (s.other > 0) {
            wrong = "has " + std::to_string(s.other) + " value row(s) without the imported value";
        }
        if (!wrong.empty()) {
            throw Failure("line " + std::to_string(row.line) + ": after the bulk write, " +
                          Quoted(UpperName(row.name)) + " " + wrong + "; nothing was imported");
        }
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

std::vector<boost::shared_ptr<DBPreferenceTag>> BulkRead(Diagnostics& diagnostics) {
    std::vector<boost::shared_ptr<DBPreferenceTag>> prefs;
    diagnostics.Clear();
    Util::Status read = DBPreferences::BatchLoadCompanyDBPreference(prefs);
    if (read.Failed()) ThrowStatus(read, diagnostics);
    return prefs;
}

// The database gives no order; a fixed one (id, name, value) makes exports
// comparable. It usually gives this one already, which costs one pass to see.
template <typename Row>
void SortRows(std::vector<Row>& rows) {
    const auto before = [](const Row& a, const Row& b) {
        return std::tie(a.id, a.name, a.value) < std::tie(b.id, b.name, b.value);
    };
    if (!std::is_sorted(rows.begin(), rows.end(), before))
        std::sort(rows.begin(), rows.end(), before);
}

std::string_view FieldText(const char* field, std::size_t size) {
    return std::string_view(field, strnlen(field, size));
}

}  // namespace

std::vector<TransferRow> ReadAllRows(Diagnostics& diagnostics) {
    const std::vector<boost::shared_ptr<DBPreferenceTag>> prefs = BulkRead(diagnostics);
    std::vector<TransferRow> rows;
    rows.reserve(prefs.size());
    for (const auto& tag : prefs) {
        TransferRow row;
        row.id = tag->preference_id;
        row.name = FieldText(tag->preference_name, sizeof tag->preference_name);
        row.value = FieldText(tag->preference_value, sizeof tag->preference_value);
        rows.push_back(std::move(row));
    }
    SortRows(rows);
    return rows;
}

std::string ExportText(Diagnostics& diagnostics, Format format, const WarningSink& warn,
                       ProgressBar& progress) {
    progress.Phase("reading every stored row (the bulk read)...");
    // The rows point into these records until the text is made.
    const std::vector<boost::shared_ptr<DBPreferenceTag>> prefs = BulkRead(diagnostics);
    std::vector<ExportedRow> rows;
    rows.reserve(prefs.size());
    for (const auto& tag : prefs) {
        ExportedRow row;
        row.id = tag->preference_id;
        row.name = FieldText(tag->preference_name, sizeof tag->preference_name);
        row.value = FieldText(tag->preference_value, sizeof tag->preference_value);
        rows.push_back(row);
    }
    SortRows(rows);
    progress.SetTotal(rows.size());
    WarnAboutCutRows(rows, warn);
    return format == Format::kJson ? FormatJson(rows, progress) : FormatCsv(rows, progress);
}

ImportOutcome ImportRows(Session& session, Diagnostics& diagnostics,
                         std::vector<TransferRow> parsed, const ImportSettings& settings,
                         const WarningSink& warn, ProgressBar& progress) {
    ImportOutcome outcome;
    outcome.rows = parsed.size();
    progress.Phase("checking " + std::to_string(parsed.size()) + " rows...");
    std::vector<TransferRow> rows = PrepareImport(std::move(parsed), settings, warn);
    outcome.preferences = rows.size();

    WriteTransaction transaction(session);
    progress.Phase("reading the definitions of the company file...");
    std::set<std::int32_t> longNamed;
    {
        const std::vector<Definition> stored = ReadDefinitions(session.file());
        ResolveAgainstStored(rows, stored, settings.force, warn);
        for (const Definition& d : stored) {
            if (d.name.size() > kBulkNameBytes) longNamed.insert(d.id);
        }
        for (const TransferRow& row : rows) longNamed.erase(row.id);
    }
    std::vector<boost::shared_ptr<DBPreferenceTag>> prefs;
    prefs.reserve(rows.size());
    for (const TransferRow& row : rows) prefs.push_back(MakeTag(row));
    progress.Phase("writing " + std::to_string(rows.size()) +
                   " preferences in one transaction (the bulk write)...");
    diagnostics.Clear();
    Util::Status status = DBPreferences::BatchUpdateCompanyDBPreference(prefs);
    if (status.Failed()) {
        progress.Finish();
        transaction.Abandon();
        ThrowStatus(status, diagnostics, "nothing was imported");
    }
    // The written records are done with; the read-back holds as many again.
    prefs.clear();
    prefs.shrink_to_fit();
    progress.Phase("reading the written rows back...");
    VerifyImported(rows, longNamed, diagnostics);
    if (settings.dryRun) {
        progress.Phase("rolling back (dry run)...");
        transaction.Abandon();
    } else {
        progress.Phase("committing...");
        transaction.Commit();
    }
    progress.Finish();
    return outcome;
}

}  // namespace dmtavlin
