#pragma once
// The checks that stand between a damaged manifest.db and a removal. Garbage collection runs them
// while it marks (and repair prune before it decides anything), so that a database that lost rows
// or bits never makes reachable data look like garbage:
//   - "PRAGMA quick_check" must answer a single "ok" row (a cancellation ends it), and every table
//     must agree with its indexes (ManifestTablesCheck.h, every table): the marking reads trees
//     and chunk lists through their keys;
//   - every tree payload the marking reads must hash to its tree id (ManifestDbReader's check);
//   - every reachable content above 0 bytes must have chunk rows with ords 0..n-1 whose lengths
//     add up to its size, each naming a chunk id.
// A failed check, and every damage error of the marking, ends the run with ManifestDamagedError; a
// failure of SQLite that is no damage (a full disk, a busy database) ends it with its own cause.
// Before the marking, the snapshot tables pass their own check (ManifestTablesCheck.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Base/Errors.h"
#include "core/Features/Cas/ManifestDb/ManifestTreeRows.h"

namespace kavel {

class GcManifestCheck {
public:
    GcManifestCheck() = delete;

    // Runs "PRAGMA quick_check;" on a read-only connection, then the check of every table against
    // its indexes. Throws ManifestDamagedError with the first problem for any answer but one "ok"
    // row, and with SQLite's text when SQLite finds the file damaged. Any other failure of SQLite
    // (a full disk, an I/O error, a busy database) is no damage: its SqliteError propagates as is.
    static void CheckDatabase(const std::string& manifestDbPath, const CancellationToken& token);

    // Checks the chunk rows of one reachable content of bytes bytes (rows: its rows in ord order,
    // null when it has none). InvalidDataError naming the content for a content above 0 bytes
    // without rows or whose lengths do not add up to bytes, and for a chunk id that is not 64
    // hexadecimal digits. Gaps in the ords are the reader's check.
    static void CheckContentChunks(std::string_view contentHash, std::int64_t bytes,
                                   const std::vector<ManifestContentChunkRow>* rows);

    // Runs step and gives its result; an InvalidDataError or a SqliteError of a damaged file comes
    // out as ManifestDamagedError (one already of that kind unchanged). Other SqliteErrors keep
    // their cause.
    template <typename Step>
    static auto RethrowingDamage(Step&& step) -> decltype(step()) {
        try {
            return step();
        } catch (const ManifestDamagedError&) {
            throw;
        } catch (const InvalidDataError& error) {
            throw ManifestDamagedError(error.what());
        } catch (const SqliteError& error) {
            if (!error.IsCorrupt()) throw;
            throw ManifestDamagedError(DamageProblemOf(error));
        }
    }

    // The content spill line of one reachable content: "<hash> <bytes>"; Parse splits it again
    // (false for a line without a size).
    static std::string FormatContentLine(std::string_view contentHash, std::int64_t bytes);
    static bool ParseContentLine(std::string_view line, std::string& contentHash, std::int64_t& bytes);
};

} // namespace kavel
