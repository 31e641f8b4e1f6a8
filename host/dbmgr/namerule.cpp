// The name rule (DBMgr/companystore.h) as one pure function of the rows, its
// application to a snapshot in memory, and the report lines' quoting. The
// open-time migration applies the same plan to a file with statements.
#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include "DBMgr/companystore.h"
#include "dbmgr_internal.h"

namespace DBMgr::store {

namespace {

using Text = std::optional<std::string>;

// Strips the blank (0x20) only, and only at the end: tabs and leading blanks stay. A text of
// nothing but blanks comes back empty, which Make() takes as a blank name.
std::string TrimTrailing(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return std::string(text);
}

// A level compared without trailing blanks: nullopt is the company.
Text LevelKey(const Text& userName) {
    // NULL and the empty string stay apart: a user name of three blanks becomes the level "",
    // still a user, while nullopt is the company.
    return userName ? Text(TrimTrailing(*userName)) : std::nullopt;
}

std::string LevelName(const Text& level) {
    return level ? "user " + Escaped(level) : std::string("company");
}

// The rows of one definition and one user spelling (rule 3).
struct Spelling {
    // The user name exactly as stored, trailing blanks included; removals and moves need it to
    // address the rows.
    Text user;
    std::vector<const ValueRow*> rows;
    // Empty while no row has a record id, so such a spelling loses to one that has an id.
    std::string newestAbm;  // the highest record id of its rows
};
// definition id -> level key -> its spellings in the order they come
using Levels = std::map<std::int32_t, std::map<Text, std::vector<Spelling>>>;

// Turns the rows into a plan and changes none of them. It holds pointers into the caller's two
// vectors, so these must outlive it and must not grow meanwhile.
class Planner {
public:
    Planner(const std::vector<Definition>& definitions, const std::vector<ValueRow>& values) {
        for (const ValueRow& v : values) rowsOf_[v.preferenceId].push_back(&v);
        for (const Definition& d : definitions) sorted_.push_back(&d);
        // Ascending ids carry the rule: the first of each group is its lowest id, which Merge()
        // takes as the survivor.
        std::sort(sorted_.begin(), sorted_.end(),
                  [](const Definition* a, const Definition* b) { return a->id < b->id; });
    }

    // Good for one call only, since the finished plan is moved out at the end.
    NamePlan Make() {
        // Names that can never be read; the others grouped by trimmed name,
        // the groups in the order of their lowest id.
        std::map<std::string, std::vector<const Definition*>> groups;
        // The map iterates by name, so the order in which the names first turn up is kept apart,
        // for the report.
        std::vector<std::string> order;
        for (const Definition* d : sorted_) {
            // A NULL name counts as a blank one and its definition is removed.
            const std::string trimmed = d->name ? TrimTrailing(*d->name) : std::string();
            if (trimmed.empty()) {
                RemoveBlank(*d);
                continue;
            }
            if (groups.find(trimmed) == groups.end()) order.push_back(trimmed);
            groups[trimmed].push_back(d);
        }
        for (const std::string& name : order) Merge(name, groups[name]);
        // A member is not moved implicitly on return; without std::move the whole plan would be
        // copied.
        return std::move(plan_);
    }

private:
    // One line for each lost row, so that its value can still be read in the report. Without rows
    // it writes nothing, and callers that need a line anyway must add it themselves.
    void ReportRows(const std::string& head, const std::vector<const ValueRow*>& rows,
                    const std::string& why) {
        for (const ValueRow* v : rows) {
            plan_.report.push_back(head + "; removed " + LevelName(LevelKey(v->userName)) +
                                   " value " + Escaped(v->value) + " (" + why + ")");
        }
    }

    void RemoveBlank(const Definition& d) {
        plan_.removedDefinitions.push_back(d.id);
        const std::string head = "removed definition id " + std::to_string(d.id) +
                                 " with the blank name " + Escaped(d.name);
        const std::vector<const ValueRow*>& rows = rowsOf_[d.id];
        // A definition without values would otherwise vanish with no line in the report.
        if (rows.empty()) plan_.report.push_back(head);
        ReportRows(head, rows, "a blank name can never be read");
        // One entry per row, so a level with several rows is listed several times; whoever applies
        // the plan must bear duplicates, as the set in ApplyNameRule() does.
        for (const ValueRow* v : rows) plan_.removed.push_back({d.id, v->userName});
    }

