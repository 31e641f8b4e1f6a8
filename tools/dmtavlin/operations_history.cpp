// The operations on the change history (operations.h): listing, pruning and
// switching it. The store answers; nothing here knows a table.
#include <cctype>

#include "names.h"
#include "operation_support.h"
#include "operations.h"
#include "store.h"

namespace dmtavlin {

namespace {

using detail::Open;

// A UTC time as the history writes it, or a leading part of one (its start):
// YYYY-MM-DD, then optionally THH, :MM, :SS and .mmm, in that order.
std::string CheckedTime(const std::string& time, const char* what) {
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddd";
    const bool fits = time.size() >= 10 && time.size() <= kShape.size() &&
                      (time.size() == 10 || time.size() == 13 || time.size() == 16 ||
                       time.size() == 19 || time.size() == 23);
    bool shaped = fits;
    for (std::size_t i = 0; shaped && i < time.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(time[i]);
        shaped = kShape[i] == 'd' ? std::isdigit(c) != 0 : static_cast<char>(c) == kShape[i];
    }
    if (!shaped) {
        throw UsageError(std::string(what) + " '" + time +
                         "' is not a UTC time of the form YYYY-MM-DD[THH[:MM[:SS[.mmm]]]]");
    }
    return time;
}

}  // namespace

std::vector<store::HistoryEntry> History(Context& context, const HistoryRequest& request) {
    store::HistoryFilter filter;
    filter.pattern = request.pattern;
    if (request.company) filter.level = store::HistoryFilter::Level::kCompany;
    if (request.forUser) {
        filter.level = store::HistoryFilter::Level::kUser;
        filter.levelUser = CheckedUser(*request.forUser, "--for");
    }
    if (request.by) filter.by = request.by->empty() ? "" : CheckedUser(*request.by, "--by");
    if (!request.since.empty()) filter.since = CheckedTime(request.since, "--since");
    filter.limit = request.limit;
    Session session = Open(context, Access::kReadOnly);
    std::vector<store::HistoryEntry> entries = store::ListHistory(session.file(), filter);
    if (entries.empty()) detail::NoteUnmatched(context, request.pattern, session.file());
    return entries;
}

std::int64_t PruneHistory(Context& context, const std::string& before) {
    const std::string time = CheckedTime(before, "--before");
    Session session = Open(context);
    const std::int64_t removed = store::PruneHistory(session.file(), time);
    context.feedback.Note("removed " + std::to_string(removed) + " change(s) recorded before " +
                          time + " from " + context.options.shown);
    return removed;
}

void SwitchHistory(Context& context, bool on) {
    Session session = Open(context);
    store::SetHistoryEnabled(session.file(), on);
    context.feedback.Note(std::string("the history of ") + context.options.shown + " is " +
                          (on ? "on" : "off: no writer's changes are recorded"));
}

}  // namespace dmtavlin
