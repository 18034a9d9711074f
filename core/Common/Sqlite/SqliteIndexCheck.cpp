/*
 * Compares a table's indexes with the table by streaming both and keeping only running totals, so
 * memory does not grow with the row count. FindProblem learns the index shapes from ReadIndexes,
 * reads the table once to build a hash sum per index, then has ScanIndex walk each index for
 * order, uniqueness and the same sum. Both sides feed PairHash the key values in index order and
 * the rowid last; any other order would make equal pairs hash differently. The table and the
 * indexes are read by separate statements, so the totals are comparable only while no write falls
 * between them.
 */
#include "core/Common/Sqlite/SqliteIndexCheck.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

struct IndexShape {
    std::string Name;
    bool Unique = false;
    std::vector<std::string> Columns;        // key columns, in index order
    // Filled by FindProblem, parallel to Columns; ReadIndexes leaves it empty.
    std::vector<int> TableColumns;           // their columns in the table read (0 is the rowid)
};

// One value of a column, kept to compare the next entry of an index with.
struct Value {
    // Type tells which of the other fields counts; the rest may hold leftovers of an earlier
    // entry.
    SqliteValueType Type = SqliteValueType::Null;
    std::int64_t Integer = 0;
    double Real = 0;
    std::string Bytes;  // text or blob
};

