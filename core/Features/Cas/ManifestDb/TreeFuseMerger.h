#pragma once
// The tree merge of fuse. Runs inside the caller's manifest.db transaction: merges two trees entry
// by entry in payload order, the left entry winning on equal names unless both are directories
// (then merged recursively), reuses every subtree present on one side only by its hash, and writes
// a tree row (and, above 4 MiB, an external tree object) only for merged directories whose payload
// equals neither input. Tree rows inserted here carry no first_seen_seq.
//
// Single-threaded; one merger serves one fuse.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Features/Cas/IIncrementalHasher.h"
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"
#include "core/Features/Cas/ManifestDb/TreeRowLookup.h"
#include "core/Features/Cas/ManifestDb/TreeStats.h"

namespace kavel {

class ZstdTreeObjectStore;

class TreeFuseMerger {
public:
    // Deepest merge or statistics level below the roots.
    static constexpr int kMaxDepth = 4096;
    // Merged payloads above this many bytes are spooled and stored as external tree objects.
    static constexpr std::int64_t kSpillThresholdBytes = 4LL * 1024 * 1024;

    struct PairKey {
        std::string Left;
        std::string Right;
        bool operator==(const PairKey&) const = default;
        auto operator<=>(const PairKey&) const = default;
    };
    struct FuseResult {
        std::string TreeHash;
        TreeStats Stats;
        bool operator==(const FuseResult&) const = default;
    };

    // Everything is borrowed and must outlive the merger; tx must be open on conn. Throws
    // ArgumentNullError "conn", "tx", "hasher", "treeStore" or "tempRoot". The token is tested for
    // every tree merged or counted and while external trees load (OperationCanceledError).
    TreeFuseMerger(SqliteConnection* conn, SqliteTransaction* tx, bool caseSensitive, IIncrementalHasher* hasher,
                   ZstdTreeObjectStore* treeStore, const std::string& tempRoot, CancellationToken token = {});
    ~TreeFuseMerger();
    TreeFuseMerger(const TreeFuseMerger&) = delete;
    TreeFuseMerger& operator=(const TreeFuseMerger&) = delete;

    // ArgumentNullError "leftRootTreeHash" / "rightRootTreeHash" for blank hashes.
    FuseResult FuseRootTrees(const std::string& leftRootTreeHash, const std::string& rightRootTreeHash);
    FuseResult FuseTrees(const std::string& left, const std::string& right, int depth);

    // Deletes the tree object files this merger created; errors are ignored file by file.
    void CleanupNewExternalTreeFilesBestEffort() noexcept;
    // Releases the prepared statements.
    void Dispose() noexcept;

private:
    // One tree being counted or one pair being merged, with where its walk stands. The walks keep
    // their folders in a stack of these instead of recursing, so that the depth limit does not
    // depend on the thread's stack.
    struct Frame;
    using FrameStack = std::vector<std::unique_ptr<Frame>>;
    // The sides of a merge that move on once an entry is taken.
    enum class Advance { Left, Right, Both };

    // Steps the frames of stack, each resuming with the result of the one it waited for, until the
    // first frame has its result.
    FuseResult Run(FrameStack& stack);
    // The statistics of treeHash at depth when known (memo), else pushes a frame to count them.
    std::optional<TreeStats> BeginStats(FrameStack& stack, const std::string& treeHash, int depth);
    // The merge of left and right at depth when known (equal trees counted, memo), else pushes a
    // frame: a merge, or the count of two equal trees.
    std::optional<FuseResult> BeginMerge(FrameStack& stack, const std::string& left, const std::string& right,
                                         int depth);
    // Walks on until the frame is done (true) or waits for a frame it pushed (false); child is the
    // result of that frame when the walk resumes.
    bool StepStats(FrameStack& stack, Frame& frame, const FuseResult* child);
    bool StepMerge(FrameStack& stack, Frame& frame, const FuseResult* child);
    // Takes entry into a merge (counting a folder first); false while its count is pending.
    bool Append(FrameStack& stack, Frame& frame, TreePayloadCodec::TreeEntry entry, Advance advance);
    // Completes the pending entry of a merge with child, then advances the sides it came from.
    void Resolve(Frame& frame, const FuseResult* child);
    FuseResult FinishStats(Frame& frame);
    FuseResult FinishMerge(Frame& frame);

    std::vector<std::uint8_t> ReadTreePayloadOrThrow(const std::string& treeHash);
    // Throws InvalidOperationError text naming the tree (and its tree object file when it has one).
    [[noreturn]] void ThrowNamed(const std::string& text, const std::string& treeHash);
    // "Invalid tree payload: tree_hash=<hash>", named.
    [[noreturn]] void ThrowInvalidPayload(const std::string& treeHash);
    void InsertTreeIfNeeded(const std::string& hash, std::int64_t entryCount, std::vector<std::uint8_t> payload,
                            const std::string& spoolPath);

    SqliteConnection* m_conn;
    bool m_caseSensitive;
    IIncrementalHasher* m_hasher;
    ZstdTreeObjectStore* m_treeStore;
    CancellationToken m_token;
    std::string m_spoolDir;
    std::optional<TreeRowLookup> m_select;  // reset by Dispose
    SqliteStatement m_insert;
    std::map<PairKey, FuseResult> m_pairMemo;
    std::unordered_map<std::string, TreeStats> m_statsMemo;
    std::unordered_set<std::string> m_inserted;
    std::unordered_set<std::string> m_createdFileSet;
    std::vector<std::string> m_createdFiles;
};

} // namespace kavel