    // Sorts the group's rows by definition, trimmed level and exact spelling. Rows of definition 7
    // for "ANN" and "ANN " give one level "ANN" with two spellings.
    Levels SpellingsOf(const std::vector<const Definition*>& group) {
        Levels levels;
        for (const Definition* d : group) {
            for (const ValueRow* v : rowsOf_[d->id]) {
                std::vector<Spelling>& spellings = levels[d->id][LevelKey(v->userName)];
                auto it = std::find_if(spellings.begin(), spellings.end(),
                                       [&](const Spelling& s) { return s.user == v->userName; });
                if (it == spellings.end()) {
                    spellings.push_back({v->userName, {}, std::string()});
                    // The push_back may have moved the vector's elements, so the iterator is taken
                    // anew.
                    it = spellings.end() - 1;
                }
                it->rows.push_back(v);
                // Record ids are compared as text, byte by byte, not as numbers.
                if (v->abmId && *v->abmId > it->newestAbm) it->newestAbm = *v->abmId;
            }
        }
        return levels;
    }

    // Folds one group into its lowest id. With id 3 "Color" and id 7 "Color ", 3 survives and 7 is
    // removed; with only id 5 "Color ", nothing is merged and 5 is just renamed to "Color".
    void Merge(const std::string& name, const std::vector<const Definition*>& group) {
        const Definition& survivor = *group.front();
        std::string head = "definition " + Escaped(name);
        if (group.size() > 1) {
            head = "merged definitions of " + Escaped(name) + " (ids ";
            for (std::size_t i = 0; i < group.size(); ++i) {
                head += (i > 0 ? ", " : "") + std::to_string(group[i]->id);
            }
            head += ") into id " + std::to_string(survivor.id);
        }
        for (std::size_t i = 1; i < group.size(); ++i)
            plan_.removedDefinitions.push_back(group[i]->id);
        // The group was formed by trimmed name, so the survivor's own name may still end in
        // blanks. A rename alone adds no line to the report.
        if (*survivor.name != name) plan_.renamed.push_back({survivor.id, name});
        Levels levels = SpellingsOf(group);
        // The union over all definitions of the group, so a level that several of them hold is
        // settled once. nullopt sorts first, which puts the company's lines before the users'.
        std::set<Text> allLevels;
        for (const auto& [id, byLevel] : levels) {
            for (const auto& [key, spellings] : byLevel) allLevels.insert(key);
        }
        const std::size_t linesBefore = plan_.report.size();
        for (const Text& key : allLevels) MergeLevel(head, survivor.id, key, group, levels);
        // A merge that drops no row has written nothing so far; this gives it its one line.
        if (group.size() > 1 && plan_.report.size() == linesBefore) plan_.report.push_back(head);
    }

    // Settles one level over the whole group. If ids 3 and 7 both hold "ANN", 7 keeps it: the rows
    // under 3 are removed and those under 7 move to id 3, the survivor. If only 3 holds it, its
    // rows stay.
    void MergeLevel(const std::string& head, std::int32_t survivor, const Text& key,
                    const std::vector<const Definition*>& group, Levels& levels) {
        // The newest definition holding this level keeps it (rule 2).
        std::int32_t keeper = std::numeric_limits<std::int32_t>::min();
        // The key comes from the union of these levels, so at least one definition holds it and
        // the starting minimum is replaced.
        for (const Definition* d : group) {
            if (levels[d->id].count(key) != 0) keeper = std::max(keeper, d->id);
        }
        for (const Definition* d : group) {
            const auto found = levels[d->id].find(key);
            if (found == levels[d->id].end()) continue;
            const std::vector<Spelling>& spellings = found->second;
            if (d->id != keeper) {
                for (const Spelling& s : spellings) {
                    ReportRows(head, s.rows, "superseded by id " + std::to_string(keeper));
                    // Names the stored spelling, not the trimmed key, because the rows are found
                    // by their exact user name.
                    plan_.removed.push_back({d->id, s.user});
                }
                continue;
            }
            // Rule 3: the spelling with the newest record id keeps its rows.
            std::size_t best = 0;
            for (std::size_t i = 1; i < spellings.size(); ++i) {
                // Strictly greater: on a tie, or when no row has a record id, the spelling met
                // first wins.
                if (spellings[i].newestAbm > spellings[best].newestAbm) best = i;
            }
            for (std::size_t i = 0; i < spellings.size(); ++i) {
                const Spelling& s = spellings[i];
                if (i != best) {
                    ReportRows(head, s.rows,
                               "superseded by the spelling " + Escaped(spellings[best].user));
                    plan_.removed.push_back({d->id, s.user});
                } else if (d->id != survivor || s.user != key) {
                    // Rows already under the survivor with a trimmed user get no entry. A target
                    // can equal the source of a removal, as {3, "ANN"} in the example above, so
                    // removals must go first or be matched by the key a row had before any move.
                    plan_.moved.push_back({{d->id, s.user}, survivor, key});
                }
            }
        }
    }

