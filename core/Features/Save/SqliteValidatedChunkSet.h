#pragma once
// A validated-chunk set in a temporary SQLite database (one table validated_chunks(chunk_id TEXT
// PRIMARY KEY)). Inserts are batched in transactions committed every 8,192 inserts or 5 seconds; the
// write-ahead log is checkpointed with truncation when it reaches 1% of the free disk space (between
// 256 MiB and 2 GiB). Any failure degrades the set for good: it then answers true to every id.
// Every operation takes the set's one gate.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/Common/Sqlite/Sqlite.h"
#include "core/Features/Save/IValidatedChunkSet.h"

namespace kavel {

class SqliteValidatedChunkSet final : public IValidatedChunkSet {
public:
    // Stored on disk: the database of one run is "<prefix>_<32 hex>.sqlite" in the temporary folder.
    static constexpr const char* kDefaultPrefix = "validated_chunks";

    // Throws ArgumentNullError "dbPath" for a blank path. Never fails otherwise (degrades).
    SqliteValidatedChunkSet(const std::string& dbPath, bool deleteOnDispose);
    // Creates the folder and a set over a new file name. Throws ArgumentNullError "tempRoot".
    static std::unique_ptr<SqliteValidatedChunkSet> CreateTemp(const std::string& tempRoot, const std::string& prefix,
                                                               bool deleteOnDispose);
    ~SqliteValidatedChunkSet() override;
    SqliteValidatedChunkSet(const SqliteValidatedChunkSet&) = delete;
    SqliteValidatedChunkSet& operator=(const SqliteValidatedChunkSet&) = delete;

    bool TryMarkValidated(const std::string& chunkId) override;
    // Final commit, checkpoint, close; deletes the files with deleteOnDispose. Later calls do nothing.
    void Dispose();

    const std::string& DatabasePath() const noexcept { return m_dbPath; }
    bool IsDegraded() const;

private:
    void TryInitialize();
    void RotateIfNeeded(bool force);
    void TryCommitAndContinue(bool stop, bool checkpoint);
    void TryBeginTx();
    void BecomeDegraded();
    static std::int64_t ComputeWalLimitBytes(const std::string& dbPath);

    mutable std::mutex m_gate;  // guards everything below
    const std::string m_dbPath;
    const bool m_deleteOnDispose;
    std::int64_t m_walLimitBytes = 0;
    std::int64_t m_walAutoCheckpointPages = 0;
    SqliteConnection m_connection;
    SqliteStatement m_insert;
    bool m_inTransaction = false;
    bool m_degraded = true;
    bool m_disposed = false;
    std::int32_t m_sinceCommit = 0;
    std::int32_t m_sinceTx = 0;
    std::int64_t m_total = 0;
    std::chrono::steady_clock::time_point m_lastCommit;
};

} // namespace kavel
