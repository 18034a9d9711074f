/*
 * Walks directory trees stored as payloads under their hashes, to find an entry by path or to
 * total up what lies under a tree. Lookups go down segment by segment, each directory entry giving
 * the hash of the next tree, and all loads go through LoadEntries, which keeps decoded lists in a
 * cache. That cache and the one for totals share a mutex, which is held for the map accesses but
 * not while a payload is read.
 */
#include "core/Features/Cas/ManifestDb/ManifestTreeNavigator.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"

namespace kavel {

ManifestTreeNavigator::ManifestTreeNavigator(ManifestDbReader* reader, bool caseSensitive)
    : m_reader(reader), m_caseSensitive(caseSensitive) {
    if (!m_reader) throw ArgumentNullError("reader");
}

// "a/b/c" gives "a/b" and "c"; both "c" and "/c" give an empty parent, which stands for the root,
// and "c".
std::pair<std::string, std::string> ManifestTreeNavigator::SplitParentAndName(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string(), std::string(path)};
    if (slash == 0) return {std::string(), std::string(path.substr(1))};
    return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// The pointer leads into entries, so the caller must keep that list alive while using it. Where
// several names match without regard to case, the first in stored order wins.
const TreePayloadCodec::TreeEntry* ManifestTreeNavigator::FindByName(const Entries& entries,
                                                                    std::string_view name) const {
    const auto comparison = m_caseSensitive ? StringComparison::Ordinal : StringComparison::OrdinalIgnoreCase;
    for (const auto& entry : entries) {
        if (TextUtil::Equals(entry.Name, name, comparison)) return &entry;
    }
    return nullptr;
}

std::shared_ptr<const ManifestTreeNavigator::Entries> ManifestTreeNavigator::LoadEntries(
    const std::string& treeHash, const CancellationToken& token) {
    {
        std::lock_guard lock(m_mutex);
        auto found = m_entries.find(treeHash);
        if (found != m_entries.end()) return found->second;
    }
    // The lock is released by now, so two threads may read the same tree at once. The later one
    // replaces the cached list, and the shared pointer keeps the earlier one alive for its holder.
    auto entries = std::make_shared<Entries>();
    auto payload = m_reader->ReadTreePayload(treeHash, token);
    // An absent or empty payload counts as a directory without entries and is cached as such; a
    // payload that fails to decode throws before anything is cached.
    if (payload && !payload->empty()) {
        if (!TreePayloadCodec::TryEnumerateEntries(*payload, *entries)) {
            throw InvalidOperationError("Failed to decode tree payload. tree_hash='" + treeHash + "'");
        }
    }
    std::shared_ptr<const Entries> result = std::move(entries);
    std::lock_guard lock(m_mutex);
    m_entries[treeHash] = result;
    return result;
}

std::optional<std::string> ManifestTreeNavigator::TryResolveDirectoryTreeHash(const std::string& rootTreeHash,
                                                                             std::string_view dirPath,
                                                                             const CancellationToken& token) {
    if (TextUtil::IsBlank(rootTreeHash)) throw ArgumentNullError("rootTreeHash");
    std::string current = rootTreeHash;
    // Empty segments are dropped, so "a//b" resolves like "a/b", and an empty path skips the loop
    // and returns the root hash. TryGetEntry relies on that for top-level names.
    for (const auto& segment : TextUtil::Split(dirPath, '/', TextUtil::SplitOptions::RemoveEmpty)) {
        token.ThrowIfCancellationRequested();
        auto entries = LoadEntries(current, token);
        const auto* entry = FindByName(*entries, segment);
        if (!entry || entry->Kind != TreeEntryKind::Directory || TextUtil::IsBlank(entry->A)) return std::nullopt;
        current = entry->A;
    }
    return current;
}

std::optional<TreePayloadCodec::TreeEntry> ManifestTreeNavigator::TryGetEntry(const std::string& rootTreeHash,
                                                                             std::string_view logicalPath,
                                                                             const CancellationToken& token) {
    if (TextUtil::IsBlank(rootTreeHash)) throw ArgumentNullError("rootTreeHash");
    // An empty path means the root, which no tree holds an entry for.
    if (logicalPath.empty()) return std::nullopt;
    const auto [parent, name] = SplitParentAndName(logicalPath);
    auto parentHash = TryResolveDirectoryTreeHash(rootTreeHash, parent, token);
    if (!parentHash) return std::nullopt;
    auto entries = LoadEntries(*parentHash, token);
    const auto* entry = FindByName(*entries, name);
    if (!entry) return std::nullopt;
    // Returned as a copy, because the entry belongs to the list held by the local pointer.
    return *entry;
}

TreeStats ManifestTreeNavigator::ComputeStatsUnderTree(const std::string& treeHash, const CancellationToken& token) {
    if (TextUtil::IsBlank(treeHash)) return {};
    {
        // Scoped to the lookup: LoadEntries takes the same mutex during the walk below.
        std::lock_guard lock(m_mutex);
        auto found = m_stats.find(treeHash);
        if (found != m_stats.end()) return found->second;
    }
    TreeStats totals;
    // An explicit stack replaces recursion; each item carries its depth, 0 for the starting tree.
    std::vector<std::pair<std::string, int>> stack{{treeHash, 0}};
    while (!stack.empty()) {
        token.ThrowIfCancellationRequested();
        // Moved out before the pop, since the item is gone afterwards and later pushes may
        // reallocate the stack.
        const auto [hash, depth] = std::move(stack.back());
        stack.pop_back();
        ManifestDbReader::ThrowIfTreeTooDeep(depth);
        auto entries = LoadEntries(hash, token);
        for (const auto& entry : *entries) {
            switch (entry.Kind) {
                case TreeEntryKind::File:
                    totals.Files += 1;
                    totals.Bytes += entry.I1;
                    break;
                case TreeEntryKind::Directory:
                    totals.Dirs += 1;
                    // A tree reached through two directories is counted twice. A root with a
                    // 10-byte file and two directories sharing a tree that holds one 5-byte file
                    // gives 3 files, 2 directories and 20 bytes; the root itself is not counted.
                    if (!TextUtil::IsBlank(entry.A)) stack.emplace_back(entry.A, depth + 1);
                    break;
                case TreeEntryKind::Symlink:
                    totals.Symlinks += 1;
                    break;
                default:
                    break;
            }
        }
    }
    std::lock_guard lock(m_mutex);
    // Only the starting tree's totals are stored, and only after a complete walk, so a cancelled
    // or failed one leaves no partial result.
    m_stats[treeHash] = totals;
    return totals;
}

} // namespace kavel
