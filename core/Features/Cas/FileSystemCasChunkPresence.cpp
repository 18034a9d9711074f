#include "core/Features/Cas/FileSystemCasChunkPresence.h"

#include <algorithm>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"

namespace kavel {

namespace {

const std::string& CheckedRoot(const std::string& casRoot) {
    if (TextUtil::IsBlank(casRoot)) throw ArgumentNullError("casRoot");
    return casRoot;
}

} // namespace

FileSystemCasChunkPresence::FileSystemCasChunkPresence(const std::string& casRoot, int capacity)
    : m_folder(ZstdCasChunkStore::TrimRoot(CheckedRoot(casRoot))) {
    const auto room = static_cast<std::size_t>(std::max(1024, capacity));
    for (auto& shard : m_shards) shard.Ids.reserve(room / kShardCount + 1);
    // Chunk files are looked up below the open root folder, so that each test resolves only the
    // fan-out folders and the file name. A root missing now is looked up by its path each time.
    try {
        posix::BeneathKind kind = posix::BeneathKind::Missing;
        if (auto fd = posix::OpenFolderPathNoFollow(m_folder.Root(), kind)) m_rootFd = std::move(*fd);
    } catch (const std::exception&) {
        m_rootFd.Reset();
    }
}

bool FileSystemCasChunkPresence::Exists(std::string_view chunkId) {
    if (TextUtil::IsBlank(chunkId) || chunkId.size() < 4) return false;
    if (chunkId.find('/') != std::string_view::npos || chunkId.find('\0') != std::string_view::npos) return false;
    Shard& shard = ShardOf(chunkId);
    {
        std::lock_guard lock(shard.Mutex);
        if (shard.Ids.find(chunkId) != shard.Ids.end()) return true;
    }
    if (!IsStored(chunkId)) return false;
    std::lock_guard lock(shard.Mutex);
    shard.Ids.emplace(chunkId);
    return true;
}

bool FileSystemCasChunkPresence::IsStored(std::string_view chunkId) const {
    // The fan-out path below the root: "<2>/<2>/<id>.zst".
    const auto relative = KavelPaths::TryGetCasChunkRelativePath(chunkId);
    if (!relative) return false;
    const posix::BeneathEntry entry = m_rootFd ? posix::ProbeBeneath(m_rootFd.Get(), *relative, m_folder.PathOf(*relative))
                                               : m_folder.Probe(*relative);
    return entry.kind == posix::BeneathKind::Regular;
}

} // namespace kavel
