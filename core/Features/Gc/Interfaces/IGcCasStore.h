#pragma once
// The chunk store as garbage collection walks and prunes it.

#include <functional>
#include <optional>
#include <string>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Gc/Interfaces/GcCasEntry.h"

namespace kavel {

// What one delete did: Deleted when the file was unlinked, Missing when it was already gone,
// Failed (with the reason) when it stayed.
struct GcDeleteOutcome {
    enum class Kind { Deleted, Missing, Failed };
    Kind Result = Kind::Deleted;
    std::string Reason;
};

class IGcCasStore {
public:
    virtual ~IGcCasStore() = default;
    // Calls onEntry for every chunk file ("*.zst") of the store, onDamaged for every damaged chunk
    // file ("*.zst.bad", its id without that suffix) and onLeftover for every chunk file under its
    // temporary name (its id empty), which only a writer killed before it placed the chunk leaves,
    // in one walk that never follows a link, listing folders with up to walkers threads; the
    // callbacks never run two at a time. onDamaged and onLeftover may be empty.
    virtual void EnumerateAll(const std::string& workspaceRoot, std::int32_t walkers,
                              const std::function<void(const GcCasEntry&)>& onEntry,
                              const std::function<void(const GcCasEntry&)>& onDamaged,
                              const std::function<void(const GcCasEntry&)>& onLeftover,
                              const CancellationToken& token) = 0;
    // Unlinks one chunk file. Never throws for a file-system failure (it is the outcome); may be
    // called from several threads at once.
    virtual GcDeleteOutcome Delete(const std::string& workspaceRoot, const GcCasEntry& entry,
                                   const CancellationToken& token) = 0;
};

} // namespace kavel
