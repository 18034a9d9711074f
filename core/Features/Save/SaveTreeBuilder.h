#pragma once
// Builds the KTREE tree payloads of a save bottom-up while the save runs. The producer reports the
// directories it enters, lists and leaves, the links it lists and the files it queues; workers report
// each finished file. As soon as a directory has been left by the walk, all its files are finished
// and all its sub-directories have tree hashes, its payload is encoded, hashed (the tree hash), the
// hash is recorded in its parent and TreeFinalized is raised; then the parent is tried, up to the
// root: a chain of any depth the readers accept is finalised. A directory nested deeper than
// ManifestDbReader::kMaxTreeDepth is refused when it is first met (InvalidDataError "Tree depth
// exceeded safety limit (4096)."), so no snapshot gets a tree the readers would refuse.
//
// Thread safety: every method may be called from the producer and any worker at once. Lock order:
// the node map's mutex is never held while taking a node's gate; a node's gate may be held while
// taking a child's gate, never the reverse. Payloads are built and the event is raised outside
// every lock.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/Features/Cas/IIncrementalHasher.h"
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"

namespace kavel {

class SaveTreeBuilder {
public:
    // Name of the spool folder under the save's temporary folder (stored on disk).
    static constexpr std::string_view kSpoolFolderName = "tree_payload_spool";

    struct Entry {
        TreeEntryKind Kind = TreeEntryKind::File;
        std::string Name;
        std::string A;  // content hash / tree hash / link kind
        std::string B;  // link target, "" otherwise
        std::int64_t I1 = 0;
        std::int64_t I2 = 0;
        bool operator==(const Entry&) const = default;
    };

    struct DirChild {
        std::string Name;
        std::string LogicalPath;
        std::optional<std::string> TreeHash;
    };

    // A finished payload: inline bytes, or a spool file that the handler takes over.
    struct TreePayloadRef {
        bool IsExternal = false;
        std::vector<std::uint8_t> InlinePayload;
        std::optional<std::string> SpoolFilePath;
    };

    // (logical directory path, tree hash, entry count, payload). Raised once per finalised directory
    // on the thread that finalised it. The handler may move the inline payload out.
    using TreeFinalizedHandler =
        std::function<void(const std::string&, const std::string&, std::int32_t, TreePayloadRef&)>;

    // Throws ArgumentNullError "hasherFactory" / "tempRoot".
    SaveTreeBuilder(HasherFactory hasherFactory, bool caseSensitive, const std::string& tempRoot,
                    std::int64_t spillThresholdBytes);
    ~SaveTreeBuilder();
    SaveTreeBuilder(const SaveTreeBuilder&) = delete;
    SaveTreeBuilder& operator=(const SaveTreeBuilder&) = delete;

    // Adds a handler; safe from any thread.
    void AddTreeFinalizedHandler(TreeFinalizedHandler handler);

    // Producer events, in walk order. The empty path is the root.
    void OnDirectoryEnter(const std::string& path);
    void OnDirectoryExit(const std::string& path);
    void OnDirectoryListed(const std::string& path);
    void OnSymlinkListed(const std::string& path, const std::string& linkKind, const std::string& target);
    void OnFileDiscovered(const std::string& path);
    // Worker event: a file's content is known.
    void OnFileCompleted(const std::string& path, const std::string& contentHash, std::int64_t length,
                         std::int64_t lastWriteTicks);

    // The first error OnFileCompleted met, named with the file it completed (ResourceFailure::Named),
    // or null. Its caller goes on without it: the folder then stays without a hash, and the save
    // that finds no root hash reports this cause.
    std::exception_ptr FirstFileCompletedFailure() const;

    // The directory's tree hash once it is finalised.
    std::optional<std::string> TryGetTreeHash(const std::string& path) const;

    // Splits at the last '/': (parent, name); a path without '/' has the root as parent.
    static std::pair<std::string, std::string> SplitParentAndName(std::string_view path);

private:
    struct DirNode;

    std::shared_ptr<DirNode> GetOrCreateNode(const std::string& path);
    std::shared_ptr<DirNode> TryGetNode(const std::string& path) const;
    void EnsureAncestorChainLinked(const std::string& dir);
    void LinkChild(const std::string& parent, const std::string& name, const std::string& path);
    void TryFinalizeUpwards(std::string path);
    bool TryFinalizeNode(const std::shared_ptr<DirNode>& node, const std::string& path);
    std::pair<std::string, TreePayloadRef> BuildPayloadAndHash(std::vector<Entry>& entries);
    int CompareEntryNames(const std::string& a, const std::string& b) const;

    HasherFactory m_hasherFactory;
    const bool m_caseSensitive;
    const std::string m_spoolDir;
    const std::int64_t m_spillThreshold;

    mutable std::mutex m_mapMutex;  // guards m_nodes (the map, not the nodes)
    std::unordered_map<std::string, std::shared_ptr<DirNode>> m_nodes;

    std::mutex m_handlersMutex;  // guards m_handlers
    std::vector<TreeFinalizedHandler> m_handlers;

    mutable std::mutex m_failureMutex;  // guards m_firstFailure
    std::exception_ptr m_firstFailure;
};

} // namespace kavel
