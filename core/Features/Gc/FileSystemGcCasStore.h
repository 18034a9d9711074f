#pragma once
// The chunk store on disk as garbage collection walks and prunes it, and the walk shared by the
// tree-store sweep and the damaged-file scan. Walks never follow a symbolic link: a linked folder
// is not entered and a linked file is not reported.

#include <functional>
#include <string>
#include <string_view>

#include "core/Common/Posix/Posix.h"
#include "core/Features/Gc/Interfaces/IGcCasStore.h"

namespace kavel {

class FileSystemGcCasStore final : public IGcCasStore {
public:
    // Every regular file named "<id>.zst" (non-empty id) under the chunk store root, listed by
    // walkers threads. A folder that cannot be listed is skipped (its chunks are then never garbage).
    void EnumerateAll(const std::string& workspaceRoot, std::int32_t walkers,
                      const std::function<void(const GcCasEntry&)>& onEntry,
                      const std::function<void(const GcCasEntry&)>& onDamaged,
                      const std::function<void(const GcCasEntry&)>& onLeftover, const CancellationToken& token) override;
    GcDeleteOutcome Delete(const std::string& workspaceRoot, const GcCasEntry& entry,
                           const CancellationToken& token) override;

    // Calls onFile(folder, name, size) for every regular file under root whose name wants accepts.
    // Folders that cannot be listed are skipped. With more than one walker, folders are listed by
    // that many threads at once and onFile runs on any of them, never two calls at a time; the
    // first error stops the walk and is rethrown.
    static void WalkFiles(const std::string& root, const std::function<bool(std::string_view name)>& wants,
                          const std::function<void(const std::string& folder, const std::string& name,
                                                   std::int64_t size)>& onFile,
                          const CancellationToken& token, std::int32_t walkers = 1);
    // name ends with suffix (ASCII letters ignoring case when ignoreCase).
    static bool EndsWith(std::string_view name, std::string_view suffix, bool ignoreCase);
};

} // namespace kavel
