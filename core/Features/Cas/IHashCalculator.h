#pragma once
// Hashes whole streams and hands out incremental hashers.

#include <memory>
#include <string>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Cas/IIncrementalHasher.h"
#include "core/Features/Cas/IReadStream.h"

namespace kavel {

// Implementations are stateless and may be shared by all threads.
class IHashCalculator {
public:
    virtual ~IHashCalculator() = default;
    // The hash text of the stream's bytes from its current position to its end. Read errors and
    // cancellation propagate; no partial result.
    virtual std::string ComputeHash(IReadStream& stream, const CancellationToken& token = {}) const = 0;
    // A new hasher in the empty state, owned by the caller.
    virtual std::unique_ptr<IIncrementalHasher> CreateIncrementalHasher() const = 0;
};

} // namespace kavel
