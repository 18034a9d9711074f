#pragma once
// The clean check: every source chunk must be present in the chunk store and decompress to its
// recorded length and id. Runs up to the given number of workers; a damaged or missing chunk is
// counted (with up to 20 samples of each kind), never raised.
//
// Per chunk: a chunk id that is not 64 hexadecimal digits, a missing file or folder count as
// missing (sample: the id); a load failure counts as corrupted (sample: the id, or "<id> (length
// <actual> != <expected>)" when the frame holds another length); a hash other than the id (ignoring
// case) counts as corrupted (sample "<id> (actual <hash>)"). Loads are capped at the recorded length
// and look the file up under the id in upper case, as chunk files are named.
//
// Progress (stage CheckingSourceChunks, never final): "checking source chunks" at the start, after
// every 256th chunk attempted and after the last; then "source chunks checked". Reported from the
// workers.

#include <string>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Repair/RepairProgress.h"
#include "core/Features/Repair/RepairSource.h"

namespace kavel {

class RepairSourceCleanVerifier {
public:
    static constexpr std::size_t kMaxSamples = 20;

    // Blank root: ArgumentError "CAS root must not be null or empty." naming casRoot.
    explicit RepairSourceCleanVerifier(std::string casRoot);

    // A degree below 1 counts as 1. Cancellation ends the check with OperationCanceledError after
    // every worker has stopped; an error outside a chunk's load (from the sink) ends it likewise.
    RepairSourceCleanCheckResult Verify(const std::vector<RepairSourceChunk>& sourceChunks, int maxDegreeOfParallelism,
                                        const RepairProgressSink& progress, const CancellationToken& token = {}) const;

private:
    std::string m_casRoot;
};

} // namespace kavel