    std::vector<const Definition*> sorted_;
    // Rows in input order by preference id. Those whose id has no definition are never looked up,
    // so the plan says nothing of them.
    std::map<std::int32_t, std::vector<const ValueRow*>> rowsOf_;
    NamePlan plan_;
};

}  // namespace

// NULL comes without quotes, so it differs from the text "NULL", which is quoted. Bytes from 0x80
// up pass unchanged.
std::string Escaped(const std::optional<std::string>& text) {
    if (!text) return "NULL";
    std::string out = "\"";
    for (char ch : *text) {
        // Where char is signed, bytes from 0x80 up would be negative, fall under the 0x20 test and
        // index kHex out of range.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            // High half first, then the low: a tab, byte 9, becomes \x09.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

NamePlan MakeNamePlan(const std::vector<Definition>& definitions,
                      const std::vector<ValueRow>& values) {
    return Planner(definitions, values).Make();
}

namespace {

std::string Bytes(std::size_t n) {
    // A fetch's indicator stops counting at 32767.
    return n >= 32767 ? std::string("32767 or more bytes") : std::to_string(n) + " bytes";
}

// Reads like "user_name of 300 bytes, wider than its column (128)".
std::string TooWide(const WideText& w) {
    return w.column + " of " + Bytes(w.bytes) + ", wider than its column (" +
           std::to_string(w.width) + ")";
}

// Decides which rows go aside, row by row, before the name rule sees any.
class AsidePlanner {
public:
    AsidePlanner(const std::vector<Definition>& definitions, const std::vector<ValueRow>& values,
                 const std::vector<WideText>& wideDefinitions,
                 const std::vector<WideText>& wideValues)
        : definitions_(definitions), values_(values), wideValues_(wideValues) {
        for (const WideText& w : wideDefinitions) {
            // Keeps the first wide text listed for an id. w.row indexes the definitions unchecked,
            // so both lists must come from the same read.
            if (wideDefinition_.count(definitions[w.row].id) == 0)
                wideDefinition_.emplace(definitions[w.row].id, w);
        }
        // Takes in the definitions that go aside too, so their values are reported with that
        // reason and not as having no definition.
        for (const Definition& d : definitions) defined_.insert(d.id);
    }

    // Sets rows aside first, then runs the name rule over the rest. The row numbers in the plan
    // index the vectors as passed in, not the shortened copies.
    MigrationPlan Make() {
        MigrationPlan plan;
        for (std::size_t i = 0; i < definitions_.size(); ++i) {
            if (const auto w = wideDefinition_.find(definitions_[i].id); w != wideDefinition_.end())
                plan.definitions.push_back({i, TooWide(w->second)});
        }
        // The levels that hold a text too wide go whole.
        std::map<Level, const WideText*> wideLevels;
        // emplace keeps the first wide text of a level; the report names that one for all rows of
        // the level.
        for (const WideText& w : wideValues_) wideLevels.emplace(LevelOf(w.row), &w);
        std::vector<std::size_t> kept;
        for (std::size_t i = 0; i < values_.size(); ++i) {
            const ValueRow& v = values_[i];
            std::string head;
            std::string reason;
            // The first test that fits gives the reason, so each row goes aside at most once.
            if (defined_.count(v.preferenceId) == 0) {
                head = "preference id " + std::to_string(v.preferenceId) + " has no definition";
                reason = "no definition";
            } else if (const auto d = wideDefinition_.find(v.preferenceId);
                       d != wideDefinition_.end()) {
                head = "definition id " + std::to_string(v.preferenceId) + " holds a " +
                       TooWide(d->second);
                reason = "its definition was set aside";
            } else if (const auto l = wideLevels.find(LevelOf(i)); l != wideLevels.end()) {
                head = "definition id " + std::to_string(v.preferenceId) +
                       ": a value row holds a " + TooWide(*l->second);
                reason = l->second->row == i ? TooWide(*l->second)
                                             : std::string("a row of its level was set aside");
            } else {
                kept.push_back(i);
                continue;
            }
            plan.values.push_back({i, reason});
            plan.names.report.push_back(head + "; set aside " + Shown(i) + " (kept in " +
                                        kSetAsideValues + ")");
        }
        // Definitions with value rows were named in the lines of those rows; only those without
        // any still need a line.
        for (const MigrationPlan::Aside& d : plan.definitions) {
            const Definition& def = definitions_[d.row];
            if (std::none_of(values_.begin(), values_.end(),
                             [&](const ValueRow& v) { return v.preferenceId == def.id; }))
                plan.names.report.push_back("definition id " + std::to_string(def.id) +
                                            " holds a " + d.reason + "; set aside (kept in " +
                                            kSetAsideDefinitions + ")");
        }
        std::vector<Definition> restDefinitions;
        for (const Definition& d : definitions_) {
            if (wideDefinition_.count(d.id) == 0) restDefinitions.push_back(d);
        }
        std::vector<ValueRow> restValues;
        for (std::size_t i : kept) restValues.push_back(values_[i]);
        NamePlan names = MakeNamePlan(restDefinitions, restValues);
        // The set-aside lines go in front, and must be copied over before plan.names is replaced
        // as a whole below.
        names.report.insert(names.report.begin(), plan.names.report.begin(),
                            plan.names.report.end());
        plan.names = std::move(names);
        return plan;
    }

private:
    // A level compared exactly; a cut user name is told from a whole one.
    using Level = std::tuple<std::int32_t, Text, bool>;
    // The flag keeps a cut name apart from a whole one with the same bytes, so a complete user's
    // rows don't go aside because of another's cut name.
    Level LevelOf(std::size_t i) const {
        return {values_[i].preferenceId, values_[i].userName, CutColumn(i, "user_name") != nullptr};
    }
    // Null means that this column of the row was not reported as too wide.
    const WideText* CutColumn(std::size_t i, std::string_view column) const {
        for (const WideText& w : wideValues_) {
            if (w.row == i && w.column == column) return &w;
        }
        return nullptr;
    }
    // One row as the report names it; a text too wide by its length only.
    std::string Shown(std::size_t i) const {
        const ValueRow& v = values_[i];
        const WideText* user = CutColumn(i, "user_name");
        const WideText* value = CutColumn(i, "preference_value");
        const std::string level =
            user != nullptr ? "user of " + Bytes(user->bytes) : LevelName(LevelKey(v.userName));
        return level + " value " +
               (value != nullptr ? "of " + Bytes(value->bytes) : Escaped(v.value));
    }

    const std::vector<Definition>& definitions_;
    const std::vector<ValueRow>& values_;
    const std::vector<WideText>& wideValues_;
    std::map<std::int32_t, WideText> wideDefinition_;
    std::set<std::int32_t> defined_;
};

}  // namespace

MigrationPlan MakeMigrationPlan(const std::vector<Definition>& definitions,
                                const std::vector<ValueRow>& values,
                                const std::vector<WideText>& wideDefinitions,
                                const std::vector<WideText>& wideValues) {
    return AsidePlanner(definitions, values, wideDefinitions, wideValues).Make();
}

// If the check fails, it returns before changing the rows or the report. `report` is written
// without a null test, so it must point to a vector.
Util::Status ApplyNameRule(Snapshot& snapshot, std::vector<std::string>* report) {
    if (Util::Status checked = CheckSnapshot(snapshot); checked.Failed()) return checked;
    // The maps below point into this plan, so it has to stay in place until the last rename is
    // done.
    NamePlan plan = MakeNamePlan(snapshot.definitions, snapshot.values);
    using Key = std::pair<std::int32_t, Text>;
    std::set<Key> removed;
    for (const NamePlan::Rows& r : plan.removed) removed.insert({r.preference, r.user});
    std::map<Key, const NamePlan::Move*> moved;
    for (const NamePlan::Move& m : plan.moved) moved[{m.from.preference, m.from.user}] = &m;
    std::vector<ValueRow> kept;
    for (ValueRow& row : snapshot.values) {
        // Built from the row before it changes, as the plan speaks of old keys: the removal of {3,
        // "ANN"} must not hit a row that has just moved there from id 7.
        const Key key{row.preferenceId, row.userName};
        if (removed.count(key) != 0) continue;
        if (const auto m = moved.find(key); m != moved.end()) {
            row.preferenceId = m->second->to;
            row.userName = m->second->user;
        }
        kept.push_back(std::move(row));
    }
    // The store's order again; each level keeps the order of its rows.
    std::stable_sort(kept.begin(), kept.end(), [](const ValueRow& a, const ValueRow& b) {
        // An empty optional sorts before any text, so the company's rows lead within each
        // preference.
        return std::tie(a.preferenceId, a.userName) < std::tie(b.preferenceId, b.userName);
    });
    snapshot.values = std::move(kept);
    const std::set<std::int32_t> gone(plan.removedDefinitions.begin(),
                                      plan.removedDefinitions.end());
    std::erase_if(snapshot.definitions, [&](const Definition& d) { return gone.count(d.id) != 0; });
    std::map<std::int32_t, const std::string*> renamed;
    for (const NamePlan::Rename& r : plan.renamed) renamed[r.id] = &r.name;
    for (Definition& d : snapshot.definitions) {
        if (const auto r = renamed.find(d.id); r != renamed.end()) d.name = *r->second;
    }
    *report = std::move(plan.report);
    return Util::Status::GetSucceeded();
}

}  // namespace DBMgr::store
