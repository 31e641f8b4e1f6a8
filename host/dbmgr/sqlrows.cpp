// Whole-result reads through a cursor and wide fetches, and writes through
// host variables and multi-row inserts, in the server's dialect on a
// connection the database manager opened; see sqlrows.h.
#include "sqlrows.h"

#include <algorithm>
#include <cstring>

namespace DBMgr::internal::rows {

namespace {

// Goes with the statement number wherever a prepared statement is named: at prepare, declare and
// drop. The three must agree.
constexpr const char kModule[] = "DBMgrRows";

// A descriptor of `n` variables in storage of its own.
class Descriptor {
public:
    // The division rounds down and the extra element covers the remainder, so the storage holds at
    // least SQLDASIZE(n) bytes. If that were 100 bytes and an SQLDA 40, 100 / 40 + 1 = 3 elements
    // would give 120. Whole SQLDA elements also give the header its alignment, and n = 0 still
    // leaves one element for get() to point at.
    explicit Descriptor(std::size_t n) : storage_(SQLDASIZE(n) / sizeof(SQLDA) + 1) {
        SQLDA* d = get();
        // Exactly eight characters, blanks included, without the terminator.
        std::memcpy(d->sqldaid, "SQLDA   ", 8);
        d->sqldabc = static_cast<std::int32_t>(SQLDASIZE(n));
        // `sqln` is the room for variables and `sqld` the number in use; both are 16-bit fields,
        // which bounds n at 32767.
        d->sqln = static_cast<std::int16_t>(n);
        d->sqld = static_cast<std::int16_t>(n);
    }
    SQLDA* get() { return storage_.data(); }
    SQLVAR& operator[](std::size_t i) { return get()->sqlvar[i]; }
    // Lets a statement use fewer variables than there is room for without a new descriptor; n must
    // not exceed the constructor's n.
    void SetUsed(std::size_t n) { get()->sqld = static_cast<std::int16_t>(n); }

private:
    std::vector<SQLDA> storage_;
};

// Stores addresses only, so `data` and `indicator` must stay where they are until the statement
// has run. The type code plus one tells the client that the variable has an indicator, through
// which NULL and cut texts are reported. `length` goes into a 16-bit field and must fit it.
void Bind(SQLVAR& var, std::int16_t type, std::size_t length, void* data, std::int16_t* indicator) {
    var.sqltype = static_cast<std::int16_t>(type + 1);
    var.sqllen = static_cast<std::int16_t>(length);
    var.sqldata = data;
    var.sqlind = indicator;
    var.sqlname.length = 0;
}

// Reads the SQLCA as the last call left it, so it must run before any further call on the
// connection, such as the one that drops the statement.
Failure StatementFailure(SQLCA* ca, const std::string& step) {
    return {step, ca->sqlcode, EngineMessage(ca), 0, 0};
}

// Where the host variables of one statement live while it runs: the
// numbers and indicators here, the texts where they lie in their Params.
struct Slots {
    // Every vector gets its full size here and is not resized later, because the descriptor holds
    // addresses of its elements. A variable uses the same index in all three, whatever its kind.
    explicit Slots(std::size_t n) : int32s(n), int64s(n), indicators(n) {}
    std::vector<std::int32_t> int32s;
    std::vector<std::int64_t> int64s;
    std::vector<std::int16_t> indicators;
};

// Binds `params` (which must outlive the statement) as variables
// [first, first + params.size()) of `in`, using slots from `first` on.
void BindParams(Descriptor& in, std::size_t first, const std::vector<Param>& params, Slots& slots) {
    // Gives a NULL variable a valid address, though its indicator of -1 is what makes it NULL.
    static char empty[1] = {0};
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        const std::size_t k = first + i;
        SQLVAR& var = in[k];
        std::int16_t* indicator = &slots.indicators[k];
        *indicator = 0;
        if (p.kind == Param::Kind::kInt32) {
            slots.int32s[k] = static_cast<std::int32_t>(p.number);
            Bind(var, DT_INT, 4, &slots.int32s[k], indicator);
        } else if (p.kind == Param::Kind::kInt64) {
            slots.int64s[k] = p.number;
            Bind(var, DT_BIGINT, 8, &slots.int64s[k], indicator);
        } else if (p.text) {
            // The length counts the terminator that c_str() supplies. The text is not copied,
            // which is why the Params must outlive the statement; the cast only meets the field's
            // non-const type, as this is an input variable.
            Bind(var, DT_STRING, p.text->size() + 1, const_cast<char*>(p.text->c_str()), indicator);
        } else {
            *indicator = -1;
            Bind(var, DT_STRING, 1, empty, indicator);
        }
    }
}

// The fetch buffers of one batch: every column of kBatchRows rows.
struct FetchArea {
    // Lays rows one after another, each column at a fixed offset in its row. For a kInt32 column
    // and a text of width 10, the sizes are 8 and 11 rounded up to 16, the offsets 0 and 8, and a
    // row 24 bytes; 64 rows take 192 eight-byte elements.
    explicit FetchArea(const std::vector<Column>& columns)
        : offsets(columns.size()),
          indicators(columns.size() * kBatchRows),
          out(columns.size() * kBatchRows) {
        const std::size_t n = columns.size();
        for (std::size_t c = 0; c < n; ++c) {
            offsets[c] = rowBytes;
            const std::size_t size = columns[c].kind == Column::Kind::kText ? columns[c].width + 1
                                                                            : sizeof(std::int64_t);
            // Rounding up to a multiple of eight keeps every column of every row aligned for a
            // 64-bit number, and makes the division in the resize below exact.
            rowBytes += (size + 7) / 8 * 8;
        }
        data.resize(rowBytes / 8 * kBatchRows);
        // Binding has to follow the resize, since it records addresses inside `data`.
        for (std::size_t r = 0; r < kBatchRows; ++r) {
            for (std::size_t c = 0; c < n; ++c) {
                const Column& col = columns[c];
                const std::int16_t type = col.kind == Column::Kind::kInt32   ? DT_INT
                                          : col.kind == Column::Kind::kInt64 ? DT_BIGINT
                                                                             : DT_STRING;
                // A text gets one byte beyond its width for the terminator, matching the size
                // reserved above.
                const std::size_t length = col.kind == Column::Kind::kInt32   ? 4
                                           : col.kind == Column::Kind::kInt64 ? 8
                                                                              : col.width + 1;
                // The variables run row by row, and each indicator has the index of its variable,
                // which is how TakeRow finds it.
                Bind(out[r * n + c], type, length, At(r, c), &indicators[r * n + c]);
            }
        }
    }
    char* At(std::size_t r, std::size_t c) {
        return reinterpret_cast<char*>(data.data()) + r * rowBytes + offsets[c];
    }

