#pragma once
// Single-path access to the file-metadata cache.

#include <optional>
#include <string>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Cas/FileMetaCacheEntry.h"

namespace kavel {

// Implementations are safe for concurrent use.
class IFileMetaCache {
public:
    virtual ~IFileMetaCache() = default;
    // The stored entry for the path, or nothing. The stored entry is returned as is; it is never
    // compared with the working file here.
    virtual std::optional<FileMetaCacheEntry> Get(const std::string& logicalPath, const CancellationToken& token = {}) = 0;
    // Inserts the entry or replaces the stored one with the same logical path.
    virtual void Upsert(const FileMetaCacheEntry& entry, const CancellationToken& token = {}) = 0;
};

} // namespace kavel
