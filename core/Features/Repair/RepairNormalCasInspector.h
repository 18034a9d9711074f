#pragma once
// Reads every source chunk of a snapshot from the normal chunk store, one after another, and says
// which ones are damaged. Changes nothing.
//
// States and reasons, decided in this order for each chunk:
//   "missing"   "normal CAS chunk missing" (no file, no folder, or an id that is not 64
//               hexadecimal digits and so names no file)
//   "corrupted" "normal CAS chunk unreadable: <error message>" (reading or decoding failed)
//   "corrupted" "normal CAS chunk length mismatch: actual=<n>, expected=<length>" (not hashed)
//   "corrupted" "normal CAS chunk hash mismatch: actual=<hash>" (BLAKE3 differs, ignoring case)
//   "ok"        no reason
// Each load is capped at the chunk's recorded length: a frame declaring (or decoding to) more is a
// length mismatch naming the frame's size, and no more than the recorded length is ever allocated.
//
// Progress (stage InspectingNormalCas, never final): "inspecting normal CAS" before the loop (totals
// only) and after every 256th chunk and the last; then "normal CAS inspected". Processed bytes count
// recorded lengths, so they reach the total even when chunks are missing.

#include <optional>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Repair/RepairProgress.h"
#include "core/Features/Repair/RepairSource.h"

namespace kavel {

struct RepairNormalCasChunkCheck {
    RepairSourceChunk SourceChunk;
    std::string State;                  // "ok", "missing" or "corrupted"
    std::optional<std::string> Reason;  // absent for "ok"

    bool IsDamaged() const noexcept { return State == "missing" || State == "corrupted"; }
    bool operator==(const RepairNormalCasChunkCheck&) const = default;
};

class RepairNormalCasInspector {
public:
    // Blank root: ArgumentError "CAS root must not be null or empty." naming casRoot.
    explicit RepairNormalCasInspector(std::string casRoot);

    // One check per entry, in the same order (an entry listed twice is inspected twice). Only
    // cancellation (OperationCanceledError) and errors of the sink leave this call.
    std::vector<RepairNormalCasChunkCheck> Inspect(const std::vector<RepairSourceChunk>& sourceChunks,
                                                   const RepairProgressSink& progress,
                                                   const CancellationToken& token = {}) const;

private:
    std::string m_casRoot;
};

} // namespace kavel
