#include "core/Features/Cas/FileSystemCasChunkPresence.h"

#include <algorithm>

#include "core/Common/Errors.h"
#include "core/Common/KavelPaths.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/TextUtil.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"

namespace kavel {

FileSystemCasChunkPresence::FileSystemCasChunkPresence(const std::string& casRoot, int capacity) {
    if (TextUtil::IsBlank(casRoot)) throw ArgumentNullError("casRoot");
    m_root = ZstdCasChunkStore::TrimRoot(casRoot);
    m_present.reserve(static_cast<std::size_t>(std::max(1024, capacity)));
}

bool FileSystemCasChunkPresence::Exists(std::string_view chunkId) {
    if (TextUtil::IsBlank(chunkId) || chunkId.size() < 4) return false;
    if (chunkId.find('/') != std::string_view::npos || chunkId.find('\0') != std::string_view::npos) return false;
    std::string id(chunkId);
    {
        std::lock_guard lock(m_mutex);
        if (m_present.contains(id)) return true;
    }
    auto path = KavelPaths::TryGetCasChunkPath(m_root, id);
    if (!path || !posix::Lstat(*path).has_value()) return false;
    std::lock_guard lock(m_mutex);
    m_present.insert(std::move(id));
    return true;
}

} // namespace kavel
