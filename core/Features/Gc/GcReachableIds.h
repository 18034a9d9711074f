#pragma once
// Reading a reachable bucket file of a garbage collection run back (GcSpillFormat.h).

#include <string>
#include <unordered_set>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Gc/GcSpillFolder.h"

namespace kavel {

// Loads a reachable bucket file (name in folder) into set: lines trimmed of bytes up to 0x20, blank
// lines skipped, repeats kept once. A missing file adds nothing.
void GcLoadReachableIds(const GcSpillFolder& folder, const std::string& name, std::unordered_set<std::string>& set,
                        const CancellationToken& token);

} // namespace kavel
