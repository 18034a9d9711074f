/*
 * Holds the right side of a tree diff in a temporary SQLite table from which a compare claims
 * entries by path. CreateTemp picks one of three table layouts, and the prepared statements and
 * BindKey must use the same key as that layout. The load stores rows with matched=0,
 * TryGetAndMarkMatched sets the flag, and rows still at 0 come out of ForEachUnmatchedPath. The
 * load must end before the compare begins, because both use a plain BEGIN and SQLite does not nest
 * those. The statements are shared between calls, so they are reset after use.
 */
#include "core/Features/Diff/SqliteRightIndex.h"

#include <sqlite3.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Diff/DiffSpillFile.h"

namespace kavel {

namespace {

// SQLite passes byte lengths and pointers without promising a terminating NUL, so the views are
// built from both. The primary key uses this order: two paths that compare equal here are one row.
int CompareOrdinalNoCase(void*, int lengthA, const void* a, int lengthB, const void* b) {
    return TextUtil::CompareOrdinalIgnoreCase(
        std::string_view(static_cast<const char*>(a), static_cast<std::size_t>(lengthA)),
        std::string_view(static_cast<const char*>(b), static_cast<std::size_t>(lengthB)));
}

} // namespace

// a/B.txt and A/b.TXT both fold to A/B.TXT, so a plain byte comparison of keys finds either
// spelling.
std::string SqliteRightIndex::FoldOrdinalIgnoreCaseKey(std::string_view text) {
    if (text.empty()) return {};
    return TextUtil::ToUpperInvariant(text);
}

std::unique_ptr<SqliteRightIndex> SqliteRightIndex::CreateTemp(bool ignoreCase, bool allowCollation) {
    const std::string path = DiffSpillFile::NewTempPath("kavel-diff-right-", ".db");
    // Created here, new and private; SQLite then opens the existing empty file.
    DiffSpillFile::CreateExclusive(path).Reset();
    // A failure from here on must not leave the file behind. The connection lives inside the try
    // block, so it is already destroyed when the handler removes the file.
    try {
        SqliteConnection connection = SqliteConnection::Open(path, SqliteOpenMode::ReadWrite);
        connection.SetFlushesBestEffort();  // the run's own scratch index, removed at its end
        TryExec(connection, "PRAGMA journal_mode=OFF;");
        TryExec(connection, "PRAGMA synchronous=OFF;");
        TryExec(connection, "PRAGMA temp_store=MEMORY;");
        TryExec(connection, "PRAGMA locking_mode=EXCLUSIVE;");
        bool collation = false;
        if (ignoreCase && allowCollation) {
            // Registered before the table is created, since SQLite looks the collation up by name
            // on this connection. A failure is not an error: the folded key takes over.
            collation = sqlite3_create_collation_v2(connection.Handle(), kCollationName, SQLITE_UTF8, nullptr,
                                                    &CompareOrdinalNoCase, nullptr) == SQLITE_OK;
        }
        const bool foldedKey = ignoreCase && !collation;
        if (!ignoreCase) {
            connection.Execute(
                "CREATE TABLE IF NOT EXISTS right_entries(path TEXT NOT NULL COLLATE BINARY PRIMARY KEY, "
                "seq INTEGER NOT NULL, kind INTEGER NOT NULL, size INTEGER NULL, hash TEXT NULL, "
                "mtimeTicks INTEGER NULL, linkKind TEXT NULL, linkTarget TEXT NULL, matched INTEGER NOT NULL DEFAULT 0);");
        } else if (!foldedKey) {
            connection.Execute(
                "CREATE TABLE IF NOT EXISTS right_entries(path TEXT NOT NULL COLLATE KAVEL_ORDINAL_NOCASE PRIMARY KEY, "
                "seq INTEGER NOT NULL, kind INTEGER NOT NULL, size INTEGER NULL, hash TEXT NULL, "
                "mtimeTicks INTEGER NULL, linkKind TEXT NULL, linkTarget TEXT NULL, matched INTEGER NOT NULL DEFAULT 0);");
        } else {
            connection.Execute(
                "CREATE TABLE IF NOT EXISTS right_entries(pathKey TEXT NOT NULL COLLATE BINARY PRIMARY KEY, "
                "path TEXT NOT NULL, seq INTEGER NOT NULL, kind INTEGER NOT NULL, size INTEGER NULL, hash TEXT NULL, "
                "mtimeTicks INTEGER NULL, linkKind TEXT NULL, linkTarget TEXT NULL, matched INTEGER NOT NULL DEFAULT 0);");
        }
        // Lets the unmatched rows be read by ascending seq without a sort, as that query fixes
        // matched to 0.
        connection.Execute("CREATE INDEX IF NOT EXISTS idx_right_matched_seq ON right_entries(matched, seq);");
        std::unique_ptr<SqliteRightIndex> index(new SqliteRightIndex(path, std::move(connection), foldedKey));
        return index;
    } catch (...) {
        try {
            posix::RemoveFile(path);
        } catch (...) {
            // the open's own error is rethrown below; a scratch file that stays is never read
        }
        throw;
    }
}

SqliteRightIndex::SqliteRightIndex(std::string path, SqliteConnection connection, bool foldedKey)
    : m_path(std::move(path)), m_connection(std::move(connection)), m_foldedKey(foldedKey) {
    // The destructor does not run for an object whose constructor throws, so Dispose is called
    // here to close the database and delete the file.
    try {
        Prepare();
    } catch (...) {
        Dispose();
        throw;
    }
}

SqliteRightIndex::~SqliteRightIndex() { Dispose(); }

void SqliteRightIndex::Prepare() {
    const std::string key = m_foldedKey ? "pathKey=$k" : "path=$p";
    // OR IGNORE turns a duplicate key into zero changed rows instead of an error, which tells
    // AddOrUpdate to run the update.
    m_insert = m_connection.Prepare(
        m_foldedKey ? "INSERT OR IGNORE INTO right_entries(pathKey, path, seq, kind, size, hash, mtimeTicks, linkKind, "
                      "linkTarget, matched) VALUES ($k, $p, $seq, $kind, $size, $hash, $mtime, $lk, $lt, 0);"
                    : "INSERT OR IGNORE INTO right_entries(path, seq, kind, size, hash, mtimeTicks, linkKind, linkTarget, "
                      "matched) VALUES ($p, $seq, $kind, $size, $hash, $mtime, $lk, $lt, 0);");
    m_update = m_connection.Prepare("UPDATE right_entries SET kind=$kind, size=$size, hash=$hash, mtimeTicks=$mtime, "
                                    "linkKind=$lk, linkTarget=$lt WHERE " + key + ";");
    m_unmatched = m_connection.Prepare("SELECT path FROM right_entries WHERE matched=0 ORDER BY seq;");
    m_lookup = m_connection.Prepare("SELECT kind, size, hash, mtimeTicks, linkKind, linkTarget FROM right_entries WHERE " +
                                    key + " AND matched=0;");
    m_mark = m_connection.Prepare("UPDATE right_entries SET matched=1 WHERE " + key + " AND matched=0;");
    // An SQLite library without RETURNING rejects this statement while preparing it; the separate
    // lookup and mark statements then do the work. Other errors still end construction.
    try {
        m_lookupAndMark = m_connection.Prepare("UPDATE right_entries SET matched=1 WHERE " + key +
                                               " AND matched=0 RETURNING kind, size, hash, mtimeTicks, linkKind, linkTarget;");
    } catch (const SqliteError& error) {
        if (!IsReturningUnsupported(error)) throw;
        m_lookupAndMark.reset();
    }
}

void SqliteRightIndex::TryExec(SqliteConnection& connection, std::string_view sql) noexcept {
    try {
        connection.Execute(sql);
    } catch (...) {
        // noexcept: used for speed settings and to end a transaction on a scratch index
    }
}

// Code 1 is SQLite's general error code, shared by many failures, so the message must name
// RETURNING as well.
bool SqliteRightIndex::IsReturningUnsupported(const SqliteError& error) {
    return error.Code() == 1 && TextUtil::Contains(TextUtil::ToUpperAscii(error.SqliteMessage()), "RETURNING");
}

void SqliteRightIndex::BeginBulkLoad() {
    if (m_loadOpen) return;
    m_connection.Execute("BEGIN;");
    m_loadOpen = true;
}

void SqliteRightIndex::EndBulkLoad() {
    if (!m_loadOpen) return;
    // Cleared before the commit, so that Dispose does not try a failed one again.
    m_loadOpen = false;
    // Without a journal a commit that fails halfway (a full disk) leaves pages of the load unwritten:
    // the compare would read a damaged index, so the failure itself ends the diff.
    m_connection.Execute("COMMIT;");
}

void SqliteRightIndex::BeginCompare() {
    if (m_compareOpen) return;
    m_connection.Execute("BEGIN;");
    m_compareOpen = true;
}

void SqliteRightIndex::EndCompare(bool commit) noexcept {
    if (!m_compareOpen) return;
    m_compareOpen = false;
    // A SELECT stopped halfway would keep its read open past the end of the transaction, so it is
    // reset first.
    if (m_unmatched.IsValid()) {
        try {
            m_unmatched.Reset();
        } catch (...) {
            // noexcept clean-up: the statement is finalized when the index closes
        }
    }
    TryExec(m_connection, commit ? "COMMIT;" : "ROLLBACK;");
}

void SqliteRightIndex::BindKey(SqliteStatement& statement, const std::string& path) const {
    if (m_foldedKey) {
        statement.Bind("$k", FoldOrdinalIgnoreCaseKey(path));
    } else {
        statement.Bind("$p", path);
    }
}

// Tries the insert and falls back to the update when the key exists. In an ignore-case index,
// a.txt with seq 0 followed by A.txt with seq 1 leaves one row: path a.txt, seq 0 and the six
// values of the second entry.
void SqliteRightIndex::AddOrUpdate(const std::string& path, const DiffRightEntry& entry, std::int64_t seq) {
    if (m_disposed) throw ObjectDisposedError("SqliteRightIndex");
    auto bindValues = [&](SqliteStatement& statement) {
        statement.Bind("$kind", static_cast<std::int64_t>(entry.Kind));
        statement.Bind("$size", entry.Size);
        statement.Bind("$hash", entry.Hash);
        statement.Bind("$mtime", entry.MtimeTicks);
        statement.Bind("$lk", entry.LinkKind);
        statement.Bind("$lt", entry.LinkTarget);
    };
    BindKey(m_insert, path);
    if (m_foldedKey) m_insert.Bind("$p", path);
    m_insert.Bind("$seq", seq);
    bindValues(m_insert);
    m_insert.Run();
    // Read before another statement runs, since SQLite reports the changes of the latest insert,
    // update or delete.
    const int inserted = m_connection.Changes();
    m_insert.Reset();
    if (inserted == 1) return;
    BindKey(m_update, path);
    bindValues(m_update);
    m_update.Run();
    m_update.Reset();
}

std::int64_t SqliteRightIndex::BulkInsertFrom(
    const std::function<void(const std::function<void(const std::string&, const DiffRightEntry&)>&)>& items,
    std::int64_t firstSeq) {
    const bool ownTransaction = !m_loadOpen;
    if (ownTransaction) BeginBulkLoad();
    std::int64_t seq = firstSeq;
    // From firstSeq 10, three items get 10, 11 and 12 and the result is 3, even when two of them
    // share a key and end as one row.
    items([&](const std::string& path, const DiffRightEntry& entry) { AddOrUpdate(path, entry, seq++); });
    if (ownTransaction) EndBulkLoad();
    return seq - firstSeq;
}

// The column numbers follow the lists in the lookup SELECT and the RETURNING clause, so all three
// change together. The OrNull reads keep an absent size apart from a size of 0.
DiffRightEntry SqliteRightIndex::ReadEntry(const SqliteStatement& statement) {
    DiffRightEntry entry;
    entry.Kind = static_cast<std::int32_t>(statement.GetInt64(0));
    entry.Size = statement.GetInt64OrNull(1);
    entry.Hash = statement.GetTextOrNull(2);
    entry.MtimeTicks = statement.GetInt64OrNull(3);
    entry.LinkKind = statement.GetTextOrNull(4);
    entry.LinkTarget = statement.GetTextOrNull(5);
    return entry;
}

std::optional<DiffRightEntry> SqliteRightIndex::TryGetAndMarkMatched(const std::string& path) {
    if (m_disposed) throw ObjectDisposedError("SqliteRightIndex");
    if (m_lookupAndMark) {
        SqliteStatement& statement = *m_lookupAndMark;
        try {
            BindKey(statement, path);
            std::optional<DiffRightEntry> found;
            // SQLite applies the whole UPDATE during the first step, before it returns a row, so
            // one step both marks the entry and yields its values. No row means the key is absent
            // or already matched.
            if (statement.Step()) found = ReadEntry(statement);
            statement.Reset();
            return found;
        } catch (const SqliteError& error) {
            try {
                statement.Reset();
            } catch (...) {
                // the lookup's own error is rethrown or handled below
            }
            if (!IsReturningUnsupported(error)) throw;
            // Dropped for good, so later calls go straight to the two-statement way. The current
            // path continues there too.
            m_lookupAndMark.reset();
        }
    }
    BindKey(m_lookup, path);
    if (!m_lookup.Step()) {
        m_lookup.Reset();
        return std::nullopt;
    }
    // The values belong to the statement's current row and must be read before the reset. The mark
    // follows as a second statement with the same key and the same matched=0 condition.
    DiffRightEntry entry = ReadEntry(m_lookup);
    m_lookup.Reset();
    BindKey(m_mark, path);
    m_mark.Run();
    m_mark.Reset();
    return entry;
}

void SqliteRightIndex::ForEachUnmatchedPath(const CancellationToken& token,
                                            const std::function<void(const std::string&)>& visit) {
    if (m_disposed) throw ObjectDisposedError("SqliteRightIndex");
    // Resets the shared statement on every way out, including a cancellation or an exception from
    // visit, so the next walk starts at the first row.
    struct ResetOnExit {
        SqliteStatement& statement;
        ~ResetOnExit() {
            try {
                statement.Reset();
            } catch (...) {
                // called from a destructor: the statement is reset again before its next use
            }
        }
    } guard{m_unmatched};
    while (m_unmatched.Step()) {
        token.ThrowIfCancellationRequested();
        visit(m_unmatched.GetText(0));
    }
}

void SqliteRightIndex::Dispose() noexcept {
    if (m_disposed) return;
    // Set first, so a second call returns at once and the public methods that test it refuse
    // further work.
    m_disposed = true;
    try {
        EndBulkLoad();
    } catch (...) {
        // noexcept clean-up: the index is dropped below, so a failed commit loses nothing
    }
    EndCompare(false);
    // Statements go before the connection, because SQLite does not fully close a database that
    // still has live ones. The file is removed after that.
    m_lookupAndMark.reset();
    m_insert = SqliteStatement();
    m_update = SqliteStatement();
    m_unmatched = SqliteStatement();
    m_lookup = SqliteStatement();
    m_mark = SqliteStatement();
    m_connection.Close();
    try {
        posix::RemoveFile(m_path);
    } catch (...) {
        // noexcept clean-up: a scratch file that stays is never read again
    }
}

} // namespace kavel