    std::vector<std::size_t> offsets;
    std::size_t rowBytes = 0;
    std::vector<std::int64_t> data;
    std::vector<std::int16_t> indicators;
    Descriptor out;
};

// Row `r` of the area into `row`; a failure when a text did not fit.
Result TakeRow(FetchArea& area, std::size_t r, const std::vector<Column>& columns,
               std::vector<Cell>& row) {
    const std::size_t n = columns.size();
    for (std::size_t c = 0; c < n; ++c) {
        // The indicator is negative for NULL, zero for a whole value, and positive for a cut text,
        // when it gives the stored length.
        const std::int16_t ind = area.indicators[r * n + c];
        Cell& cell = row[c];
        cell.null = ind < 0;
        cell.cutFrom = ind > 0 ? static_cast<std::size_t>(ind) : 0;
        // With a width of 10 and a stored text of 25 bytes, the failure carries width 10, bytes 25
        // and SQLCODE 0, since the engine itself reported no error.
        if (ind > 0 && !columns[c].mayCut)
            return Failure{"fetch", 0, "", columns[c].width, static_cast<std::size_t>(ind)};
        // The cells are reused from row to row, so a NULL cell still holds the number or text of
        // an earlier row. Readers must look at `null` first, or go through TextOf.
        if (cell.null) continue;
        const char* at = area.At(r, c);
        switch (columns[c].kind) {
            case Column::Kind::kInt32: {
                std::int32_t v;
                // A kInt32 column fills only four bytes of its eight-byte place, so it is read at
                // that size and then widened with its sign.
                std::memcpy(&v, at, sizeof v);
                cell.number = v;
                break;
            }
            case Column::Kind::kInt64:
                std::memcpy(&cell.number, at, sizeof cell.number);
                break;
            case Column::Kind::kText:
                // The bound is the size of the buffer, so the search for the terminator cannot
                // leave this column.
                cell.text.assign(at, strnlen(at, columns[c].width + 1));
                break;
        }
    }
    return std::nullopt;
}

}  // namespace

