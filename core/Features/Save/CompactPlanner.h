#pragma once
// Decides for one file whether the file-metadata cache still describes it (reuse its chunk list and
// content hash) or whether it must be read and chunked again. A cache row is reused only for the
// very same logical path, with the same length, last-write time, inode and change time (a row
// without the last two is never reused), and with chunks unless the file is empty; in a
// full-rescan run the first and last chunk of the row must also still be stored.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/WorkingFolder/WorkingFolderFileItem.h"
#include "core/Features/Cas/FileMetaCacheEntry.h"
#include "core/Features/Cas/IBatchFileMetaCache.h"
#include "core/Features/Cas/ICasChunkPresence.h"
#include "core/Features/Cas/IFileMetaCache.h"

namespace kavel {

class CompactPlanner {
public:
    struct Decision {
        std::optional<FileMetaCacheEntry> Entry;  // the cache row, when one exists
        bool Process = true;                      // true: read and chunk; false: reuse Entry unchanged
    };

    // The cache and presence checker are borrowed; presence may be null (only full rescans pass one).
    // Throws ArgumentNullError "cache".
    CompactPlanner(IFileMetaCache* cache, ICasChunkPresence* presence);
    CompactPlanner(const CompactPlanner&) = delete;
    CompactPlanner& operator=(const CompactPlanner&) = delete;

    // Looks the file up in the cache, then decides.
    Decision ShouldProcess(const WorkingFolderFileItem& item, const CancellationToken& token) const;
    // Decides with an entry fetched before (by Prefetch).
    Decision ShouldProcessWithCache(const WorkingFolderFileItem& item, const FileMetaCacheEntry* entry) const;
    // The same decision's process flag, without a copy of the entry: false only when entry (which
    // the caller then reuses as it is) describes the file.
    bool MustProcess(const WorkingFolderFileItem& item, const FileMetaCacheEntry* entry) const;
    // Batch lookup. Throws NotSupportedError when the cache has no batch reads.
    std::unordered_map<std::string, FileMetaCacheEntry> Prefetch(const std::vector<std::string>& logicalPaths,
                                                                 const CancellationToken& token) const;
    bool SupportsPrefetch() const noexcept { return m_batch != nullptr; }

    Decision Evaluate(const WorkingFolderFileItem& item, const FileMetaCacheEntry& entry) const;
    // True without chunks; else the first chunk must be present, and the last one too.
    bool AreSampleChunksPresent(const FileMetaCacheEntry& entry) const;

private:
    // entry is a usable row of the item's very path.
    static bool IsRowOf(const WorkingFolderFileItem& item, const FileMetaCacheEntry* entry);
    // The row of the item's path describes the file and may be reused.
    bool Reusable(const WorkingFolderFileItem& item, const FileMetaCacheEntry& entry) const;

    IFileMetaCache* m_cache;
    IBatchFileMetaCache* m_batch;
    ICasChunkPresence* m_presence;
};

} // namespace kavel
