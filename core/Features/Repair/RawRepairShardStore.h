#pragma once
// The parity shard files of the repair layer, content-addressed like the chunk store.
//
// Layout (stored on disk): <shard root>/<h[0..2)>/<h[2..4)>/<h>.rshard, where h is the BLAKE3-256 of
// the file's whole content as 64 upper-case hexadecimal digits; the content is the raw parity shard
// without header or compression, so groups with equal parity bytes share one file. A file being
// written is named "<final path>.tmp_<32 hex digits>" in the same folder. A shard staged for
// deletion lives at <staging root>/<h[0..2)>/<h>.<32 hex digits>.rshard until it is restored or purged.
//
// Shard hashes handed in (from repair.db or from a listing) must be 64 hexadecimal digits; any other
// text is never turned into a path: ShardExists answers false, StageDeleteShard does nothing, and
// the loads fail with ArgumentError "Invalid repair shard hash." naming shardHash.
//
// New shards are written with deferred placement: StoreShard writes the bytes to a temporary file
// and leaves it pending; SyncCreatedEntries flushes every pending file with one flush per batch,
// moves each into place without overwriting (a file already there is kept and the copy dropped) and
// makes the new folder entries durable. Pending shards are read, measured and counted as present
// by this instance; those never placed are removed when the store is destroyed.
//
// Nothing below the shard root is followed through a symbolic link: reads meet a linked shard file
// or fan-out folder as a missing or damaged shard; stores and deletions refuse it with the "blocked
// for safety" error before they write.
//
// Thread-safe. Writers, staging and restoring of one hash are serialised inside the process by
// stripe locks shared by every instance (1,024 stripes); loads, lengths, listing and purging take
// no lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ObjectFileWriter.h"

namespace kavel {

struct RepairShardStagedDelete {
    std::string ShardHash;
    std::string OriginalPath;  // where the shard file lived
    std::string StagedPath;    // where it lives now
    bool operator==(const RepairShardStagedDelete&) const = default;
};

struct RepairShardStoreResult {
    std::string ShardHash;
    std::int64_t Length = 0;
    bool Created = false;  // false when a file (or a pending one) with this hash was already there
    bool operator==(const RepairShardStoreResult&) const = default;
};

class RawRepairShardStore {
public:
    static constexpr std::size_t kStripeCount = 1024;
    static constexpr std::string_view kShardExtension = KavelPaths::kRepairShardExtension;
    static constexpr std::string_view kTempMarker = KavelPaths::kRepairShardTempMarker;

    // Blank root: ArgumentError "Workspace root must not be null or empty." naming workspaceRoot.
    explicit RawRepairShardStore(std::string_view workspaceRoot);

    // Stores bytes under their hash unless that shard exists. Cancellation is tested once at the
    // start. A write failure removes the temporary file and propagates.
    RepairShardStoreResult StoreShard(std::span<const std::uint8_t> bytes, const CancellationToken& token = {});
    // Places every pending shard and makes the new folder entries durable (see above). Call before
    // recording anything that names the new shards.
    void SyncCreatedEntries();
    std::size_t PendingShardCount() const { return m_writer.PendingObjectCount(); }

    // The file's bytes. Blank hash: ArgumentError "Repair shard hash must not be null or
    // whitespace." naming shardHash; an invalid one: "Invalid repair shard hash."; a missing file:
    // FileNotFoundError. A symbolic link standing at the shard's name is refused, not followed. With
    // maxLength, a longer file is an IoError and is not read (callers that know the shard size
    // never hold more than that).
    std::vector<std::uint8_t> LoadShard(const std::string& shardHash, const CancellationToken& token = {},
                                        std::optional<std::int64_t> maxLength = std::nullopt) const;
    // The file's length; errors as LoadShard.
    std::int64_t GetShardLength(const std::string& shardHash) const;
    bool ShardExists(std::string_view shardHash) const;

    // Moves the shard file to <stagingRoot>/<h[0..2)>/<h>.<32 hex>.rshard (never overwriting) and
    // says where; nothing when the hash is blank or invalid or no file is there. Blank staging root:
    // ArgumentError "Staging root must not be null or whitespace." naming stagingRoot.
    std::optional<RepairShardStagedDelete> StageDeleteShard(const std::string& shardHash, const std::string& stagingRoot);
    // Moves a staged file back (never overwriting). When a file with the hash has been stored again
    // meanwhile, the staged copy is deleted instead; a staged file that is gone is left alone.
    void RestoreStagedShard(const RepairShardStagedDelete& staged);
    // Deletes the staged file; errors are ignored.
    void PurgeStagedShard(const RepairShardStagedDelete& staged) const;

    // The hashes of every "*.rshard" file below the shard root whose name is a valid hash, sorted
    // ordinally; empty when the shard root does not exist. Temporary files and other names are not
    // listed; linked folders are not entered.
    std::vector<std::string> ListShardHashes() const;

    // Removes the shard file of a hash (one found damaged, before it is stored again); false when
    // there was none. A link at it or on the way: the "blocked for safety" error.
    bool RemoveShardFile(const std::string& shardHash);

    // Removes the temporary files ("<hash>.rshard.tmp_<32 hex digits>") that a writer killed before
    // placing them left in the shard folders (never entering a link); returns how many went. Only
    // for a caller that holds the repository lock, so that no writer can still be filling one.
    std::int64_t RemoveLeftoverTemporaryFiles() const;
    // Whether a file name in the shard folders is such a temporary name.
    static bool IsTemporaryName(std::string_view name);

    // The shard hash of bytes (64 upper-case hexadecimal digits).
    static std::string ComputeHash(std::span<const std::uint8_t> bytes);

    const std::string& WorkspaceRoot() const noexcept { return m_root; }

private:
    std::string GetShardPathOrThrow(const std::string& shardHash) const;
    std::optional<std::string> TryGetShardPath(std::string_view shardHash) const;
    // The shard path below the shard root.
    std::string RelativeOf(const std::string& path) const;
    // The length of the regular file at path, reached without following links; nothing otherwise.
    std::optional<std::int64_t> RegularFileLength(const std::string& path) const;
    // Opens a staging folder below the workspace root following no link (making it with create).
    // A folder outside the root: ArgumentError; a link on the way: the "blocked for safety" IoError.
    posix::UniqueFd OpenStagingFolder(const std::string& folder, bool create) const;

    std::string m_root;
    mutable ObjectFileWriter m_writer;
};

} // namespace kavel