// The result is copied into a string before the local buffer goes out of scope.
std::string EngineMessage(SQLCA* ca) {
    char buffer[512];
    const char* message = sqlerror_message(ca, buffer, sizeof buffer);
    return message != nullptr ? message : "";
}

std::optional<std::string> TextOf(const Cell& cell) {
    return cell.null ? std::nullopt : std::optional<std::string>(cell.text);
}

Result ForEachRow(SQLCA* ca, const char* cursor, const char* query,
                  const std::vector<Column>& columns,
                  const std::function<void(const std::vector<Cell>&)>& onRow) {
    return ForEachRow(ca, cursor, query, {}, columns, onRow);
}

// Prepares the query, opens a cursor on it and fetches up to kBatchRows rows a call until the
// result ends. Once the prepare has succeeded, every way out drops the statement, and once the
// cursor is open, every way out closes it first. Rows already handed to `onRow` stay handled when
// a later one fails, so a caller that needs all or nothing collects them and checks the result.
Result ForEachRow(SQLCA* ca, const char* cursor, const char* query,
                  const std::vector<Param>& params, const std::vector<Column>& columns,
                  const std::function<void(const std::vector<Cell>&)>& onRow) {
    FetchArea area(columns);
    Descriptor in(params.size());
    Slots slots(params.size());
    BindParams(in, 0, params, slots);
    std::string text(query);  // the client takes a writable buffer
    std::int16_t number = 0;
    dbpp_prepare_describe_16(ca, nullptr, kModule, &number, text.data(), nullptr, nullptr, 0, 0, 0);
    // Only negative codes are errors; positive ones are warnings or the end of the rows. Nothing
    // was prepared here, so there is nothing to drop.
    if (ca->sqlcode < 0) return StatementFailure(ca, "prepare");
    Result failure;
    dbpp_declare(ca, cursor, nullptr, kModule, &number, 0);
    if (ca->sqlcode < 0) failure = StatementFailure(ca, "declare");
    if (!failure) {
        dbpp_open(ca, cursor, nullptr, nullptr, nullptr, params.empty() ? nullptr : in.get(), 0, 0,
                  0);
        if (ca->sqlcode < 0) failure = StatementFailure(ca, "open");
    }
    // No cursor is open yet, so only the statement is dropped. The failure was worded before this
    // call can overwrite the SQLCA.
    if (failure) {
        dbpp_dropstmt(ca, nullptr, kModule, &number);
        return failure;
    }
    // One row serves the whole result: `onRow` must copy whatever it wants to keep.
    std::vector<Cell> row(columns.size());
    // `onRow` is the caller's code and may throw; the handler frees the cursor and its name before
    // passing the exception on.
    try {
        while (!failure) {
            dbpp_fetch_array(ca, cursor, 2, 1, area.out.get(), 0, 0, kBatchRows);
            if (ca->sqlcode < 0) {
                failure = StatementFailure(ca, "fetch");
                break;
            }
            if (ca->sqlcode == DBCL_SQLCODE_NOT_FOUND) break;
            // The number of rows this fetch delivered. A result of 150 rows comes as 64, 64 and
            // 22, and the short batch ends the loop without another call; after exactly 128 rows a
            // third fetch finds the end.
            const auto fetched = static_cast<std::size_t>(ca->sqlerrd[2]);
            for (std::size_t r = 0; r < fetched && !failure; ++r) {
                failure = TakeRow(area, r, columns, row);
                if (!failure) onRow(row);
            }
            if (fetched < kBatchRows) break;
        }
    } catch (...) {
        dbpp_close(ca, cursor);
        dbpp_dropstmt(ca, nullptr, kModule, &number);
        throw;
    }
    dbpp_close(ca, cursor);
    dbpp_dropstmt(ca, nullptr, kModule, &number);
    return failure;
}

