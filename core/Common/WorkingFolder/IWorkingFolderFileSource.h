#pragma once
// A streaming walk over a working folder. The source calls the visitor once per entry, in walk
// order, on the calling thread, while it walks: nothing is collected first, and at most one folder
// listing is open at a time. The visitor may throw to stop the walk; its exception passes through
// unchanged. A source is immutable; each EnumerateEntries call is a fresh walk over the current
// disk state, and several may run at once on different threads.

#include <functional>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/WorkingFolder/WorkingFolderEntry.h"

namespace kavel {

using WorkingFolderEntryVisitor = std::function<void(const WorkingFolderEntry&)>;

class IWorkingFolderFileSource {
public:
    virtual ~IWorkingFolderFileSource() = default;
    // Walks and calls visitor per entry. Throws the first file-system error of the walk, or
    // OperationCanceledError when token is cancelled (tested before each folder and listing row).
    virtual void EnumerateEntries(const WorkingFolderEntryVisitor& visitor, const CancellationToken& token) const = 0;
};

} // namespace kavel
