#include "core/Features/Cas/FileSystemCasChunkPresence.h"

#include <algorithm>

#include "core/Common/Errors.h"
#include "core/Common/KavelPaths.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/TextUtil.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"

namespace kavel {

FileSystemCasChunkPresence::FileSystemCasChunkPresence(const std::string& casRoot, int capacity) {
    if (TextUtil::IsBlank(casRoot)) throw ArgumentNullError("casRoot");
    m_root = ZstdCasChunkStore::TrimRoot(casRoot);
    m_present.reserve(static_cast<std::size_t>(std::max(1024, capacity)));
    // Chunk files are looked up below the open root folder, so that each test resolves only the
    // fan-out folders and the file name. A root missing now is looked up by its path each time.
    try {
        m_rootFd = posix::OpenDirectory(m_root);
    } catch (const std::exception&) {
        m_rootFd.Reset();
    }
}

bool FileSystemCasChunkPresence::Exists(std::string_view chunkId) {
    if (TextUtil::IsBlank(chunkId) || chunkId.size() < 4) return false;
    if (chunkId.find('/') != std::string_view::npos || chunkId.find('\0') != std::string_view::npos) return false;
    std::string id(chunkId);
    {
        std::lock_guard lock(m_mutex);
        if (m_present.contains(id)) return true;
    }
    if (!IsStored(id)) return false;
    std::lock_guard lock(m_mutex);
    m_present.insert(std::move(id));
    return true;
}

bool FileSystemCasChunkPresence::IsStored(const std::string& chunkId) const {
    if (!m_rootFd) {
        const auto path = KavelPaths::TryGetCasChunkPath(m_root, chunkId);
        return path && posix::Lstat(*path).has_value();
    }
    const auto relative = KavelPaths::TryGetCasChunkPath(".", chunkId);
    if (!relative) return false;
    // "./" + the fan-out path: the part below the root.
    return posix::LstatAt(m_rootFd.Get(), relative->substr(2), m_root + relative->substr(1)).has_value();
}

} // namespace kavel