Result ReadSingleRow(SQLCA* ca, const std::string& query, const std::vector<Column>& columns,
                     std::vector<Cell>* row, bool* found) {
    FetchArea area(columns);
    // The area describes 64 rows, but this call fills one, so only the first row's variables are
    // offered.
    area.out.SetUsed(columns.size());
    std::string text(query);
    dbpp_prepare_exec_drop(ca, text.data(), nullptr, area.out.get());
    *found = false;
    if (ca->sqlcode < 0) return StatementFailure(ca, "execute");
    // No row is a success: `*found` stays false and `*row` keeps what it held.
    if (ca->sqlcode == DBCL_SQLCODE_NOT_FOUND) return std::nullopt;
    row->assign(columns.size(), Cell{});
    // A text that does not fit leaves `*found` false although `*row` may be partly filled.
    if (Result cut = TakeRow(area, 0, columns, *row)) return cut;
    *found = true;
    return std::nullopt;
}

Result Execute(SQLCA* ca, const std::string& statement, const std::vector<Param>& params) {
    std::string text(statement);
    if (params.empty()) {
        dbpp_execute_imm(ca, text.data(), 1);
    } else {
        // The descriptor and slots live to the end of this block, past the call that reads through
        // them.
        Descriptor in(params.size());
        Slots slots(params.size());
        BindParams(in, 0, params, slots);
        dbpp_prepare_exec_drop(ca, text.data(), in.get(), nullptr);
    }
    if (ca->sqlcode < 0) return StatementFailure(ca, "execute");
    return std::nullopt;
}

// `rowParams` must give exactly `columns` variables for each row: fewer would leave a variable of
// the row before bound, and more would run into the next row's places. `columns` must be at least
// 1. With no rows nothing is sent and the result is success. Batches written before a failure are
// not undone here; that is up to the caller's transaction.
Result InsertRows(SQLCA* ca, const std::string& head, std::size_t rowCount, std::size_t columns,
                  const std::function<std::vector<Param>(std::size_t row)>& rowParams,
                  const std::function<void(std::size_t)>& onBatch) {
    Descriptor in(columns * kBatchRows);
    Slots slots(columns * kBatchRows);
    // Keeps the variables of the whole batch alive until it is sent, because the descriptor points
    // into their texts.
    std::vector<std::vector<Param>> batch(kBatchRows);
    // Three columns give "(?, ?, ?)", repeated below once per row of the batch.
    std::string group = "(?";
    for (std::size_t c = 1; c < columns; ++c) group += ", ?";
    group += ")";
    std::string text;
    std::size_t textRows = 0;
    for (std::size_t begin = 0; begin < rowCount; begin += kBatchRows) {
        const std::size_t count = std::min(kBatchRows, rowCount - begin);
        // The text depends only on the number of rows, so it is rebuilt just for the first batch
        // and for a shorter last one.
        if (count != textRows) {
            text = head;
            for (std::size_t r = 0; r < count; ++r) text += (r > 0 ? ", " : "") + group;
            textRows = count;
        }
        for (std::size_t r = 0; r < count; ++r) {
            batch[r] = rowParams(begin + r);
            BindParams(in, r * columns, batch[r], slots);
        }
        // A short batch uses only the front of the descriptor; what lies behind it still points at
        // the batch before.
        in.SetUsed(count * columns);
        // The client takes a writable buffer, so each batch gets a copy and `text` stays intact
        // for the next.
        std::string writable = text;
        dbpp_prepare_exec_drop(ca, writable.data(), in.get(), nullptr);
        if (ca->sqlcode < 0) {
            // Rows are named from 1: for 150 rows, a failure in the third batch (begin 128, count
            // 22) reads "rows 129 to 150".
            return StatementFailure(
                ca, "rows " + std::to_string(begin + 1) + " to " + std::to_string(begin + count));
        }
        if (onBatch) onBatch(count);
    }
    return std::nullopt;
}

}  // namespace DBMgr::internal::rows
