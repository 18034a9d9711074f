#pragma once
// Looks entries up by path in the stored trees of a snapshot and totals what lies under a tree,
// without walking the whole snapshot. Trees are read through the manifest reader and decoded once
// per navigator; decoded entries and computed totals are cached for the navigator's life.
//
// Paths are in the manifest's key form ('/'-separated, relative); they are not normalised here.
// Safe for concurrent use: the caches are guarded and their values never change once stored.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"
#include "core/Features/Cas/ManifestDb/TreeStats.h"

namespace kavel {

class ManifestDbReader;

class ManifestTreeNavigator {
public:
    using Entries = std::vector<TreePayloadCodec::TreeEntry>;

    // The reader is borrowed. A null reader: ArgumentNullError "reader".
    ManifestTreeNavigator(ManifestDbReader* reader, bool caseSensitive);

    // The entry at logicalPath below rootTreeHash; nothing for an empty path, a missing entry or a
    // parent that is not a directory. Blank root: ArgumentNullError "rootTreeHash".
    std::optional<TreePayloadCodec::TreeEntry> TryGetEntry(const std::string& rootTreeHash,
                                                           std::string_view logicalPath,
                                                           const CancellationToken& token = {});
    // The tree of the directory at dirPath (the root for an empty path); nothing when a segment is
    // missing, not a directory or has no tree. Empty segments are skipped.
    std::optional<std::string> TryResolveDirectoryTreeHash(const std::string& rootTreeHash, std::string_view dirPath,
                                                           const CancellationToken& token = {});
    // Totals of everything under treeHash (all zeros for a blank hash). Iterative.
    TreeStats ComputeStatsUnderTree(const std::string& treeHash, const CancellationToken& token = {});
    // The decoded entries of one tree in payload order (empty for a missing or empty payload).
    // InvalidOperationError "Failed to decode tree payload. tree_hash='<hash>'".
    std::shared_ptr<const Entries> LoadEntries(const std::string& treeHash, const CancellationToken& token = {});

    // (parent, name) at the last '/'; no '/' (or only a leading one) gives the root as parent.
    static std::pair<std::string, std::string> SplitParentAndName(std::string_view path);

private:
    const TreePayloadCodec::TreeEntry* FindByName(const Entries& entries, std::string_view name) const;

    ManifestDbReader* m_reader;
    bool m_caseSensitive;
    std::mutex m_mutex;  // guards both caches
    std::unordered_map<std::string, std::shared_ptr<const Entries>> m_entries;
    std::unordered_map<std::string, TreeStats> m_stats;
};

} // namespace kavel
