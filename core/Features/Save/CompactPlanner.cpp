#include "core/Features/Save/CompactPlanner.h"

#include "core/Common/Base/Errors.h"

namespace kavel {

namespace {

// The largest tick count a time value can hold (9999-12-31T23:59:59.9999999).
constexpr std::int64_t kMaxTicks = 3155378975999999999LL;

bool TicksInRange(std::int64_t ticks) { return ticks >= 0 && ticks <= kMaxTicks; }

} // namespace

CompactPlanner::CompactPlanner(IFileMetaCache* cache, ICasChunkPresence* presence)
    : m_cache(cache), m_batch(dynamic_cast<IBatchFileMetaCache*>(cache)), m_presence(presence) {
    if (!m_cache) throw ArgumentNullError("cache");
}

CompactPlanner::Decision CompactPlanner::ShouldProcess(const WorkingFolderFileItem& item,
                                                       const CancellationToken& token) const {
    auto entry = m_cache->Get(item.LogicalPath, token);
    return ShouldProcessWithCache(item, entry ? &*entry : nullptr);
}

CompactPlanner::Decision CompactPlanner::ShouldProcessWithCache(const WorkingFolderFileItem& item,
                                                                const FileMetaCacheEntry* entry) const {
    if (!IsRowOf(item, entry)) return Decision{std::nullopt, true};
    return Evaluate(item, *entry);
}

bool CompactPlanner::MustProcess(const WorkingFolderFileItem& item, const FileMetaCacheEntry* entry) const {
    return !IsRowOf(item, entry) || !Reusable(item, *entry);
}

bool CompactPlanner::IsRowOf(const WorkingFolderFileItem& item, const FileMetaCacheEntry* entry) {
    // Only a row for this exact path may describe the file; a row with a time outside the range of
    // time values is damaged and counts as a miss.
    return entry && entry->LogicalPath == item.LogicalPath && TicksInRange(entry->LastWriteTimeUtcTicks);
}

std::unordered_map<std::string, FileMetaCacheEntry> CompactPlanner::Prefetch(
    const std::vector<std::string>& logicalPaths, const CancellationToken& token) const {
    if (!m_batch) throw NotSupportedError("Underlying IFileMetaCache does not support batch prefetch.");
    return m_batch->GetMany(logicalPaths, token);
}

CompactPlanner::Decision CompactPlanner::Evaluate(const WorkingFolderFileItem& item,
                                                  const FileMetaCacheEntry& entry) const {
    return Decision{entry, !Reusable(item, entry)};
}

bool CompactPlanner::Reusable(const WorkingFolderFileItem& item, const FileMetaCacheEntry& entry) const {
    if (!entry.Describes(item.Length, item.LastWriteTimeUtcTicks, item.Inode, item.ChangeTimeUtcTicks)) return false;
    // A file with bytes always has chunks: a row without them (its list could not be read) is not trusted.
    if (item.Length > 0 && entry.Chunks.empty()) return false;
    return !(m_presence && !entry.Chunks.empty() && !AreSampleChunksPresent(entry));
}

bool CompactPlanner::AreSampleChunksPresent(const FileMetaCacheEntry& entry) const {
    if (entry.Chunks.empty() || !m_presence) return true;
    if (!m_presence->Exists(entry.Chunks.front().ChunkId)) return false;
    if (entry.Chunks.size() == 1) return true;
    return m_presence->Exists(entry.Chunks.back().ChunkId);
}

} // namespace kavel
