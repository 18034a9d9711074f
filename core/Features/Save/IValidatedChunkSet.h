#pragma once
// Remembers which existing chunks a full-rescan save has already validated in this run.

#include <string>

namespace kavel {

class IValidatedChunkSet {
public:
    virtual ~IValidatedChunkSet() = default;
    // True when this call marked the id for the first time (the caller must validate the chunk);
    // false when it was marked before or the id is empty. A set that cannot tell answers true.
    // Safe for concurrent use.
    virtual bool TryMarkValidated(const std::string& chunkId) = 0;
};

} // namespace kavel
