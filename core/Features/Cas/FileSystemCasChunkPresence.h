#pragma once
// Tells whether a chunk file exists, remembering the ids found present (absent ids are asked again,
// so a chunk stored later is found).

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/Common/Fs/StoreFolder.h"
#include "core/Common/Posix/Posix.h"
#include "core/Features/Cas/ICasChunkPresence.h"

namespace kavel {

class FileSystemCasChunkPresence final : public ICasChunkPresence {
public:
    // casRoot blank -> ArgumentNullError("casRoot"). The remembered ids start with room for
    // max(1,024, capacity) ids.
    FileSystemCasChunkPresence(const std::string& casRoot, int capacity);

    // False for a blank id, one shorter than 4 characters or one that is not a plain file name;
    // true for an id found before; otherwise whether a regular file stands at the chunk's path,
    // reached without following a symbolic link (a folder, a link, or a linked fan-out folder on the
    // way is no chunk). Ids compare exactly.
    bool Exists(std::string_view chunkId) override;

private:
    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
    };
    // The remembered ids are spread over a few sets, each with its own lock, so that concurrent
    // tests rarely wait for each other.
    struct Shard {
        std::mutex Mutex;  // guards Ids
        std::unordered_set<std::string, IdHash, std::equal_to<>> Ids;
    };
    static constexpr std::size_t kShardCount = 16;

    Shard& ShardOf(std::string_view chunkId) { return m_shards[IdHash{}(chunkId) % kShardCount]; }
    // Whether a regular chunk file stands at the chunk's path (no link followed).
    bool IsStored(std::string_view chunkId) const;

    StoreFolder m_folder;
    posix::UniqueFd m_rootFd;  // the root folder (O_PATH, not through a link), when it could be opened
    std::array<Shard, kShardCount> m_shards;
};

} // namespace kavel