// Doubles each quote inside the name, so a"b becomes "a""b" and stays one identifier in the SQL
// built here.
std::string QuoteName(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The indexes of table; nothing when one of them is of a kind this check does not model.
std::optional<std::vector<IndexShape>> ReadIndexes(SqliteConnection& connection, std::string_view table) {
    std::vector<IndexShape> indexes;
    {
        // Ordering by name makes the problem reported first the same from run to run.
        auto list = connection.Prepare("SELECT name, \"unique\", partial FROM pragma_index_list(?1) ORDER BY name;");
        list.Bind(1, table);
        while (list.Step()) {
            if (list.GetInt64(2) != 0) return std::nullopt;
            IndexShape index;
            index.Name = list.GetText(0);
            index.Unique = list.GetInt64(1) != 0;
            indexes.push_back(std::move(index));
        }
    }
    for (auto& index : indexes) {
        auto columns = connection.Prepare(
            "SELECT cid, name, \"desc\", coll FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno;");
        columns.Bind(1, index.Name);
        while (columns.Step()) {
            // A negative cid is the rowid or an expression, which has no column name to select. A
            // descending key or another collation would sort in a way Compare does not follow, and
            // sound entries would look out of order.
            const bool plain = columns.GetInt64(0) >= 0 && columns.GetInt64(2) == 0 &&
                               TextUtil::EqualsOrdinalIgnoreCase(columns.GetText(3), "BINARY");
            if (!plain) return std::nullopt;
            index.Columns.push_back(columns.GetText(1));
        }
        if (index.Columns.empty()) return std::nullopt;
    }
    return indexes;
}

// A 64-bit hash of one (key, rowid) pair: each value's storage class and bytes, eight at a time,
// multiplied into the state, mixed at the end (splitmix64) so that sums of hashes of related pairs
// do not cancel.
class PairHash {
public:
    void Add(const SqliteStatement& statement, int column) {
        const SqliteValueType type = statement.ColumnType(column);
        switch (type) {
        case SqliteValueType::Integer: Word(static_cast<std::uint64_t>(statement.GetInt64(column)), type); break;
        case SqliteValueType::Real: {
            const double real = statement.GetDouble(column);
            std::uint64_t bits = 0;
            std::memcpy(&bits, &real, sizeof bits);
            Word(bits, type);
            break;
        }
        case SqliteValueType::Text:
        case SqliteValueType::Blob: {
            const auto bytes = statement.GetBlobView(column);
            // The length goes in first because the last partial word is padded with zeros: without
            // it, "a" and "a" followed by a zero byte would hash alike. A text of 11 bytes gives
            // its length, one full word and one word of 3 bytes and 5 zeros.
            Word(bytes.size(), type);
            std::size_t at = 0;
            for (; at + 8 <= bytes.size(); at += 8) {
                std::uint64_t word = 0;
                std::memcpy(&word, bytes.data() + at, 8);
                Mix(word);
            }
            if (at < bytes.size()) {
                std::uint64_t word = 0;
                std::memcpy(&word, bytes.data() + at, bytes.size() - at);
                Mix(word);
            }
            break;
        }
        case SqliteValueType::Null: Word(0, type); break;
        }
    }

    std::uint64_t Finish() const {
        std::uint64_t z = m_state + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

private:
    void Word(std::uint64_t word, SqliteValueType type) {
        // The storage class is mixed in ahead of the value, so the integer 0, an empty text and
        // NULL, which all pass a zero word, still differ.
        Mix(static_cast<std::uint64_t>(type));
        Mix(word);
    }
    // Multiplying before the next word comes in makes the hash depend on the order of the values:
    // keys (1, 2) and (2, 1) differ.
    void Mix(std::uint64_t word) {
        m_state = (m_state ^ word) * 0xFF51AFD7ED558CCDull;
        m_state ^= m_state >> 29;
    }

    std::uint64_t m_state = 0xCBF29CE484222325ull;
};

void Read(const SqliteStatement& statement, int column, Value& value) {
    value.Type = statement.ColumnType(column);
    switch (value.Type) {
    case SqliteValueType::Integer: value.Integer = statement.GetInt64(column); break;
    case SqliteValueType::Real: value.Real = statement.GetDouble(column); break;
    case SqliteValueType::Text:
    case SqliteValueType::Blob: {
        const auto bytes = statement.GetBlobView(column);
        // Copied, because the entry is compared after the statement has stepped on to the next
        // one.
        value.Bytes.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        break;
    }
    case SqliteValueType::Null: break;
    }
}

// SQLite's order of two values under the BINARY collation: NULL, then numbers by value, then text,
// then blobs, both byte by byte.
int Compare(const Value& a, const Value& b) {
    auto rank = [](SqliteValueType type) {
        switch (type) {
        case SqliteValueType::Null: return 0;
        case SqliteValueType::Integer:
        case SqliteValueType::Real: return 1;
        case SqliteValueType::Text: return 2;
        case SqliteValueType::Blob: return 3;
        }
        return 0;
    };
    const int ra = rank(a.Type), rb = rank(b.Type);
    if (ra != rb) return ra < rb ? -1 : 1;
    if (ra == 0) return 0;
    if (ra == 1) {
        if (a.Type == SqliteValueType::Integer && b.Type == SqliteValueType::Integer) {
            return a.Integer < b.Integer ? -1 : a.Integer > b.Integer ? 1 : 0;
        }
        // Where long double has a 64-bit mantissa, as on x86-64, every 64-bit integer converts
        // exactly: 9007199254740993 stays above the real 9007199254740992, which a double would
        // make equal.
        const long double x = a.Type == SqliteValueType::Integer ? static_cast<long double>(a.Integer) : a.Real;
        const long double y = b.Type == SqliteValueType::Integer ? static_cast<long double>(b.Integer) : b.Real;
        return x < y ? -1 : x > y ? 1 : 0;
    }
    // Compares bytes as unsigned, and a prefix sorts first: "ab" comes before "abc".
    const int bytes = a.Bytes.compare(b.Bytes);
    return bytes < 0 ? -1 : bytes > 0 ? 1 : 0;
}

std::string Describe(const IndexShape& index, std::string_view table, const std::string& what) {
    return "index " + index.Name + " of " + std::string(table) + " " + what;
}

// Reads the index in its own order; the first problem of order or uniqueness, and the count and
// hash sum of its entries.
std::optional<std::string> ScanIndex(SqliteConnection& connection, std::string_view table, const IndexShape& index,
                                     std::uint64_t& entries, std::uint64_t& sum) {
    // Selects just the keys and the rowid, which the index itself holds, and names the index so
    // that SQLite walks that one or fails to prepare. There is no ORDER BY: the entries must
    // arrive as stored for their order to be tested.
    std::string sql = "SELECT ";
    for (const auto& column : index.Columns) sql += QuoteName(column) + ", ";
    sql += "rowid FROM " + QuoteName(table) + " INDEXED BY " + QuoteName(index.Name) + ";";
    auto scan = connection.Prepare(sql);
    const int keys = static_cast<int>(index.Columns.size());
    std::vector<Value> previous(static_cast<std::size_t>(keys) + 1), current(previous.size());
    bool first = true;
    while (scan.Step()) {
        PairHash hash;
        for (int i = 0; i <= keys; ++i) {
            hash.Add(scan, i);
            Read(scan, i, current[static_cast<std::size_t>(i)]);
        }
        // Adds to the caller's totals, which must start at zero; they are complete only when no
        // problem is returned.
        sum += hash.Finish();
        ++entries;
        if (!first) {
            const auto rowidOf = [&](const std::vector<Value>& entry) {
                return std::to_string(entry[static_cast<std::size_t>(keys)].Integer);
            };
            int order = 0;
            for (int i = 0; i < keys && order == 0; ++i) {
                order = Compare(previous[static_cast<std::size_t>(i)], current[static_cast<std::size_t>(i)]);
            }
            // Tested before the rowid is compared, since two equal keys with ascending rowids
            // would pass as ordered. SQLite lets a unique index repeat a key that contains NULL;
            // looking at current is enough, as equal keys have their NULLs in the same columns.
            if (order == 0 && index.Unique) {
                bool keyHasNull = false;
                for (int i = 0; i < keys; ++i) {
                    keyHasNull |= current[static_cast<std::size_t>(i)].Type == SqliteValueType::Null;
                }
                if (!keyHasNull) {
                    return Describe(index, table,
                                    "holds one key twice (rowid " + rowidOf(previous) + " and " + rowidOf(current) + ")");
                }
            }
            // Equal keys must have ascending rowids: key 3 with rowid 7 and then 9 is fine, while
            // 7 and then 7 again compares equal and is reported as well.
            if (order == 0) order = Compare(previous[static_cast<std::size_t>(keys)], current[static_cast<std::size_t>(keys)]);
            if (order >= 0) return Describe(index, table, "is out of order at rowid " + rowidOf(current));
        }
        first = false;
        // Swapping hands the old buffers to the next entry, and Read overwrites what counts in
        // them.
        previous.swap(current);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> SqliteIndexCheck::FindProblem(SqliteConnection& connection, std::string_view table) {
    if (!connection.TableExists(table)) return std::nullopt;
    auto indexes = ReadIndexes(connection, table);
    if (!indexes) return connection.FindIntegrityProblem({table});
    if (indexes->empty()) return std::nullopt;

    // One read of the table for every index: each index's columns by their place in that read.
    std::vector<std::string> columns;
    // Indexes on (a, b) and (b, c) give the read columns a, b, c and the places {1, 2} and {2, 3};
    // a shared column is read once. Names match without regard to case, as in SQLite.
    for (auto& index : *indexes) {
        for (const auto& column : index.Columns) {
            std::size_t at = 0;
            while (at < columns.size() && !TextUtil::EqualsOrdinalIgnoreCase(columns[at], column)) ++at;
            if (at == columns.size()) columns.push_back(column);
            index.TableColumns.push_back(static_cast<int>(at) + 1);
        }
    }
    std::string sql = "SELECT rowid";
    for (const auto& column : columns) sql += ", " + QuoteName(column);
    // NOT INDEXED keeps SQLite from answering out of a covering index, which would compare an
    // index with itself.
    sql += " FROM " + QuoteName(table) + " NOT INDEXED;";
    std::uint64_t rows = 0;
    // Unsigned sums wrap and do not depend on order, so rows in table order and entries in key
    // order reach the same total.
    std::vector<std::uint64_t> tableSums(indexes->size(), 0);
    {
        auto read = connection.Prepare(sql);
        while (read.Step()) {
            ++rows;
            for (std::size_t i = 0; i < indexes->size(); ++i) {
                PairHash hash;
                for (const int column : (*indexes)[i].TableColumns) hash.Add(read, column);
                hash.Add(read, 0);
                tableSums[i] += hash.Finish();
            }
        }
    }
    for (std::size_t i = 0; i < indexes->size(); ++i) {
        const IndexShape& index = (*indexes)[i];
        std::uint64_t entries = 0, sum = 0;
        if (auto problem = ScanIndex(connection, table, index, entries, sum)) return problem;
        if (entries != rows) {
            return Describe(index, table, "holds " + std::to_string(entries) + " entries for " + std::to_string(rows) + " rows");
        }
        // Reached with equal counts, as when an entry's key was altered but still sorts between
        // its neighbours.
        if (sum != tableSums[i]) return Describe(index, table, "does not hold the rows of its table");
    }
    return std::nullopt;
}

} // namespace kavel
