#pragma once
// Tells whether a chunk file exists, remembering the ids found present (absent ids are asked again,
// so a chunk stored later is found).

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/Common/Posix/Posix.h"
#include "core/Features/Cas/ICasChunkPresence.h"

namespace kavel {

class FileSystemCasChunkPresence final : public ICasChunkPresence {
public:
    // casRoot blank -> ArgumentNullError("casRoot"). The set starts with room for
    // max(1,024, capacity) ids.
    FileSystemCasChunkPresence(const std::string& casRoot, int capacity);

    // False for a blank id, one shorter than 4 characters or one that is not a plain file name;
    // true for an id found before; otherwise whether the chunk file exists. Ids compare exactly.
    bool Exists(std::string_view chunkId) override;

private:
    // Whether the chunk file exists (a final symbolic link is not followed).
    bool IsStored(const std::string& chunkId) const;

    std::string m_root;
    posix::UniqueFd m_rootFd;  // the root folder, when it could be opened
    std::mutex m_mutex;  // guards m_present
    std::unordered_set<std::string> m_present;
};

} // namespace kavel
